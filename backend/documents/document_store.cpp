// The document store's files, the chunker and the digest step of an upload.
#include "backend/documents/document_store.hpp"

#include <algorithm>
#include <system_error>

#include "backend/documents/fact_digest.hpp"
#include "backend/identity/ulid.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"
#include "backend/util/utf32.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CHUNKS_SUFFIX = ".chunks.json";
constexpr std::string_view TEXT_SUFFIX = ".txt";
constexpr std::string_view DIGEST_SUFFIX = ".digest.md";
constexpr std::string_view ORIGINAL_TEXT_SUFFIX = ".orig.txt";

LogChannel& store_log() {
    static LogChannel log("documents.store");
    return log;
}

bool is_u32_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r'; }

std::u32string_view trim32(std::u32string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_u32_space(s[a])) ++a;
    while (b > a && is_u32_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

std::u32string join32(const std::vector<std::u32string>& parts) {
    std::u32string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += U"\n\n";
        out += parts[i];
    }
    return out;
}

TextChunk make_chunk(std::size_t index, std::u32string_view text, std::size_t start, std::size_t end) {
    return TextChunk{.index = static_cast<std::int64_t>(index),
                     .text = text::utf8_encode(text),
                     .start_char = static_cast<std::int64_t>(start),
                     .end_char = static_cast<std::int64_t>(end)};
}

std::vector<TextChunk> sliding_windows(std::u32string_view text, std::size_t target) {
    std::vector<TextChunk> chunks;
    const std::size_t step = target > CHUNK_OVERLAP_CHARS ? target - CHUNK_OVERLAP_CHARS : 1;
    for (std::size_t start = 0; start < text.size(); start += step) {
        const std::size_t end = std::min(text.size(), start + target);
        chunks.push_back(make_chunk(chunks.size(), trim32(text.substr(start, end - start)), start, end));
        if (end == text.size()) break;
    }
    return chunks;
}

json chunk_json(const TextChunk& chunk, const Embedding& vector) {
    return json{{"index", chunk.index},
                {"text", chunk.text},
                {"start_char", chunk.start_char},
                {"end_char", chunk.end_char},
                {"vector", vector}};
}

std::int64_t int_field(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string text_field(const json& record, const char* key, std::string fallback = {}) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

EmbeddedChunk chunk_from_json(const json& item) {
    EmbeddedChunk out;
    out.chunk.index = int_field(item, "index");
    out.chunk.text = text_field(item, "text");
    out.chunk.start_char = int_field(item, "start_char");
    out.chunk.end_char = int_field(item, "end_char");
    if (auto it = item.find("vector"); it != item.end() && it->is_array()) {
        for (const auto& v : *it)
            if (v.is_number()) out.vector.push_back(v.get<double>());
    }
    return out;
}

// Files of one document: names "<doc_id>." followed by anything.
std::vector<fs::path> document_files(const fs::path& folder, std::string_view doc_id) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return files;
    const std::string prefix = std::string(doc_id) + ".";
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string blocks(const std::vector<std::pair<std::string, std::string>>& named) {
    std::vector<std::string> parts;
    for (const auto& [name, content] : named) {
        if (text::trim(content).empty()) continue;
        parts.push_back("=== " + name + " ===\n" + content);
    }
    return text::join(parts, "\n\n");
}

}  // namespace

json StoredDocument::to_row() const {
    return json{{"id", id}, {"name", name}, {"mime", mime}, {"char_count", char_count}, {"chunk_count", chunk_count}};
}

EmbedTexts embed_with(EmbeddingsClient client) {
    return [client = std::move(client)](std::vector<std::string> texts) { return client.embed(std::move(texts)); };
}

std::vector<TextChunk> chunk_text(std::string_view input, std::size_t target) {
    const std::u32string all = text::utf8_decode(input);
    const std::u32string text(trim32(all));
    if (text.empty()) return {};
    if (text.size() <= target) return {make_chunk(0, text, 0, text.size())};

    std::vector<std::u32string> paragraphs;
    for (std::size_t start = 0;;) {
        const auto sep = text.find(U"\n\n", start);
        const auto para = trim32(std::u32string_view(text).substr(start, sep == std::u32string::npos ? std::u32string::npos : sep - start));
        if (!para.empty()) paragraphs.emplace_back(para);
        if (sep == std::u32string::npos) break;
        start = sep + 2;
    }
    if (paragraphs.size() <= 1) return sliding_windows(text, target);

    std::vector<TextChunk> chunks;
    std::vector<std::u32string> buffer;
    std::size_t running = 0, buffer_start = 0, previous_end = 0;
    auto close = [&] {
        const std::u32string joined = join32(buffer);
        chunks.push_back(make_chunk(chunks.size(), joined, buffer_start, buffer_start + joined.size()));
        return joined;
    };
    for (const auto& para : paragraphs) {
        std::size_t offset = text.find(para, previous_end);
        if (offset == std::u32string::npos) offset = previous_end;
        previous_end = offset + para.size();
        const bool full = running + para.size() + 2 > target;
        if (full && !buffer.empty() && join32(buffer).size() >= CHUNK_MIN_CHARS) {
            const std::u32string closed = close();
            const std::size_t overlap_length = std::min(CHUNK_OVERLAP_CHARS, closed.size());
            const std::u32string overlap = closed.substr(closed.size() - overlap_length);
            buffer = {overlap, para};
            running = overlap.size() + para.size() + 2;
            buffer_start = offset >= overlap_length ? offset - overlap_length : 0;
        } else {
            if (buffer.empty()) buffer_start = offset;
            buffer.push_back(para);
            running += para.size() + 2;
        }
    }
    if (!buffer.empty()) close();
    return chunks;
}

std::string original_extension(std::string_view name, std::string_view mime) {
    const std::string lname = text::lower(name);
    const std::string lmime = text::lower(mime);
    if (lmime.find("pdf") != std::string::npos) return ".pdf";
    if (lmime.find("html") != std::string::npos) return ".html";
    if (lmime.starts_with("image/")) {
        for (std::string_view ending : IMAGE_ENDINGS)
            if (lname.ends_with(ending)) return std::string(name.substr(name.size() - ending.size()));
        std::string subtype = lmime.substr(lmime.find('/') + 1);
        if (subtype == "jpeg") subtype = "jpg";
        return "." + subtype;
    }
    for (std::string_view ending : {".md", ".rst", ".txt"})
        if (lname.ends_with(ending)) return std::string(name.substr(name.size() - ending.size()));
    return ".bin";
}

DocumentStore::DocumentStore(Persistence store, EmbedTexts embed, std::optional<SummariserConfig> summariser)
    : store_(std::move(store)), embed_(std::move(embed)), summariser_(std::move(summariser)) {}

fs::path DocumentStore::folder(std::string_view session_id) const { return store_.documents_dir(session_id); }

std::optional<json> DocumentStore::read_record(std::string_view session_id, std::string_view doc_id) const {
    if (!is_plain_name(doc_id)) return std::nullopt;
    return store_.read_json_decrypted(folder(session_id) / (std::string(doc_id) + std::string(CHUNKS_SUFFIX)));
}

std::string DocumentStore::read_file_text(const fs::path& path) const {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    return store_.read_decrypted_text(path);
}

std::vector<StoredDocument> DocumentStore::list_documents(std::string_view session_id) const {
    std::vector<StoredDocument> out;
    const fs::path dir = folder(session_id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > CHUNKS_SUFFIX.size() && name.ends_with(CHUNKS_SUFFIX)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        const std::string file = path.filename().string();
        const std::string stem = file.substr(0, file.size() - CHUNKS_SUFFIX.size());
        const json record = store_.read_json_decrypted(path).value_or(json::object());
        const auto chunks = record.find("chunks");
        out.push_back(StoredDocument{.id = text_field(record, "doc_id", stem),
                                     .name = text_field(record, "name"),
                                     .mime = text_field(record, "mime"),
                                     .char_count = int_field(record, "char_count"),
                                     .chunk_count = chunks != record.end() && chunks->is_array()
                                                        ? static_cast<std::int64_t>(chunks->size())
                                                        : 0});
    }
    return out;
}

std::vector<EmbeddedChunk> DocumentStore::load_chunks(std::string_view session_id, std::string_view doc_id) const {
    std::vector<EmbeddedChunk> out;
    const auto record = read_record(session_id, doc_id);
    if (!record) return out;
    if (auto it = record->find("chunks"); it != record->end() && it->is_array()) {
        for (const auto& item : *it)
            if (item.is_object()) out.push_back(chunk_from_json(item));
    }
    return out;
}

std::vector<std::pair<std::string, EmbeddedChunk>> DocumentStore::load_all_chunks(std::string_view session_id) const {
    std::vector<std::pair<std::string, EmbeddedChunk>> out;
    for (const auto& doc : list_documents(session_id))
        for (auto& chunk : load_chunks(session_id, doc.id)) out.emplace_back(doc.id, std::move(chunk));
    return out;
}

std::string DocumentStore::load_document_text(std::string_view session_id, std::string_view doc_id) const {
    if (!is_plain_name(doc_id)) return {};
    return read_file_text(folder(session_id) / (std::string(doc_id) + std::string(TEXT_SUFFIX)));
}

std::string DocumentStore::load_document_digest(std::string_view session_id, std::string_view doc_id) const {
    if (!is_plain_name(doc_id)) return {};
    const fs::path digest = folder(session_id) / (std::string(doc_id) + std::string(DIGEST_SUFFIX));
    std::error_code ec;
    if (fs::is_regular_file(digest, ec)) return store_.read_decrypted_text(digest);
    return load_document_text(session_id, doc_id);
}

std::string DocumentStore::load_all_text(std::string_view session_id) const {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& doc : list_documents(session_id)) named.emplace_back(doc.name, load_document_text(session_id, doc.id));
    return blocks(named);
}

std::string DocumentStore::load_all_digests(std::string_view session_id) const {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& doc : list_documents(session_id))
        named.emplace_back(doc.name, load_document_digest(session_id, doc.id));
    return blocks(named);
}

awaitable<AddedDocument> DocumentStore::add_document(std::string session_id, ParsedDocument parsed) const {
    const std::string id = new_id();
    const bool image = parsed.is_image();
    const fs::path dir = folder(session_id);
    const std::int64_t char_count = image ? 0 : static_cast<std::int64_t>(parsed.char_count());
    std::vector<TextChunk> chunks;
    std::string digest;
    std::string status;
    try {
        fs::create_directories(dir);
        if (!parsed.raw_bytes.empty()) {
            std::string ext = original_extension(parsed.name, parsed.mime);
            // The extracted text takes <doc_id>.txt; the original must not share it.
            if (text::lower(ext) == TEXT_SUFFIX) ext = std::string(ORIGINAL_TEXT_SUFFIX);
            store_.atomic_write_encrypted_bytes(dir / (id + ext), parsed.raw_bytes);
        }
        json record{{"doc_id", id}, {"name", parsed.name}, {"mime", parsed.mime}, {"char_count", char_count},
                    {"chunks", json::array()}};
        if (!image) {
            chunks = chunk_text(parsed.text);
            std::vector<Embedding> vectors;
            if (!chunks.empty()) {
                if (!embed_) throw EmbeddingsError("No embeddings backend configured for the document store");
                std::vector<std::string> texts;
                for (const auto& c : chunks) texts.push_back(c.text);
                vectors = co_await embed_(std::move(texts));
                if (vectors.size() != chunks.size())
                    throw EmbeddingsError("The embeddings backend returned " + std::to_string(vectors.size()) +
                                          " vectors for " + std::to_string(chunks.size()) + " chunks");
            }
            store_.atomic_write_encrypted_bytes(dir / (id + std::string(TEXT_SUFFIX)), parsed.text);
            for (std::size_t i = 0; i < chunks.size(); ++i) record["chunks"].push_back(chunk_json(chunks[i], vectors[i]));
        }
        store_.write_json_encrypted(dir / (id + std::string(CHUNKS_SUFFIX)), record);

        digest = parsed.text;
        bool from_model = false;
        if (summariser_) {
            try {
                if (image) {
                    // Only what the vision model accepts goes there (HEIC, oversized files do not).
                    if (image_fits_digest(parsed.mime, parsed.raw_bytes.size())) {
                        digest = co_await extract_fact_digest(parsed.text, *summariser_, parsed.name, parsed.raw_bytes,
                                                              parsed.mime);
                        from_model = true;
                    }
                } else {
                    from_model = text_needs_model_digest(parsed.text);
                    digest = co_await extract_fact_digest(parsed.text, *summariser_, parsed.name);
                }
            } catch (const DigestUnavailable& e) {
                store_log().warning("Digest unavailable for {} ({}); falling back to raw: {}", id, parsed.name, e.what());
                digest = parsed.text;
                from_model = false;
            }
        }
        status = text::trim(digest).empty() ? "empty" : (from_model ? "model" : "raw_fallback");
        store_.atomic_write_encrypted_bytes(dir / (id + std::string(DIGEST_SUFFIX)), digest);
    } catch (...) {
        for (const auto& path : document_files(dir, id)) {
            std::error_code ec;
            fs::remove(path, ec);
        }
        throw;
    }
    store_log().info("Stored document {} ({}, {}): {} chars, {} chunks, digest {}", id, parsed.name, parsed.mime,
                     char_count, chunks.size(), status == "model" ? "haiku" : "raw_fallback");
    co_return AddedDocument{.document = StoredDocument{.id = id,
                                                      .name = parsed.name,
                                                      .mime = parsed.mime,
                                                      .char_count = char_count,
                                                      .chunk_count = static_cast<std::int64_t>(chunks.size())},
                            .digest_status = status};
}

bool DocumentStore::delete_document(std::string_view session_id, std::string_view doc_id) const {
    if (!is_plain_name(doc_id)) return false;
    bool removed = false;
    for (const auto& path : document_files(folder(session_id), doc_id)) {
        std::error_code ec;
        if (fs::remove(path, ec)) removed = true;
    }
    return removed;
}

void DocumentStore::copy_documents(std::string_view source_session_id, std::string_view target_session_id) const {
    const fs::path from = folder(source_session_id);
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return;
    const fs::path to = folder(target_session_id);
    fs::create_directories(to);
    // Whole files, one document at a time: every file is enveloped with the one master key, so a
    // byte copy stays readable, and nothing is parsed, embedded or digested a second time. A document
    // that fails to copy is left out whole; the others still come.
    for (const auto& doc : list_documents(source_session_id)) {
        const auto files = document_files(from, doc.id);
        try {
            for (const auto& path : files)
                fs::copy_file(path, to / path.filename(), fs::copy_options::overwrite_existing);
        } catch (const std::exception& e) {
            store_log().warning("Failed to copy document {} ({}) during duplicate: {}", doc.id, doc.name, e.what());
            for (const auto& path : files) fs::remove(to / path.filename(), ec);
        }
    }
}

awaitable<std::pair<json, json>> DocumentStore::re_pseudonymize_documents(
    std::string session_id, json mapping, PseudonymiseText pseudonymise,
    std::function<std::string(std::string_view, const json&)> apply_mapping) const {
    json records = json::array();
    const fs::path dir = folder(session_id);
    // Originals (image bytes above all) go only once every document is done: a pseudonymiser that
    // fails half-way must not leave a later save with less to work from.
    std::vector<std::pair<fs::path, std::string>> doomed;
    for (const auto& doc : list_documents(session_id)) {
        const std::string text = load_document_text(session_id, doc.id);
        const fs::path digest_path = dir / (doc.id + std::string(DIGEST_SUFFIX));
        std::error_code ec;
        const bool has_digest = fs::is_regular_file(digest_path, ec);
        const std::string digest = has_digest ? store_.read_decrypted_text(digest_path) : std::string();

        std::string new_text = text;
        if (!text::trim(text).empty()) {
            auto [pseudo, next] = co_await pseudonymise(text, mapping);
            new_text = std::move(pseudo);
            mapping = std::move(next);
        }
        // A digest, an image's above all, holds what the model read; it is pseudonymised on its own.
        std::string new_digest = digest;
        if (!text::trim(digest).empty()) {
            if (digest == text) {
                new_digest = new_text;
            } else {
                auto [pseudo, next] = co_await pseudonymise(digest, mapping);
                new_digest = std::move(pseudo);
                mapping = std::move(next);
            }
        }
        std::vector<fs::path> originals;
        for (const auto& path : document_files(dir, doc.id)) {
            const std::string name = path.filename().string();
            if (name.ends_with(CHUNKS_SUFFIX) || name.ends_with(DIGEST_SUFFIX) ||
                (name == doc.id + std::string(TEXT_SUFFIX)))
                continue;
            originals.push_back(path);
        }
        const bool image = doc.mime.starts_with("image/");
        const bool text_changed = new_text != text;
        const bool digest_changed = new_digest != digest;
        // An image's bytes cannot be pseudonymised: they go whatever the digest held.
        const bool drop_originals = text_changed || digest_changed || (image && !originals.empty());
        if (!drop_originals) {
            records.push_back(json{{"id", doc.id}, {"name", doc.name}, {"changed", false}});
            continue;
        }
        std::int64_t chunk_count = doc.chunk_count;
        if (text_changed) {
            store_.atomic_write_encrypted_bytes(dir / (doc.id + std::string(TEXT_SUFFIX)), new_text);
            const fs::path chunks_path = dir / (doc.id + std::string(CHUNKS_SUFFIX));
            if (auto record = store_.read_json_decrypted(chunks_path)) {
                if (auto it = record->find("chunks"); it != record->end() && it->is_array()) {
                    for (auto& item : *it)
                        if (item.is_object() && item.contains("text") && item["text"].is_string())
                            item["text"] = apply_mapping(item["text"].get<std::string>(), mapping);
                    chunk_count = static_cast<std::int64_t>(it->size());
                }
                (*record)["char_count"] = static_cast<std::int64_t>(text::utf8_length(new_text));
                store_.write_json_encrypted(chunks_path, *record);
            }
        }
        if (digest_changed) store_.atomic_write_encrypted_bytes(digest_path, new_digest);
        for (const auto& path : originals) doomed.emplace_back(path, doc.id);
        records.push_back(json{{"id", doc.id}, {"name", doc.name}, {"changed", true}, {"new_chunk_count", chunk_count}});
    }
    for (const auto& [path, doc_id] : doomed) {
        std::error_code rm;
        if (!fs::remove(path, rm) && rm)
            store_log().warning("Couldn't delete raw sidecar {} during re-pseudonymize (session {}, doc {}) — rerun "
                                "save to retry",
                                path.filename().string(), session_id, doc_id);
    }
    co_return std::pair<json, json>{std::move(mapping), std::move(records)};
}

}  // namespace qv

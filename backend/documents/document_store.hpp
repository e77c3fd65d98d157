// The per-session document store: for each upload the original bytes, the extracted text, the text
// cut into overlapping chunks with one embedding vector each, and a fact digest, all as enveloped
// files in the session's documents folder. A document exists exactly when its <doc_id>.chunks.json
// does. Offsets and character counts are in Unicode code points.
//
// Files per document:
//   <doc_id><ext>           the original bytes (not for pseudonymised uploads); a ".txt" original is
//                           kept as <doc_id>.orig.txt so the extracted text cannot replace it
//   <doc_id>.txt            the extracted (or pseudonymised) text; not for images
//   <doc_id>.chunks.json    {doc_id, name, mime, char_count, chunks: [{index, text, start_char,
//                           end_char, vector}]}
//   <doc_id>.digest.md      the fact digest (possibly empty)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/consensus/embeddings.hpp"
#include "backend/documents/parsing.hpp"
#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

inline constexpr std::size_t CHUNK_TARGET_CHARS = 1000;
inline constexpr std::size_t CHUNK_MIN_CHARS = 400;
inline constexpr std::size_t CHUNK_OVERLAP_CHARS = 150;

struct TextChunk {
    std::int64_t index = 0;
    std::string text;
    std::int64_t start_char = 0;  // approximate span in the document text, in code points
    std::int64_t end_char = 0;
};

struct EmbeddedChunk {
    TextChunk chunk;
    Embedding vector;
};

struct StoredDocument {
    std::string id;
    std::string name;
    std::string mime;
    std::int64_t char_count = 0;
    std::int64_t chunk_count = 0;

    // {id, name, mime, char_count, chunk_count}: the list answer's row.
    json to_row() const;
};

// How a document's digest came about: "model" (the summariser wrote it), "raw_fallback" (the text
// itself: short, no summariser, no key, or the call failed), "empty" (nothing to show).
struct AddedDocument {
    StoredDocument document;
    std::string digest_status;
};

// Texts to vectors, one per text in order (EmbeddingsClient::embed, or a test's own).
using EmbedTexts = std::function<awaitable<std::vector<Embedding>>(std::vector<std::string> texts)>;

// Pseudonymises `text` against `mapping`; returns the text and the extended mapping. Throws when the
// pseudonymiser is unavailable (the caller answers 503).
using PseudonymiseText = std::function<awaitable<std::pair<std::string, json>>(std::string text, json mapping)>;

// The chunks of a text: one chunk for at most `target_chars`; else paragraphs (split at blank lines)
// packed greedily up to the target with CHUNK_OVERLAP_CHARS carried into the next chunk, a chunk closed
// only once it holds CHUNK_MIN_CHARS; a text without paragraph breaks in sliding windows.
std::vector<TextChunk> chunk_text(std::string_view text, std::size_t target_chars = CHUNK_TARGET_CHARS);

// The file ending of a document's original bytes.
std::string original_extension(std::string_view name, std::string_view mime);

class DocumentStore {
public:
    // A store for reading, deleting and copying; adding needs `embed`. With a summariser
    // configuration, digests are written by the summariser model; without one the digest is the text.
    explicit DocumentStore(Persistence store, EmbedTexts embed = {},
                           std::optional<SummariserConfig> summariser = std::nullopt);

    // Every document of the session in file-name (upload) order; empty without the folder. Throws
    // the store's decode errors for a chunk file that cannot be read.
    std::vector<StoredDocument> list_documents(std::string_view session_id) const;
    // The document's chunks with their vectors; empty when it does not exist.
    std::vector<EmbeddedChunk> load_chunks(std::string_view session_id, std::string_view doc_id) const;
    // (doc_id, chunk) over all documents in list order.
    std::vector<std::pair<std::string, EmbeddedChunk>> load_all_chunks(std::string_view session_id) const;
    // The stored text; empty when missing.
    std::string load_document_text(std::string_view session_id, std::string_view doc_id) const;
    // The digest file, or the text when there is no digest file.
    std::string load_document_digest(std::string_view session_id, std::string_view doc_id) const;
    // "=== <name> ===\n<content>" per document with non-blank content, joined by a blank line.
    std::string load_all_text(std::string_view session_id) const;
    // The same over the digests: the document context of every Phase 1 prompt.
    std::string load_all_digests(std::string_view session_id) const;

    // Stores the document (original, text, chunks with vectors, digest). Any failure (embedding
    // included) removes the files already written for the new id and escapes.
    awaitable<AddedDocument> add_document(std::string session_id, ParsedDocument parsed) const;

    // Removes every <doc_id>.* file. False when nothing was removed or the id is not a plain name.
    bool delete_document(std::string_view session_id, std::string_view doc_id) const;

    // Copies every listed document of the source session, all its files, into the target session
    // (same ids). A document whose copy fails is logged and left out; the others are copied. Throws
    // the store's errors for a source folder that cannot be listed.
    void copy_documents(std::string_view source_session_id, std::string_view target_session_id) const;

    // Rewrites every document pseudonymised: texts through `pseudonymise` (chunks and digests follow
    // the mapping), image digests through `pseudonymise` as well; every original file is deleted.
    // Returns the final mapping and the per-document records {id, name, changed[, new_chunk_count]}.
    // Escapes what `pseudonymise` throws.
    awaitable<std::pair<json, json>> re_pseudonymize_documents(
        std::string session_id, json mapping, PseudonymiseText pseudonymise,
        std::function<std::string(std::string_view text, const json& mapping)> apply_mapping) const;

    const Persistence& persistence() const { return store_; }

private:
    std::filesystem::path folder(std::string_view session_id) const;
    std::optional<json> read_record(std::string_view session_id, std::string_view doc_id) const;
    std::string read_file_text(const std::filesystem::path& path) const;

    Persistence store_;
    EmbedTexts embed_;
    std::optional<SummariserConfig> summariser_;
};

// An EmbedTexts over an embeddings client.
EmbedTexts embed_with(EmbeddingsClient client);

}  // namespace qv

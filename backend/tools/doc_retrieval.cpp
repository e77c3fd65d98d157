// Retrieval over stored chunk vectors: file listing, decryption and parsing run on the tools' worker
// pool, so a cold cache costs the loop nothing; scoring runs there as well.
#include "backend/tools/doc_retrieval.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "backend/net/pool.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CHUNKS_SUFFIX = ".chunks.json";
// Entries kept at most; past it the cache starts afresh rather than tracking use.
constexpr std::size_t MAX_CACHED_FILES = 256;

// A function-local static pool of two threads, built on first use and shared by the loading and
// scoring steps of every search.
asio::thread_pool& tools_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

// Each float is widened to double before it is squared, so the sum over a 1024-dimensional vector
// does not lose precision in float.
double norm_of(const std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum);
}

double norm_of(const Embedding& v) {
    double sum = 0.0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}

// A chunk file paired with the size and modification time read when it was listed; this pair is
// the cache key that ChunkVectorCache::find compares.
struct ChunkFileRef {
    fs::path path;
    ChunkVectorCache::Stamp stamp;
};

// The session's chunk files in file-name order (document ids are ULIDs: upload order).
std::vector<ChunkFileRef> list_chunk_files(const fs::path& folder) {
    // A missing folder or one that cannot be read gives an empty list, so the search returns
    // nothing for it instead of throwing.
    std::vector<ChunkFileRef> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The name must be longer than the suffix, so a file named just ".chunks.json" is not
        // taken.
        if (name.size() <= CHUNKS_SUFFIX.size() || name.substr(name.size() - CHUNKS_SUFFIX.size()) != CHUNKS_SUFFIX)
            continue;
        std::error_code stat_error;
        ChunkFileRef ref{entry.path(), {fs::file_size(entry.path(), stat_error), {}}};
        // A file that vanishes or cannot be stat'ed between listing and stat is skipped instead of
        // failing the whole search.
        if (stat_error) continue;
        ref.stamp.mtime = fs::last_write_time(entry.path(), stat_error);
        if (stat_error) continue;
        out.push_back(std::move(ref));
    }
    // Directory iteration order is unspecified. Sorting by file name fixes the document order that
    // stable_sort later keeps for equal scores.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path.filename() < b.path.filename(); });
    return out;
}

}  // namespace

json RetrievedSnippet::to_json() const {
    json out = json::object();
    out["doc_id"] = doc_id;
    out["chunk_index"] = chunk_index;
    out["text"] = text;
    // Rounding to 4 decimals: 0.123456 × 10000 = 1234.56, which rounds to 1235 and becomes 0.1235.
    out["similarity"] = std::round(similarity * 10000.0) / 10000.0;
    return out;
}

std::shared_ptr<const ChunkVectors> ChunkVectorCache::find(const fs::path& path, const Stamp& stamp) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    // A stamp mismatch returns null but leaves the stale entry in place; the next put for that
    // path overwrites it.
    if (it == entries_.end() || !(it->second.first == stamp)) return nullptr;
    return it->second.second;
}

void ChunkVectorCache::put(const fs::path& path, const Stamp& stamp, std::shared_ptr<const ChunkVectors> entry) {
    std::lock_guard lock(mutex_);
    // Eviction is all-or-nothing. When 256 entries are held and a 257th distinct path arrives, the
    // map is emptied and keeps only the new one, while replacing an existing path never clears
    // anything.
    if (entries_.size() >= MAX_CACHED_FILES && !entries_.count(path)) entries_.clear();
    entries_[path] = {stamp, std::move(entry)};
}

std::size_t ChunkVectorCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ChunkVectorCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::shared_ptr<ChunkVectorCache> shared_chunk_cache() {
    // The cache is created once on first call; every caller gets a pointer to the same object.
    static const auto cache = std::make_shared<ChunkVectorCache>();
    return cache;
}

double cosine(const std::vector<float>& chunk, double chunk_norm, const Embedding& query, double query_norm) {
    // Norms are passed in because they are precomputed once per chunk at parse time. A dimension
    // mismatch, for example after the embedder changes model, scores 0 instead of throwing.
    if (chunk.size() != query.size() || chunk_norm == 0.0 || query_norm == 0.0) return 0.0;
    double dot = 0.0;
    for (std::size_t i = 0; i < chunk.size(); ++i) dot += static_cast<double>(chunk[i]) * query[i];
    return dot / (chunk_norm * query_norm);
}

ChunkVectors parse_chunk_file(std::string_view text) {
    // A missing doc_id, chunks or per-chunk index throws. A missing text becomes empty. A missing
    // or non-array vector becomes empty with norm 0, so cosine scores it 0. The four per-chunk
    // arrays always grow together, so one position indexes all of them.
    const json record = parse_json(text);
    ChunkVectors out;
    out.doc_id = record.at("doc_id").get<std::string>();
    for (const auto& chunk : record.at("chunks")) {
        out.indexes.push_back(chunk.at("index").get<std::int64_t>());
        out.texts.push_back(chunk.value("text", std::string()));
        std::vector<float> vector;
        if (auto v = chunk.find("vector"); v != chunk.end() && v->is_array()) {
            vector.reserve(v->size());
            // Non-numeric elements become 0.0f, which keeps the vector's length equal to the
            // others.
            for (const auto& x : *v) vector.push_back(x.is_number() ? x.get<float>() : 0.0f);
        }
        out.norms.push_back(norm_of(vector));
        out.vectors.push_back(std::move(vector));
    }
    return out;
}

DocRetrieval::DocRetrieval(Persistence store, EmbedQuery embed, std::shared_ptr<ChunkVectorCache> cache)
    : store_(std::move(store)), embed_(std::move(embed)), cache_(std::move(cache)) {}

awaitable<std::vector<RetrievedSnippet>> DocRetrieval::search(std::string session_id, std::string query,
                                                              int max_results) const {
    std::vector<RetrievedSnippet> none;
    if (text::trim(query).empty()) co_return none;

    // The lambda captures the store, the cache pointer and the folder by value, so the pool thread
    // does not touch `this` or the session string.
    auto load = [store = store_, cache = cache_, folder = store_.documents_dir(session_id)] {
        std::vector<std::shared_ptr<const ChunkVectors>> files;
        for (const auto& ref : list_chunk_files(folder)) {
            auto entry = cache->find(ref.path, ref.stamp);
            if (!entry) {
                // Read and parse errors propagate out of run_on_pool_cancellable to the caller.
                // Two concurrent searches may both miss and parse the same file; the later put
                // simply replaces the earlier one.
                entry = std::make_shared<const ChunkVectors>(parse_chunk_file(store.read_decrypted_text(ref.path)));
                cache->put(ref.path, ref.stamp, entry);
            }
            files.push_back(std::move(entry));
        }
        return files;
    };
    const auto files = co_await run_on_pool_cancellable(tools_pool(), std::move(load));
    // Only chunk texts are checked here, so a session without chunks returns before the embedding
    // call is paid for.
    const bool any_chunk = std::any_of(files.begin(), files.end(), [](const auto& f) { return !f->texts.empty(); });
    if (!any_chunk) co_return none;

    std::vector<std::string> texts{query};
    const auto vectors = co_await embed_(std::move(texts));
    // An empty reply or an empty first vector means the query could not be embedded, and the
    // search yields nothing.
    if (vectors.empty() || vectors.front().empty()) co_return none;

    // Capturing `files` keeps every shared entry alive during scoring, even if the cache clears
    // them meanwhile.
    auto score = [files, q = vectors.front(), max_results] {
        const double q_norm = norm_of(q);
        struct Scored {
            double similarity;
            std::size_t file;
            std::size_t chunk;
        };
        std::vector<Scored> scored;
        for (std::size_t f = 0; f < files.size(); ++f)
            for (std::size_t c = 0; c < files[f]->vectors.size(); ++c)
                scored.push_back({cosine(files[f]->vectors[c], files[f]->norms[c], q, q_norm), f, c});
        // Stable: equal similarities keep document order, then chunk order.
        std::stable_sort(scored.begin(), scored.end(),
                         [](const Scored& a, const Scored& b) { return a.similarity > b.similarity; });
        std::vector<RetrievedSnippet> out;
        for (const auto& s : scored) {
            // The cap is applied after a full sort of every chunk score. For example, 3 files of
            // 100 chunks with max_results 5 sort 300 scores and take the first 5; a max_results of
            // 0 or less gives an empty result.
            if (static_cast<int>(out.size()) >= max_results) break;
            const ChunkVectors& file = *files[s.file];
            out.push_back({file.doc_id, file.indexes[s.chunk], file.texts[s.chunk], s.similarity});
        }
        return out;
    };
    // Scoring also runs on the tools pool, so the dot products over thousands of vectors do not
    // occupy the caller's executor.
    co_return co_await run_on_pool_cancellable(tools_pool(), std::move(score));
}

}  // namespace qv

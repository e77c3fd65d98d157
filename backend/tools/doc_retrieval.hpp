// doc_retrieval: a cosine search over the chunk vectors of a session's uploaded documents. The chunk
// files are large (a thousand 1024-dimensional vectors is some 23 MB of JSON), so they are parsed on
// a worker pool and kept in memory per file until its size or modification time changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/consensus/embeddings.hpp"
#include "backend/net/asio.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

struct RetrievedSnippet {
    std::string doc_id;
    std::int64_t chunk_index = 0;
    std::string text;
    double similarity = 0.0;

    // {doc_id, chunk_index, text, similarity rounded to 4 decimals}.
    json to_json() const;
};

// The chunks of one stored document, as retrieval needs them.
struct ChunkVectors {
    std::string doc_id;
    std::vector<std::int64_t> indexes;
    std::vector<std::string> texts;
    std::vector<std::vector<float>> vectors;
    std::vector<double> norms;
};

// Parsed chunk files by path, valid while a file keeps its size and modification time. Safe to share
// between threads and runs.
class ChunkVectorCache {
public:
    struct Stamp {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type mtime;
        bool operator==(const Stamp&) const = default;
    };

    // The cached entry for `path` when its stamp still matches, else null.
    std::shared_ptr<const ChunkVectors> find(const std::filesystem::path& path, const Stamp& stamp) const;
    void put(const std::filesystem::path& path, const Stamp& stamp, std::shared_ptr<const ChunkVectors> entry);
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::pair<Stamp, std::shared_ptr<const ChunkVectors>>> entries_;
};

// The process's cache, shared by every registry.
std::shared_ptr<ChunkVectorCache> shared_chunk_cache();

// Turns texts into vectors (EmbeddingsClient::embed, or a test's own).
using EmbedQuery = std::function<awaitable<std::vector<Embedding>>(std::vector<std::string> texts)>;

// The cosine of two vectors: 0 when either norm is 0 or their lengths differ.
double cosine(const std::vector<float>& chunk, double chunk_norm, const Embedding& query, double query_norm);

// One stored chunk file's text parsed into retrieval form. Throws on text that is not the chunk file
// record.
ChunkVectors parse_chunk_file(std::string_view text);

class DocRetrieval {
public:
    DocRetrieval(Persistence store, EmbedQuery embed, std::shared_ptr<ChunkVectorCache> cache = shared_chunk_cache());

    // The `max_results` chunks of the session's documents most similar to `query`, best first
    // (equal scores keep document, then chunk order). Nothing for a blank query, a session without
    // chunks or a query the embedder gives no vector for. Throws what the embedder throws and the
    // store's errors for a file that cannot be read.
    awaitable<std::vector<RetrievedSnippet>> search(std::string session_id, std::string query,
                                                    int max_results = 5) const;

private:
    Persistence store_;
    EmbedQuery embed_;
    std::shared_ptr<ChunkVectorCache> cache_;
};

}  // namespace qv

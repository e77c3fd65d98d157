// The local BGE-M3 backend: the process-wide encoder cache, its load lock, and loading and encoding
// on the worker pool so the event loop never blocks on a model.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "backend/consensus/embeddings.hpp"
#include "backend/consensus/local_encoder.hpp"
#include "backend/net/pool.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace {

const LogChannel& log_channel() {
    static const LogChannel channel("embeddings.local");
    return channel;
}

// The German notice shown when the optional local ML runtime is absent; it names both ways out.
constexpr const char* NOT_INSTALLED_MESSAGE =
    "Die lokale Embeddings-Bibliothek (BGE-M3) ist nicht installiert. Entweder unter "
    "\"Einstellungen → Erweitert\" den Embedder auf \"voyage\" umstellen (Cloud, Voyage-API-Key "
    "erforderlich) oder die lokalen ML-Bibliotheken (ca. 2 GB) installieren – siehe Betriebshandbuch, "
    "Abschnitt \"BGE-M3 lokal installieren\".";

// Model name to loaded encoder. Entries are never evicted: an encoder stays resident for the life
// of the process. `map_mutex` only guards the map itself for the instant of a lookup or insert;
// `load_mutex` is the load lock that serialises construction.
struct EncoderCache {
    std::mutex map_mutex;
    std::map<std::string, std::shared_ptr<LocalEncoder>> encoders;
    std::mutex load_mutex;

    std::shared_ptr<LocalEncoder> find(const std::string& model) {
        std::lock_guard lock(map_mutex);
        auto it = encoders.find(model);
        return it == encoders.end() ? nullptr : it->second;
    }
    void store(const std::string& model, std::shared_ptr<LocalEncoder> encoder) {
        std::lock_guard lock(map_mutex);
        encoders[model] = std::move(encoder);
    }
};

EncoderCache& cache() {
    static EncoderCache instance;
    return instance;
}

// Runs on a worker thread. The load lock is taken there, not on the loop, so concurrent first
// calls wait on workers while the loop stays free; the second look into the cache under the lock
// finds the encoder a concurrent call has just built.
std::shared_ptr<LocalEncoder> load_encoder_blocking(const std::string& model) {
    auto& c = cache();
    std::lock_guard load_lock(c.load_mutex);
    if (auto existing = c.find(model)) return existing;

    LocalEncoderFactory factory = local_encoder_factory();
    if (!factory) throw LocalEmbeddingsError(NOT_INSTALLED_MESSAGE);

    log_channel().info("Loading local embedder {} (the first load downloads about 2 GB)", model);
    std::shared_ptr<LocalEncoder> encoder;
    try {
        encoder = factory(model);
    } catch (const std::exception& e) {
        throw LocalEmbeddingsError(fmt::format("Failed to load BGE-M3 model '{}': {}", model, e.what()));
    }
    if (!encoder) {
        throw LocalEmbeddingsError(
            fmt::format("Failed to load BGE-M3 model '{}': the encoder factory returned nothing", model));
    }
    c.store(model, encoder);
    log_channel().info("Local embedder {} ready", model);
    return encoder;
}

awaitable<std::shared_ptr<LocalEncoder>> get_encoder(const std::string& model) {
    if (auto cached = cache().find(model)) co_return cached;
    auto load = [model] { return load_encoder_blocking(model); };  // named: see run_on_pool_cancellable
    co_return co_await run_on_pool_cancellable(embeddings_pool(), std::move(load));
}

}  // namespace

asio::thread_pool& embeddings_pool() {
    // Two workers: one may hold the load lock for minutes while the other still encodes for a
    // model that is already resident.
    static asio::thread_pool pool(2);
    return pool;
}

awaitable<std::vector<Embedding>> bge_m3_embed(EmbeddingsConfig config, std::vector<std::string> texts) {
    if (texts.empty()) co_return std::vector<Embedding>{};
    std::shared_ptr<LocalEncoder> encoder = co_await get_encoder(config.model);

    const std::size_t n = texts.size();
    auto encode = [encoder, texts = std::move(texts)]() -> std::vector<Embedding> {
        std::vector<std::vector<float>> raw;
        try {
            raw = encoder->encode(texts);
        } catch (const std::exception& e) {
            throw LocalEmbeddingsError(
                fmt::format("BGE-M3 encode failed for {} inputs: {}", texts.size(), e.what()));
        }
        std::vector<Embedding> out;
        out.reserve(raw.size());
        for (const auto& v : raw) out.emplace_back(v.begin(), v.end());
        return out;
    };
    std::vector<Embedding> vectors = co_await run_on_pool_cancellable(embeddings_pool(), std::move(encode));
    if (vectors.size() != n) {
        throw LocalEmbeddingsError(fmt::format("BGE-M3 returned {} vectors for {} inputs", vectors.size(), n));
    }
    co_return vectors;
}

}  // namespace qv

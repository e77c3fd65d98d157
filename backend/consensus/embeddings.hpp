// Texts to vectors: the one entry point (EmbeddingsClient) and its two backends, the local BGE-M3
// encoder (default; nothing leaves the machine) and Voyage AI's cloud embeddings (legacy).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/errors.hpp"

namespace qv {

// The configured backend failed. Callers catch this one.
QV_DEFINE_ERROR(EmbeddingsError, Error);
// A cloud backend lacks its key or rejected it (401/403). Never retried.
QV_DEFINE_ERROR(EmbeddingsAuthError, EmbeddingsError);
// The configured provider name is not supported.
QV_DEFINE_ERROR(EmbeddingsBackendMissing, EmbeddingsError);
// Local backend failure; the dispatcher wraps it into EmbeddingsError.
QV_DEFINE_ERROR(LocalEmbeddingsError, Error);
// Voyage failure after retries; the dispatcher wraps it into EmbeddingsError.
QV_DEFINE_ERROR(VoyageEmbeddingsError, Error);
// Voyage key missing or rejected; the dispatcher wraps it into EmbeddingsAuthError.
QV_DEFINE_ERROR(VoyageEmbeddingsAuthError, VoyageEmbeddingsError);

// One vector per text. Local vectors have unit length; Voyage vectors are taken as they come.
using Embedding = std::vector<double>;

// Immutable and stateless: one instance may be shared by any number of concurrent tasks.
class EmbeddingsClient {
public:
    explicit EmbeddingsClient(EmbeddingsConfig config) : config_(std::move(config)) {}

    const EmbeddingsConfig& config() const noexcept { return config_; }

    // Exactly one vector per text, in input order. Empty input returns at once without touching
    // any backend, model or key. Throws EmbeddingsAuthError (key missing or rejected),
    // EmbeddingsBackendMissing (unknown provider) or EmbeddingsError (any other backend failure,
    // the backend's error nested as its cause).
    awaitable<std::vector<Embedding>> embed(std::vector<std::string> texts) const;

private:
    EmbeddingsConfig config_;
};

// The local backend: loads the encoder for `config.model` once per process (off the loop, under the
// load lock) and encodes on the worker pool. Throws LocalEmbeddingsError.
awaitable<std::vector<Embedding>> bge_m3_embed(EmbeddingsConfig config, std::vector<std::string> texts);

// The Voyage backend: batches of Embeddings::MAX_BATCH sent one after another, each with the
// provider retry ladder. Throws VoyageEmbeddingsAuthError (no key, or the key was rejected) or
// VoyageEmbeddingsError.
awaitable<std::vector<Embedding>> voyage_embed(EmbeddingsConfig config, std::vector<std::string> texts);

// The bound on one Voyage attempt: CallTimeouts::EMBEDDINGS_SECONDS unless a test has set a shorter
// one (nullopt restores the built-in bound).
std::chrono::milliseconds voyage_attempt_timeout();
void set_voyage_attempt_timeout(std::optional<std::chrono::milliseconds> timeout);

// The worker pool on which local encoders load and encode (process-wide, created on first use).
asio::thread_pool& embeddings_pool();

}  // namespace qv

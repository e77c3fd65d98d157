// The seam between the embeddings dispatcher and the native sentence encoder that runs on this
// machine. The dispatcher owns the model cache and its load lock; an encoder only loads and encodes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class LocalEncoder {
public:
    virtual ~LocalEncoder() = default;
    // Unit-length vectors, one per text, in input order (batches of 32 inside). Called on a worker
    // thread; may be called from several threads at once. Throws std::exception on failure.
    virtual std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) = 0;
};

// Builds the encoder for a model name (e.g. "BAAI/bge-m3"), fetching and converting its weights on
// first use. Called on a worker thread under the dispatcher's load lock. Throws std::exception on
// failure; the message reaches the user.
using LocalEncoderFactory = std::function<std::unique_ptr<LocalEncoder>(const std::string& model_name)>;

// Installs the process-wide factory (the application does this at start; tests install fakes).
// With none installed, the local backend reports that the local embedder is not installed.
void set_local_encoder_factory(LocalEncoderFactory factory);

// The installed factory, or an empty function.
LocalEncoderFactory local_encoder_factory();

}  // namespace qv

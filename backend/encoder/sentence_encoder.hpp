// The native BGE-M3 sentence encoder behind the `bge_m3` embeddings backend, and the factory the
// application installs with set_local_encoder_factory. On first use the factory fetches the model's
// pinned files into the per-user model cache, verifies them, converts the weights once into a
// mapped file and maps it; later loads only map.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/consensus/local_encoder.hpp"
#include "backend/encoder/model_hub.hpp"
#include "backend/encoder/tokenizer.hpp"
#include "backend/encoder/xlmr_model.hpp"

namespace qv {

struct SentenceEncoderOptions {
    std::filesystem::path cache_dir;                  // models live in <cache_dir>/<model>/<revision>/
    std::optional<std::filesystem::path> local_dir;   // a folder that already holds the model's files
    std::vector<ModelPin> pins;                       // what may be fetched, and its digests
    DownloadOptions download;
    std::size_t max_length = 8192;                    // tokens per text, <s> and </s> included
    std::size_t batch_size = 32;                      // texts per forward pass
};

// Options from the environment: the cache in <application support>/ml, the hub base URL
// (QUORVANE_MODEL_HUB_BASE_URL), the user's own model folder (QUORVANE_BGE_M3_DIR) and the built-in pins.
SentenceEncoderOptions sentence_encoder_options_from_env();

class SentenceEncoder : public LocalEncoder {
public:
    // Loads from the three files of a model folder; `weights` is a converted weight file. Throws
    // ModelFormatError when a file is malformed or the tokenizer and the weights disagree.
    SentenceEncoder(const std::filesystem::path& config_file, const std::filesystem::path& tokenizer_file,
                    const std::filesystem::path& weights_file, std::size_t max_length, std::size_t batch_size);

    // Unit-length CLS vectors, one per text, in input order. Thread-safe. Throws EncoderError.
    std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) override;

    // Unit-length CLS vectors of already tokenized sequences (as token_ids gives them), in order.
    // Thread-safe. Throws EncoderError for an empty or over-long sequence or an unknown id.
    std::vector<std::vector<float>> encode_ids(const std::vector<std::vector<std::int32_t>>& sequences) const;

    // The ids the model sees for a text, truncated to max_length().
    std::vector<std::int32_t> token_ids(std::string_view text) const;

    // Tokens per text: the configured maximum, capped by the model's position table.
    std::size_t max_length() const { return max_length_; }
    const XlmrConfig& config() const { return model_->config(); }

private:
    std::unique_ptr<XlmrTokenizer> tokenizer_;
    std::unique_ptr<XlmrModel> model_;
    std::size_t max_length_;
    std::size_t batch_size_;
};

// Builds the encoder for `model_name`: from options.local_dir when set (nothing is fetched), else
// from the cache, fetching and verifying the pinned files first when they are missing. Blocking.
// Throws ModelCacheError (cache folder unwritable), ModelVerificationError (a download does not
// match its pin), ModelDownloadError, ModelFormatError, or EncoderError when the model has no pin.
std::unique_ptr<SentenceEncoder> load_sentence_encoder(const std::string& model_name,
                                                       const SentenceEncoderOptions& options);

// The factory to install with set_local_encoder_factory.
LocalEncoderFactory make_bge_m3_factory(SentenceEncoderOptions options = sentence_encoder_options_from_env());

}  // namespace qv

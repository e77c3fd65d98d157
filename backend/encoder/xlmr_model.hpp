// The XLM-RoBERTa encoder forward pass on mapped weights: embeddings (word, position from
// padding_idx + 1, token type) with LayerNorm, post-LN self-attention and exact-erf GELU feed-forward
// layers; it returns the last hidden state of each sequence's first token. Sizes come from
// config.json, so tiny test models run through the same code as the full model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "backend/encoder/tensor_file.hpp"

namespace qv {

struct XlmrConfig {
    std::size_t vocab_size = 0;
    std::size_t hidden_size = 0;
    std::size_t num_hidden_layers = 0;
    std::size_t num_attention_heads = 0;
    std::size_t intermediate_size = 0;
    std::size_t max_position_embeddings = 0;
    std::size_t type_vocab_size = 0;
    float layer_norm_eps = 1e-5f;
    std::int32_t pad_token_id = 1;

    // The longest sequence (special tokens included) the position table covers.
    std::size_t max_tokens() const;
};

// Reads config.json. Throws ModelFormatError when a size is missing or inconsistent, or when the
// activation is not "gelu" or the position embedding not "absolute".
XlmrConfig read_xlmr_config(const std::filesystem::path& path);

class XlmrModel {
public:
    // Binds the weights by name ("embeddings.…", "encoder.layer.N.…", optionally under "roberta.").
    // Throws ModelFormatError when a tensor is missing or has the wrong shape.
    XlmrModel(const XlmrConfig& config, std::shared_ptr<const TensorFile> weights);
    ~XlmrModel();

    // The first token's last hidden state for each sequence (not normalised), in input order.
    // Sequences are run together through the dense layers, without padding. Thread-safe. Throws
    // EncoderError for an empty or over-long sequence or an id outside the vocabulary.
    std::vector<std::vector<float>> cls_states(const std::vector<std::vector<std::int32_t>>& sequences) const;

    const XlmrConfig& config() const { return config_; }

private:
    struct Weights;
    void run_block(const std::vector<std::vector<std::int32_t>>& sequences, std::size_t first, std::size_t last,
                   std::vector<std::vector<float>>& out) const;

    XlmrConfig config_;
    std::shared_ptr<const TensorFile> file_;
    std::unique_ptr<Weights> w_;
};

}  // namespace qv

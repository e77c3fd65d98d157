// A stand-in for the local sentence encoder: bag-of-words vectors, so texts sharing words point alike
// and scores move the way a debate's agreement does, without model weights.
#pragma once

#include "backend/consensus/local_encoder.hpp"

namespace qv::fakes {

class WordEncoder : public LocalEncoder {
public:
    // Unit-length 128-dimensional vectors of hashed lower-cased words (all zeros for a text without any).
    std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) override;
};

// Installs WordEncoder as the process's local encoder for every model name.
void use_word_encoder();

}  // namespace qv::fakes

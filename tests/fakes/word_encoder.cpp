// Bag-of-words vectors in place of the local sentence encoder.
#include "tests/fakes/word_encoder.hpp"

#include <cctype>
#include <cmath>
#include <functional>

namespace qv::fakes {

// Lower-cased runs of letters and digits are words, and each word adds 1 to the slot its std::hash
// picks among 128. Different words can share a slot, and repeated words add up before the vector
// is scaled to unit length.
std::vector<std::vector<float>> WordEncoder::encode(const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) {
        std::vector<float> v(128, 0.0f);
        std::string word;
        // Runs at every separator and once after the loop, so the last word counts too. Empty
        // words are skipped, so repeated separators add nothing.
        const auto flush = [&] {
            if (!word.empty()) v[std::hash<std::string>{}(word) % v.size()] += 1.0f;
            word.clear();
        };
        for (char c : text) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                flush();
            }
        }
        flush();
        float norm = 0.0f;
        for (float x : v) norm += x * x;
        norm = std::sqrt(norm);
        // A text with no letters or digits keeps its all-zero vector, and this skip avoids
        // dividing by zero.
        if (norm > 0.0f)
            for (float& x : v) x /= norm;
        out.push_back(std::move(v));
    }
    return out;
}

// The factory ignores the model name it is given.
void use_word_encoder() {
    set_local_encoder_factory([](const std::string&) { return std::make_unique<WordEncoder>(); });
}

}  // namespace qv::fakes

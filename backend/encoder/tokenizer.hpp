// The XLM-RoBERTa tokenizer: a sentencepiece model with the fairseq id layout (<s>=0, <pad>=1,
// </s>=2, <unk>=3, piece p>0 becomes p+1) and <s> ... </s> around every text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace qv {

inline constexpr std::int32_t BOS_ID = 0;
inline constexpr std::int32_t PAD_ID = 1;
inline constexpr std::int32_t EOS_ID = 2;
inline constexpr std::int32_t UNK_ID = 3;

class XlmrTokenizer {
public:
    // Loads the sentencepiece model. Throws ModelFormatError when it cannot be read.
    explicit XlmrTokenizer(const std::filesystem::path& model_file);
    ~XlmrTokenizer();
    XlmrTokenizer(const XlmrTokenizer&) = delete;
    XlmrTokenizer& operator=(const XlmrTokenizer&) = delete;

    // <s>, the text's pieces, </s>; at most `max_length` ids (>= 2): pieces past max_length - 2 are
    // cut off, and </s> always ends the sequence. Thread-safe. Throws EncoderError if sentencepiece
    // fails.
    std::vector<std::int32_t> encode(std::string_view text, std::size_t max_length) const;

    // Number of sentencepiece pieces (the model's vocabulary is this plus one, plus <mask>).
    std::size_t piece_count() const;

private:
    std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_;
};

}  // namespace qv

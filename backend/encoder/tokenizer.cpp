// Sentencepiece ids shifted into the fairseq layout the XLM-RoBERTa weights were trained with.
#include "backend/encoder/tokenizer.hpp"

#include <sentencepiece_processor.h>

#include <fmt/format.h>

#include "backend/encoder/errors.hpp"

namespace qv {

XlmrTokenizer::XlmrTokenizer(const std::filesystem::path& model_file)
    : sp_(std::make_unique<sentencepiece::SentencePieceProcessor>()) {
    auto status = sp_->Load(model_file.string());
    if (!status.ok()) {
        throw ModelFormatError(fmt::format("Cannot load the tokenizer {}: {}", model_file.string(), status.ToString()));
    }
}

XlmrTokenizer::~XlmrTokenizer() = default;

std::vector<std::int32_t> XlmrTokenizer::encode(std::string_view text, std::size_t max_length) const {
    std::vector<int> pieces;
    auto status = sp_->Encode(text, &pieces);
    if (!status.ok()) throw EncoderError(fmt::format("Tokenizer failed: {}", status.ToString()));
    const std::size_t keep = std::min(pieces.size(), max_length < 2 ? 0 : max_length - 2);
    std::vector<std::int32_t> ids;
    ids.reserve(keep + 2);
    ids.push_back(BOS_ID);
    // sentencepiece's own <unk> is piece 0; every other piece moves up by one
    for (std::size_t i = 0; i < keep; ++i) ids.push_back(pieces[i] > 0 ? pieces[i] + 1 : UNK_ID);
    ids.push_back(EOS_ID);
    return ids;
}

std::size_t XlmrTokenizer::piece_count() const { return static_cast<std::size_t>(sp_->GetPieceSize()); }

}  // namespace qv

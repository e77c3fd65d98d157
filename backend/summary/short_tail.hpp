// The short-tail summariser: one or two lines per published panel message for the live ticker,
// written by the small summary model, or a shortened raw preview marked "[raw]" when that model
// cannot be used. It never holds up or breaks the debate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/context/compressor.hpp"
#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"

namespace qv {

// The summary model failed (wrong provider, no key, failed call, empty answer). Never escapes
// summarise(); it names the reason in the log.
QV_DEFINE_ERROR(SummariserError, Error);

// Tokens of the summary answer.
inline constexpr int SHORT_TAIL_MAX_TOKENS = 120;
// Sampling temperature of the summary call.
inline constexpr double SHORT_TAIL_TEMPERATURE = 0.3;
// Marks a preview that no model wrote.
inline constexpr std::string_view RAW_MARK = " [raw]";

// The system text of the summary call for `model_name`, with the output-language paragraph when a
// language is given.
std::string short_tail_system_prompt(std::string_view model_name, int max_chars,
                                     const std::optional<std::string>& language);

// The fallback: whitespace runs collapsed into one blank, cut to fit max_chars with " [raw]".
std::string raw_preview(std::string_view full_text, int max_chars);

class ShortTailSummariser {
public:
    // `call` sends one Anthropic Messages request (the same seam the dialogue compressor uses);
    // `key_lookup` finds the "anthropic" key afresh for every summary.
    ShortTailSummariser(SummariserConfig config, context::DigestCall call, context::KeyLookup key_lookup);

    const SummariserConfig& config() const noexcept { return config_; }

    // A summary of at most max_chars characters: the model's, or the raw preview when the model
    // cannot be used (logged as a warning). Never throws, except that a cancellation of the calling
    // task passes through.
    awaitable<std::string> summarise(std::string model_name, std::string full_text,
                                     std::optional<std::string> language = std::nullopt) const;

private:
    // The model's summary. Throws SummariserError, or whatever the call throws.
    awaitable<std::string> model_summary(const std::string& model_name, const std::string& full_text,
                                         const std::optional<std::string>& language) const;

    SummariserConfig config_;
    context::DigestCall call_;
    context::KeyLookup key_lookup_;
};

}  // namespace qv

// The summary call, its length cap and the raw-preview fallback.
#include "backend/summary/short_tail.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "backend/net/cancellation.hpp"
#include "backend/util/text.hpp"
#include "backend/util/log.hpp"

namespace qv {
namespace {

constexpr std::string_view ELLIPSIS = "…";
constexpr std::size_t MIN_RAW_BUDGET = 20;

const LogChannel& log() {
    static const LogChannel channel("summary");
    return channel;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first `limit - 1` code points with trailing blanks removed, then "…" (so at most `limit`).
std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
    std::string out(text::trim_right(text::utf8_prefix(text, limit > 0 ? limit - 1 : 0)));
    out += ELLIPSIS;
    return out;
}

}  // namespace

std::string short_tail_system_prompt(std::string_view model_name, int max_chars,
                                     const std::optional<std::string>& language) {
    std::string system = fmt::format(
        "You are a stenographic summariser. Given a longer message from a debate panelist named '{}', produce "
        "a 1-2 line summary capturing only the core point or claim. Maximum {} characters total. Use "
        "telegraphic, terse phrasing — no greetings, no filler. Do NOT prefix with the model name; just "
        "produce the summary text.\n\n",
        model_name, max_chars);
    if (language) {
        system += fmt::format(
            "OUTPUT LANGUAGE: {0}. Produce the summary in {0}. If the source text is in another language, "
            "translate it. Replace references like `@<ulid>.cN` with a short human description of what the "
            "referenced claim was about, based on the context of the source message — do NOT leave them as "
            "cryptic IDs.",
            *language);
    } else {
        system +=
            "Replace references like `@<ulid>.cN` with a short human description of what the referenced claim "
            "was about, based on context — do NOT leave them as cryptic IDs.";
    }
    return system;
}

std::string raw_preview(std::string_view full_text, int max_chars) {
    std::string collapsed;
    collapsed.reserve(full_text.size());
    bool in_blank = false;
    for (char c : full_text) {
        if (is_blank(c)) {
            in_blank = true;
            continue;
        }
        if (in_blank && !collapsed.empty()) collapsed += ' ';
        in_blank = false;
        collapsed += c;
    }
    const std::size_t budget =
        std::max<std::size_t>(MIN_RAW_BUDGET, static_cast<std::size_t>(std::max(0, max_chars)) - RAW_MARK.size());
    if (text::utf8_length(collapsed) <= budget) return collapsed + std::string(RAW_MARK);
    return cut_with_ellipsis(collapsed, budget) + std::string(RAW_MARK);
}

ShortTailSummariser::ShortTailSummariser(SummariserConfig config, context::DigestCall call,
                                         context::KeyLookup key_lookup)
    : config_(std::move(config)), call_(std::move(call)), key_lookup_(std::move(key_lookup)) {}

awaitable<std::string> ShortTailSummariser::summarise(std::string model_name, std::string full_text,
                                                      std::optional<std::string> language) const {
    std::string failure;
    try {
        co_return co_await model_summary(model_name, full_text, language);
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log().warning("Short-tail summary for {} fell back to the raw preview: {}", model_name, failure);
    co_return raw_preview(full_text, config_.max_chars);
}

awaitable<std::string> ShortTailSummariser::model_summary(const std::string& model_name,
                                                          const std::string& full_text,
                                                          const std::optional<std::string>& language) const {
    if (config_.provider != Provider::anthropic) {
        throw SummariserError(fmt::format("Only Anthropic Haiku is supported, got {}", to_string(config_.provider)));
    }
    std::optional<std::string> key = key_lookup_ ? key_lookup_("anthropic") : std::nullopt;
    if (!key || key->empty()) throw SummariserError("No Anthropic key — Haiku summariser unavailable");
    if (!call_) throw SummariserError("Haiku request failed: no summary call configured");

    context::DigestRequest request{
        .api_key = std::move(*key),
        .model = config_.model,
        .system = short_tail_system_prompt(model_name, config_.max_chars, language),
        .user = "Message to summarise:\n\n" + full_text,
        .max_tokens = SHORT_TAIL_MAX_TOKENS,
        .temperature = SHORT_TAIL_TEMPERATURE,
    };
    std::vector<std::string> blocks;
    try {
        blocks = co_await call_(std::move(request));
    } catch (const Error& e) {
        throw SummariserError(fmt::format("Haiku request failed: {}", e.what()));
    }
    std::string joined;
    for (const auto& block : blocks) {
        if (!joined.empty()) joined += ' ';
        joined += block;
    }
    std::string summary(text::trim(joined));
    if (summary.empty()) throw SummariserError("Haiku returned empty content");
    const auto limit = static_cast<std::size_t>(std::max(1, config_.max_chars));
    if (text::utf8_length(summary) > limit) summary = cut_with_ellipsis(summary, limit);
    co_return summary;
}

}  // namespace qv

// The reframer: rewords a concluded stream's synthesis for a reader without changing its facts (plain
// language, glossed jargon, bullets, a translation) or answers one question about it from the
// synthesis alone. One call on the moderator's model; the fidelity guarantee rests on the system
// prompt, and nothing is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// Every refusal and failure of the reframer except a privacy-gate refusal, which keeps its own kind.
QV_DEFINE_ERROR(ReframeError, Error);

inline constexpr std::string_view NO_ANTHROPIC_KEY = "No Anthropic API key available — configure in Settings first";

enum class ReframeStyle { simple, explain_jargon, bullets, translate, custom };

// The style named `name` exactly ("simple", "explain_jargon", "bullets", "translate", "custom").
std::optional<ReframeStyle> parse_reframe_style(std::string_view name);
std::string_view to_string(ReframeStyle style);

struct ReframeCallResult {
    std::string text;
    ReframeStyle style = ReframeStyle::simple;
    std::optional<std::string> target_language;
    std::string model_name;
};

// The fact-preservation rules, a blank line and the style's block. Throws ReframeError for translate
// without "de" or "en", custom without a question, or a style name that is none of the five.
std::string build_system_prompt(std::string_view style, const std::optional<std::string>& target_language,
                                const std::optional<std::string>& user_question);

// The Phase 5 output as Markdown: recommendation, confidence, evidence, preserved dissent (the
// stored topic and positions per point; older model_name/position items too), open questions.
// Empty when none of them is present.
std::string render_result_text(const json& result);

struct ReframeRequest {
    json result;  // the Phase 5 output object
    std::string style;
    std::optional<std::string> target_language;
    std::optional<std::string> user_question;
    ModeratorConfig moderator;
    // The session the result belongs to: its privacy mode decides the clause and the outbound gate.
    Persistence store;
    std::string session_id;
};

// Rewords the result (one Anthropic call). Throws ReframeError for a result that is not an object,
// no Anthropic key, a bad style, an empty rendering, a vendor failure, a reply cut at max_tokens or
// an empty reply; privacy::MandatsmodusLeakError when the gate refuses the payload (nothing is sent).
awaitable<ReframeCallResult> reframe_result(ReframeRequest request);

}  // namespace qv

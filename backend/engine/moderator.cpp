// The moderator's prompt, its call with the fail-safe fallbacks, and the tolerant reading of its answer.
#include "backend/engine/moderator.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "backend/constants.hpp"
#include "backend/engine/errors.hpp"
#include "backend/panel/json_extract.hpp"
#include "backend/util/text.hpp"
#include "backend/util/log.hpp"

namespace qv {
namespace {

const LogChannel& log() {
    static const LogChannel channel("moderator");
    return channel;
}

constexpr std::string_view DEFAULT_ROLE =
    "You are the neutral moderator of a multi-model panel debate. You do NOT produce arguments of your own. "
    "Your duty is to watch for stalling, circular arguments, scope drift, and failure to meet empirical "
    "standards.";

constexpr std::size_t TRAJECTORY_LENGTH = 6;
constexpr std::size_t MESSAGE_PREVIEW_CHARS = 500;

constexpr std::string_view VERDICTS[] = {VERDICT_PROCEED,     VERDICT_STALL_WARNING,       VERDICT_STALL_EXIT,
                                         VERDICT_MODE_CONFIRM, VERDICT_CLARIFICATION_PAUSE, VERDICT_CLOSE_POINT};

std::string verdict_line(std::string_view keyword, std::string_view definition) {
    return fmt::format("  - {:<20}: {}\n", keyword, definition);
}

std::string trajectory(const std::vector<double>& scores) {
    if (scores.empty()) return "no history yet";
    std::string out;
    std::size_t shown = 0;
    for (auto it = scores.rbegin(); it != scores.rend() && shown < TRAJECTORY_LENGTH; ++it, ++shown) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{:.3f}", *it);
    }
    return out;
}

bool is_null_text(const json& value) {
    if (!value.is_string()) return false;
    return text::iequals(text::trim(value.get<std::string>()), "null");
}

// An optional text field: absent, null and the text "null" are none; anything else must be text.
std::optional<std::string> optional_text(const json& answer, const char* key) {
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null() || is_null_text(*it)) return std::nullopt;
    if (!it->is_string()) throw ModeratorError(fmt::format("Moderator returned malformed verdict: {}: must be text or null", key));
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> optional_questions(const json& answer) {
    auto it = answer.find("clarification_questions");
    if (it == answer.end() || it->is_null() || is_null_text(*it)) return std::nullopt;
    if (!it->is_array())
        throw ModeratorError("Moderator returned malformed verdict: clarification_questions: must be a list of text or null");
    std::vector<std::string> questions;
    for (const auto& q : *it) {
        if (!q.is_string())
            throw ModeratorError("Moderator returned malformed verdict: clarification_questions: items must be text");
        questions.push_back(q.get<std::string>());
    }
    return questions;
}

ModeratorVerdict proceed_fallback(std::string rationale, std::optional<std::string> reason) {
    ModeratorVerdict v;
    v.verdict = std::string(VERDICT_PROCEED);
    v.rationale = std::move(rationale);
    v.degraded = reason.has_value();
    v.degraded_reason = std::move(reason);
    return v;
}

}  // namespace

json ModeratorVerdict::as_dict() const {
    json out = json::object();
    out["verdict"] = verdict;
    out["rationale"] = rationale;
    out["suggested_mode"] = suggested_mode ? json(*suggested_mode) : json(nullptr);
    out["clarification_questions"] = clarification_questions ? json(*clarification_questions) : json(nullptr);
    out["closed_point"] = closed_point ? json(*closed_point) : json(nullptr);
    out["degraded"] = degraded;
    out["degraded_reason"] = degraded_reason ? json(*degraded_reason) : json(nullptr);
    return out;
}

std::string moderator_system_prompt(std::string_view role, int round_num, const std::vector<double>& score_history,
                                    std::string_view current_mode, int consecutive_stall_warnings,
                                    const std::optional<std::string>& language) {
    const std::string_view trimmed_role = text::trim(role);
    std::string s(trimmed_role.empty() ? DEFAULT_ROLE : trimmed_role);
    s += "\n\nYOUR JOB (for this single call):\n";
    s += "Evaluate the round that was just completed and return exactly ONE verdict:\n";
    s += verdict_line(VERDICT_PROCEED, "the round produced new content, new evidence, or a position shift; continue.");
    s += verdict_line(VERDICT_STALL_WARNING,
                      "the round produced little new content; warn the panel but continue for one more round.");
    s += verdict_line(VERDICT_STALL_EXIT,
                      "the discussion is going in circles with no meaningful new content for 2+ rounds; exit to "
                      "Phase 5 synthesis now.");
    s += verdict_line(VERDICT_MODE_CONFIRM,
                      "two or more panel members suggested switching to a specific dialogue mode (compact / "
                      "stenographic); confirm the change.");
    s += verdict_line(VERDICT_CLARIFICATION_PAUSE,
                      "the panel is blocked because essential context that only the session owner can provide "
                      "(scope, intent, constraints, domain facts) is missing, for instance when members make "
                      "conflicting assumptions about the user's intent or a critique flags a question the user "
                      "must answer. You MUST include 1–5 specific questions in clarification_questions. Not for "
                      "academic uncertainties the panel can debate.");
    s += verdict_line(VERDICT_CLOSE_POINT,
                      "one specific claim or sub-topic has been debated for 2+ rounds with no movement; close this "
                      "one point as preserved dissent and instruct the panel to move on, while the debate "
                      "continues. You MUST include the stuck topic/claim text in closed_point. Prefer it over "
                      "stall_exit when only one aspect is stuck.");
    s += "\nCONTEXT:\n";
    s += fmt::format("  - Round number: {}\n", round_num);
    s += fmt::format("  - Consensus score trajectory (most recent first): {}\n", trajectory(score_history));
    s += fmt::format("  - Current dialogue mode: {}\n", current_mode);
    s += fmt::format("  - Consecutive stall warnings so far: {}\n", consecutive_stall_warnings);
    s += "\nRESPOND WITH a single JSON object matching this shape — and nothing else:\n\n";
    s += "{\n"
         "  \"verdict\": \"proceed | stall_warning | stall_exit | mode_confirm | clarification_pause | close_point\",\n"
         "  \"rationale\": \"<one-sentence justification>\",\n"
         "  \"suggested_mode\": \"null | full | compact | stenographic\",\n"
         "  \"clarification_questions\": null | [\"<question for the session owner>\"],\n"
         "  \"closed_point\": null | \"<the specific claim or topic to close as dissent>\"\n"
         "}\n";
    s += "\nBe strict about circular arguments:\n"
         "  - If one specific point is stuck while other points progress, use close_point.\n"
         "  - If the whole discussion is going nowhere, use stall_exit.\n"
         "  - Prefer close_point over stall_exit.\n"
         "Use `clarification_pause` sparingly — only when the panel genuinely cannot make\n"
         "progress without user input, NOT for theoretical questions the debate can resolve.";
    if (language) {
        s += fmt::format(
            "\nIMPORTANT: Write your rationale in {0}. The verdict field must remain one of the six English "
            "keywords (proceed / stall_warning / stall_exit / mode_confirm / clarification_pause / close_point), "
            "but the rationale text, clarification_questions, and closed_point description MUST be written in {0}.",
            *language);
    }
    return s;
}

std::string moderator_user_prompt(int round_num, const std::vector<Message>& round_messages) {
    std::string u = fmt::format("ROUND {} MESSAGES:\n\n", round_num);
    bool first = true;
    for (const auto& m : round_messages) {
        if (!first) u += "\n\n";
        first = false;
        u += "[" + m.model_name + "] ";
        u += text::utf8_prefix(m.content_full, MESSAGE_PREVIEW_CHARS);
    }
    u += "\n\nProduce your verdict now.";
    return u;
}

ModeratorVerdict parse_moderator_verdict(std::string_view answer) {
    const json parsed = parse_judge_json(answer, [](const JudgeJsonFailure& f) {
        throw ModeratorError(fmt::format("Moderator returned malformed verdict: {}", f.repair_error));
    });
    if (!parsed.is_object()) throw ModeratorError("Moderator returned malformed verdict: expected a JSON object");
    auto verdict = parsed.find("verdict");
    if (verdict == parsed.end() || !verdict->is_string())
        throw ModeratorError("Moderator returned malformed verdict: verdict: required text");
    const std::string keyword = verdict->get<std::string>();
    if (std::find(std::begin(VERDICTS), std::end(VERDICTS), keyword) == std::end(VERDICTS))
        throw ModeratorError(fmt::format("Moderator returned malformed verdict: verdict: '{}' is not one of proceed, "
                                         "stall_warning, stall_exit, mode_confirm, clarification_pause, close_point",
                                         keyword));
    auto rationale = parsed.find("rationale");
    if (rationale == parsed.end() || !rationale->is_string())
        throw ModeratorError("Moderator returned malformed verdict: rationale: required text");

    ModeratorVerdict v;
    v.verdict = keyword;
    v.rationale = rationale->get<std::string>();
    v.suggested_mode = optional_text(parsed, "suggested_mode");
    v.clarification_questions = optional_questions(parsed);
    v.closed_point = optional_text(parsed, "closed_point");
    return v;
}

Moderator::Moderator(ModeratorConfig config, std::optional<std::string> language, ModeratorCall call,
                     ModeratorKeyLookup key_lookup)
    : config_(std::move(config)), language_(std::move(language)), call_(std::move(call)),
      key_lookup_(std::move(key_lookup)) {}

awaitable<ModeratorVerdict> Moderator::evaluate_round(int round_num, std::vector<Message> round_messages,
                                                      std::vector<double> score_history,
                                                      int consecutive_stall_warnings, std::string current_mode) const {
    if (!config_.enabled) co_return proceed_fallback("Moderator disabled in config.", std::nullopt);
    std::optional<ModeratorVerdict> fallback;
    try {
        co_return co_await call_model(round_num, round_messages, score_history, consecutive_stall_warnings,
                                      current_mode);
    } catch (const Error& e) {
        const std::string kind = error_kind_name(e);
        log().warning("Moderator unavailable for round {}: {}: {}", round_num, kind, e.what());
        fallback = proceed_fallback("Moderator unavailable: " + error_summary(e, 200), error_summary(e, 300));
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        const std::string kind = error_kind_name(e);
        log().warning("Moderator unexpected error for round {}: {}: {}", round_num, kind, e.what());
        fallback = proceed_fallback("Moderator unexpected error: " + kind, "unexpected " + error_summary(e, 300));
    }
    co_return *fallback;
}

awaitable<ModeratorVerdict> Moderator::call_model(int round_num, const std::vector<Message>& round_messages,
                                                  const std::vector<double>& score_history,
                                                  int consecutive_stall_warnings,
                                                  const std::string& current_mode) const {
    if (config_.provider != Provider::anthropic)
        throw ModeratorError(
            fmt::format("Only Anthropic moderator is supported, got {}", to_string(config_.provider)));
    std::optional<std::string> key = key_lookup_ ? key_lookup_("anthropic") : std::nullopt;
    if (!key || key->empty()) throw ModeratorError("No Anthropic key available for moderator");
    if (!call_) throw ModeratorError("Anthropic moderator call failed: no moderator call configured");

    ModeratorRequest request{
        .api_key = std::move(*key),
        .model = config_.model,
        .system = moderator_system_prompt(config_.role, round_num, score_history, current_mode,
                                          consecutive_stall_warnings, language_),
        .user = moderator_user_prompt(round_num, round_messages),
        .max_tokens = MaxTokens::MODERATOR,
        .temperature = Temperatures::MODERATOR,
        .gate_label = "moderator_verdict",
    };
    std::vector<std::string> blocks;
    try {
        blocks = co_await call_(std::move(request));
    } catch (const Error& e) {
        throw ModeratorError(fmt::format("Anthropic moderator call failed: {}", e.what()));
    }
    std::string joined;
    for (const auto& b : blocks) joined += b;
    co_return parse_moderator_verdict(joined);
}

}  // namespace qv

// Recognising a debate's model calls from their prompts and answering each with a valid, scripted
// answer of its shape.
#include "tests/fakes/scripted_panel.hpp"

#include <algorithm>
#include <cctype>

namespace qv::fakes {
namespace {

using json = scripted_json;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text between `before` and the next `after`, or "".
std::string between(std::string_view text, std::string_view before, std::string_view after) {
    auto start = text.find(before);
    if (start == std::string_view::npos) return {};
    start += before.size();
    auto end = text.find(after, start);
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start, end - start));
}

// Reads the digits right after the first marker: "ROUND 12: ..." gives 12. An absent marker, or no
// digits after it, gives 0.
int number_after(std::string_view text, std::string_view marker) {
    auto at = text.find(marker);
    if (at == std::string_view::npos) return 0;
    int n = 0;
    for (std::size_t i = at + marker.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        n = n * 10 + (text[i] - '0');
    return n;
}

// Takes the run of letters and digits after the first "stance:": "...stance:pro." gives "pro". No
// marker, or a non-alphanumeric right after it, gives "".
std::string stance_of(std::string_view text) {
    auto at = text.find("stance:");
    if (at == std::string_view::npos) return {};
    std::string stance;
    for (std::size_t i = at + 7; i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])); ++i)
        stance += text[i];
    return stance;
}

// Each word is " evidenceN" with N = i % 97, so 3 words give " evidence0 evidence1 evidence2".
std::string padding(std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < words; ++i) out += " evidence" + std::to_string(i % 97);
    return out;
}

// The ids of the other members' entries ("── Name (ID) ──") in a critique prompt, in order.
std::vector<std::string> cited_ids(std::string_view user) {
    std::vector<std::string> ids;
    std::size_t at = 0;
    while ((at = user.find("── ", at)) != std::string_view::npos) {
        const auto end = user.find(" ──", at + 4);
        if (end == std::string_view::npos) break;
        std::string_view header = user.substr(at, end - at);
        const auto open = header.rfind(" (");
        const auto close = header.rfind(')');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open)
            ids.emplace_back(header.substr(open + 2, close - open - 2));
        at = end + 3;
    }
    return ids;
}

// Each claim has one evidence entry with the given source and no note, is not speculation, and has
// a fixed confidence of 0.7.
json claim(const std::string& text, const std::string& source) {
    return json{{"text", text},
                {"evidence", json::array({json{{"source", source}, {"note", nullptr}}})},
                {"speculation", false},
                {"epistemic_status", "reasonable_inference"},
                {"confidence", 0.7}};
}

}  // namespace

std::string_view to_string(CallKind kind) {
    switch (kind) {
        case CallKind::phase1: return "phase1";
        case CallKind::critique: return "critique";
        case CallKind::synthesis: return "synthesis";
        case CallKind::moderator: return "moderator";
        case CallKind::nli: return "nli";
        case CallKind::summary: return "summary";
        case CallKind::digest: return "digest";
        case CallKind::unknown: break;
    }
    return "unknown";
}

// Tests run in a fixed order and the first match wins: user-message phrases first, then
// system-prompt phrases. A moderator call needs both the "ROUND " prefix and the verdict phrase.
CallKind ScriptedPanel::kind_of(const std::string& system, const std::string& user) {
    if (contains(user, "Produce your sealed Phase 1 position now")) return CallKind::phase1;
    if (contains(user, "critique now as a single JSON object")) return CallKind::critique;
    if (contains(user, "Produce the final consensus synthesis now")) return CallKind::synthesis;
    if (starts_with(user, "ROUND ") && contains(user, "Produce your verdict now.")) return CallKind::moderator;
    if (starts_with(user, "CLAIM A:")) return CallKind::nli;
    if (starts_with(system, "You are a stenographic summariser")) return CallKind::summary;
    if (contains(system, "dialogue compression engine")) return CallKind::digest;
    return CallKind::unknown;
}

// Keys from extra overwrite or add to the defaults; for example, verdict("stop", {{"closed_point",
// "x"}}) keeps the rationale "scripted stop" and sets closed_point.
json ScriptedPanel::verdict(std::string_view keyword, json extra) {
    json v{{"verdict", keyword},
           {"rationale", "scripted " + std::string(keyword)},
           {"suggested_mode", nullptr},
           {"clarification_questions", nullptr},
           {"closed_point", nullptr}};
    for (auto& [key, value] : extra.items()) v[key] = value;
    return v;
}

void ScriptedPanel::set_seat(const std::string& name, SeatScript script) {
    std::lock_guard lock(mutex_);
    // Replaces the seat's whole script.
    seats_[name] = std::move(script);
}

void ScriptedPanel::set_moderator(std::function<json(int)> verdicts, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    moderator_ = std::move(verdicts);
    moderator_delay_ = delay;
}

void ScriptedPanel::on_call(std::function<void(const ScriptedCall&)> hook) {
    std::lock_guard lock(mutex_);
    // Only one hook is kept; a later call replaces it.
    hook_ = std::move(hook);
}

// Callers must already hold mutex_. An unknown seat gets a default SeatScript: a "pro" stance, no
// failures and no delays.
SeatScript ScriptedPanel::seat_script(const std::string& seat) const {
    auto it = seats_.find(seat);
    return it == seats_.end() ? SeatScript{} : it->second;
}

std::vector<ScriptedCall> ScriptedPanel::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ScriptedCall> ScriptedPanel::calls(CallKind kind) const {
    std::vector<ScriptedCall> out;
    // Filters a copy taken under the lock by calls(), so the filtering itself needs no lock.
    for (auto& c : calls())
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::vector<std::string> ScriptedPanel::speaking_order() const {
    std::vector<std::string> order;
    for (const auto& c : calls(CallKind::critique))
        if (c.attempt == 1) order.push_back(c.seat);
    return order;
}

ScriptedReply ScriptedPanel::respond(const std::string& system, const std::string& user) {
    ScriptedCall call{kind_of(system, user), {}, 0, 1, system, user};
    switch (call.kind) {
        case CallKind::phase1:
        // The seat name is cut from the system prompt, with a different surrounding text for each
        // kind; other kinds keep "".
        case CallKind::critique: call.seat = between(system, "You are ", " on a panel"); break;
        case CallKind::synthesis: call.seat = between(system, "You are ", ".\n"); break;
        case CallKind::summary: call.seat = between(system, "panelist named '", "'"); break;
        default: break;
    }
    if (call.kind == CallKind::critique) call.round = number_after(user, "Produce your round-");
    if (call.kind == CallKind::moderator) call.round = number_after(user, "ROUND ");

    std::function<void(const ScriptedCall&)> hook;
    {
        std::lock_guard lock(mutex_);
        // Attempts are counted per kind, seat and round: a second critique call from seat "Ann" in
        // round 2 uses the key "critique|Ann|2" and gets attempt 2.
        const std::string key = std::string(to_string(call.kind)) + "|" + call.seat + "|" + std::to_string(call.round);
        call.attempt = ++attempts_[key];
        calls_.push_back(call);
        hook = hook_;
    }
    // The hook runs after the call is recorded and outside the lock, so it can call calls()
    // without deadlocking on the non-recursive mutex.
    if (hook) hook(call);
    return answer(call);
}

ScriptedReply ScriptedPanel::answer(const ScriptedCall& call) {
    SeatScript seat;
    std::function<json(int)> moderator;
    std::chrono::milliseconds moderator_delay{0};
    {
        std::lock_guard lock(mutex_);
        // The seat script and moderator settings are copied under the lock, so the answer is built
        // without holding it.
        seat = seat_script(call.seat);
        moderator = moderator_;
        moderator_delay = moderator_delay_;
    }
    ScriptedReply reply;
    switch (call.kind) {
        case CallKind::phase1: {
            const auto& p = seat.position;
            reply.delay = p.delay;
            // The delay is set first, so failing replies are delayed too. Attempts 1 to
            // failing_attempts fail: with 2, attempts 1 and 2 fail and attempt 3 succeeds.
            if (p.failure != Failure::none && call.attempt <= p.failing_attempts) {
                reply.failure = p.failure;
                return reply;
            }
            // Each claim ends in "stance:<stance>", which the NLI case reads back to label claim
            // pairs.
            json answer{{"core_position", call.seat + " argues the " + p.stance + " case." + padding(p.padding_words)},
                        {"key_claims",
                         json::array({claim(call.seat + " holds that the proposal is sound overall, stance:" + p.stance,
                                            "https://example.org/" + call.seat + "/1"),
                                      claim(call.seat + " expects the benefits to outweigh the costs, stance:" + p.stance,
                                            "https://example.org/" + call.seat + "/2")})},
                        {"uncertainties", json::array({"How large the effect is"})},
                        {"questions_for_user", p.questions},
                        {"recommendation_draft", call.seat + " recommends the " + p.stance + " option."}};
            reply.text = answer.dump();
            return reply;
        }
        case CallKind::critique: {
            TurnScript t = seat.turn ? seat.turn(call.round) : TurnScript{};
            // Without a turn function, the turn uses TurnScript defaults but takes its stance from
            // the Phase 1 position.
            if (!seat.turn) t.stance = seat.position.stance;
            reply.delay = t.delay;
            if (t.failure != Failure::none && call.attempt <= t.failing_attempts) {
                reply.failure = t.failure;
                return reply;
            }
            const auto ids = cited_ids(call.user);
            json agreements = json::array();
            json disagreements = json::array();
            // A "pro" turn agrees with the first cited member's first claim (for example
            // "@a1.c01"), and any other stance adds one disagreement. A "pro" turn with no cited
            // members has neither.
            if (t.stance == "pro" && !ids.empty()) agreements.push_back("@" + ids.front() + ".c01");
            if (t.stance != "pro")
                disagreements.push_back(claim(call.seat + " disputes the others' reading, stance:" + t.stance,
                                              "https://example.org/" + call.seat + "/d"));
            const std::string round = std::to_string(call.round);
            json answer{{"point_of_agreement", agreements},
                        {"point_of_disagreement", disagreements},
                        {"requested_clarification", t.clarifications},
                        {"updated_position", call.seat + " keeps the " + t.stance + " view in round " + round + "." +
                                                 padding(t.padding_words)},
                        {"new_claims", json::array({claim(call.seat + " adds a round " + round +
                                                              " argument for its view, stance:" + t.stance,
                                                          "https://example.org/" + call.seat + "/r" + round)})},
                        {"suggest_mode_change", t.suggest_mode},
                        {"consensus_ready", t.consensus_ready}};
            reply.text = answer.dump();
            return reply;
        }
        case CallKind::synthesis: {
            reply.delay = seat.synthesis_delay;
            // Unlike the other kinds, a synthesis failure applies to every attempt.
            if (seat.synthesis_failure != Failure::none) {
                reply.failure = seat.synthesis_failure;
                return reply;
            }
            json answer{{"recommendation", "## Recommendation\n\nWritten by " + call.seat + "."},
                        {"confidence", 0.8},
                        {"evidence_chain", json::array({json{{"source", "https://example.org/synthesis"}, {"note", nullptr}}})},
                        {"dissent", json::array()},
                        {"open_questions", json::array()},
                        {"audit",
                         json{{"moderator_rules_followed", true},
                              {"skipped_models", json::array()},
                              {"role_reassignments", json::array()},
                              {"unresolved_claims", json::array()},
                              {"dialogue_mode_history", json::array()}}},
                        {"exit_reason", seat.synthesis_exit_reason}};
            reply.text = answer.dump();
            return reply;
        }
        case CallKind::moderator: {
            // Moderator calls never fail here; the verdict function gets the round parsed from
            // "ROUND n".
            reply.text = (moderator ? moderator(call.round) : verdict("proceed")).dump();
            reply.delay = moderator_delay;
            return reply;
        }
        case CallKind::nli: {
            const std::string a = between(call.user, "CLAIM A:\n", "\n\nCLAIM B:");
            const std::string b = between(call.user, "CLAIM B:\n", "\n\nClassify");
            const std::string sa = stance_of(a);
            const std::string sb = stance_of(b);
            // If both stances are present and equal the label is "entail", if they differ it is
            // "contradict", and if either is missing it is "neutral". For example, "stance:pro"
            // against "stance:con" gives "contradict".
            const char* label = sa.empty() || sb.empty() ? "neutral" : (sa == sb ? "entail" : "contradict");
            reply.text = json{{"label", label}, {"confidence", 0.9}, {"rationale", "scripted"}}.dump();
            return reply;
        }
        case CallKind::summary: {
            // Drops as many leading characters as the prefix has, without checking that they match
            // it.
            std::string body = call.user.substr(std::min(call.user.size(), std::string("Message to summarise:\n\n").size()));
            std::string words;
            int count = 0;
            // Keeps up to 8 words: runs of spaces and newlines collapse into one space, and
            // leading separators are skipped. The count rises at each separator, so the loop stops
            // after the eighth. For example, "a  b\nc" becomes "a b c".
            for (std::size_t i = 0; i < body.size() && count < 8; ++i) {
                const char c = body[i];
                if (c == '\n' || c == ' ') {
                    if (!words.empty() && words.back() != ' ') {
                        words += ' ';
                        ++count;
                    }
                } else {
                    words += c;
                }
            }
            while (!words.empty() && words.back() == ' ') words.pop_back();
            reply.text = call.seat + ": " + words;
            return reply;
        }
        case CallKind::digest:
            // The digest reports the length of the user message in bytes.
            reply.text = "Digest of the earlier rounds: the panel kept its positions (" +
                         std::to_string(call.user.size()) + " characters condensed).";
            return reply;
        case CallKind::unknown: break;
    }
    // A call of unknown kind is answered with a permanent failure.
    reply.failure = Failure::permanent;
    return reply;
}

}  // namespace qv::fakes

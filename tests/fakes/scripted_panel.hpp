// A scripted debate panel for tests: one object that answers every kind of model call a debate makes
// (Phase 1 position, critique turn, synthesis, moderator verdict, NLI label, short-tail summary,
// compression digest) with a valid answer of the right shape. It recognises the kind of call, the
// seat and the round from the prompt texts alone, so it can sit behind any transport: the vendor
// fakes' responder hook or an in-process stand-in for the model client.
//
// Per-seat scripts decide agreement or disagreement (a stance word every claim carries, which the NLI
// answers and the embedding stand-in pick up), consensus_ready, mode suggestions, questions for the
// user, failures (which attempts of which call fail, and how) and delays. Thread-safe: a vendor fake
// calls it from its own thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fakes {

using scripted_json = nlohmann::ordered_json;

enum class CallKind { phase1, critique, synthesis, moderator, nli, summary, digest, unknown };

// "phase1", "critique", "synthesis", "moderator", "nli", "summary", "digest", "unknown".
std::string_view to_string(CallKind kind);

// How a scripted call fails.
enum class Failure {
    none,
    reject_key,  // the vendor refuses the key (never retried)
    permanent,   // the request is refused (bad parameter): a permanent error
    truncated,   // the answer is cut at the output cap: a permanent error
    transient,   // an overloaded vendor: worth another try
    bad_json,    // an answer that is not the requested JSON
    hang,        // no answer at all
};

// One call as the panel saw it.
struct ScriptedCall {
    CallKind kind = CallKind::unknown;
    std::string seat;  // the panel seat (Phase 1, critique, synthesis, summary); "" otherwise
    int round = 0;     // the critique or moderator round; 0 otherwise
    int attempt = 1;   // 1 for the first call of this (kind, seat, round), then 2, 3, ...
    std::string system;
    std::string user;
};

// What the panel answers: a failure, or the answer text, after `delay`.
struct ScriptedReply {
    Failure failure = Failure::none;
    std::string text;
    std::chrono::milliseconds delay{0};
};

struct PositionScript {
    std::string stance = "pro";           // every claim carries "stance:<stance>"
    std::vector<std::string> questions;   // questions_for_user
    Failure failure = Failure::none;
    int failing_attempts = 1000000;       // how many attempts fail when `failure` is set
    std::chrono::milliseconds delay{0};
    std::size_t padding_words = 0;        // extra words in the core position (long texts)
};

struct TurnScript {
    std::string stance = "pro";
    bool consensus_ready = false;
    std::string suggest_mode = "none";
    std::vector<std::string> clarifications;  // requested_clarification
    Failure failure = Failure::none;
    int failing_attempts = 1000000;
    std::chrono::milliseconds delay{0};
    std::size_t padding_words = 0;
};

struct SeatScript {
    PositionScript position;
    // The seat's turn in a round; unset: TurnScript{} with the position's stance.
    std::function<TurnScript(int round)> turn;
    Failure synthesis_failure = Failure::none;
    std::chrono::milliseconds synthesis_delay{0};
    std::string synthesis_exit_reason = "consensus";  // what the synthesis answer claims
};

class ScriptedPanel {
public:
    ScriptedPanel() = default;
    ScriptedPanel(const ScriptedPanel&) = delete;
    ScriptedPanel& operator=(const ScriptedPanel&) = delete;

    void set_seat(const std::string& name, SeatScript script);
    // The moderator's verdict object for a round, answered after `delay`; unset: "proceed" at once.
    void set_moderator(std::function<scripted_json(int round)> verdicts,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Called with every call before it is answered (on the caller's thread).
    void on_call(std::function<void(const ScriptedCall&)> hook);

    // Recognises and answers one call.
    ScriptedReply respond(const std::string& system, const std::string& user);

    // Every call so far, in order.
    std::vector<ScriptedCall> calls() const;
    std::vector<ScriptedCall> calls(CallKind kind) const;
    // The seats of the critique calls (first attempts only), in order.
    std::vector<std::string> speaking_order() const;

    // Recognition, exposed for tests of the panel itself.
    static CallKind kind_of(const std::string& system, const std::string& user);

    // A verdict object for set_moderator.
    static scripted_json verdict(std::string_view keyword, scripted_json extra = scripted_json::object());

private:
    ScriptedReply answer(const ScriptedCall& call);
    SeatScript seat_script(const std::string& seat) const;

    mutable std::mutex mutex_;
    std::map<std::string, SeatScript> seats_;
    std::function<scripted_json(int)> moderator_;
    std::chrono::milliseconds moderator_delay_{0};
    std::function<void(const ScriptedCall&)> hook_;
    std::map<std::string, int> attempts_;
    std::vector<ScriptedCall> calls_;
};

}  // namespace qv::fakes

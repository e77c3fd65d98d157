// The moderator: a model that watches the critique rounds without taking part and gives one verdict
// per completed round. It fails safe: whatever goes wrong, the verdict is a degraded "proceed".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/identity/message.hpp"
#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/json.hpp"

namespace qv {

// The moderator could not produce a verdict (unsupported provider, no key, failed call, malformed
// answer). evaluate_round() turns it into a degraded "proceed".
QV_DEFINE_ERROR(ModeratorError, Error);

// The six verdict keywords, in vocabulary order.
inline constexpr std::string_view VERDICT_PROCEED = "proceed";
inline constexpr std::string_view VERDICT_STALL_WARNING = "stall_warning";
inline constexpr std::string_view VERDICT_STALL_EXIT = "stall_exit";
inline constexpr std::string_view VERDICT_MODE_CONFIRM = "mode_confirm";
inline constexpr std::string_view VERDICT_CLARIFICATION_PAUSE = "clarification_pause";
inline constexpr std::string_view VERDICT_CLOSE_POINT = "close_point";

struct ModeratorVerdict {
    std::string verdict;
    std::string rationale;
    std::optional<std::string> suggested_mode;
    std::optional<std::vector<std::string>> clarification_questions;
    std::optional<std::string> closed_point;
    bool degraded = false;
    std::optional<std::string> degraded_reason;

    // The seven keys in declaration order, absent values as null.
    json as_dict() const;

    bool operator==(const ModeratorVerdict&) const = default;
};

// One Anthropic Messages request of the moderator. The system text is meant to be sent as a
// cache-aware block; `temperature` is left out for models that reject one; `gate_label` names the
// call for the outbound privacy gate.
struct ModeratorRequest {
    std::string api_key;
    std::string model;
    std::string system;
    std::string user;
    int max_tokens = 0;
    double temperature = 0.0;
    std::string gate_label;
};

// Sends the request and returns the text of each text block of the answer, in order. A vendor failure
// throws an error derived from qv::Error (reported as "Anthropic moderator call failed: ..."); any
// other exception is an unexpected failure; a cancellation passes through.
using ModeratorCall = std::function<awaitable<std::vector<std::string>>(ModeratorRequest request)>;

// The stored key of a secret slot ("anthropic"), or none.
using ModeratorKeyLookup = std::function<std::optional<std::string>(std::string_view slot)>;

// The system text of the verdict call for this round's context.
std::string moderator_system_prompt(std::string_view role, int round_num, const std::vector<double>& score_history,
                                    std::string_view current_mode, int consecutive_stall_warnings,
                                    const std::optional<std::string>& language);

// The user text: each round message as "[name] " plus its first 500 characters.
std::string moderator_user_prompt(int round_num, const std::vector<Message>& round_messages);

// Reads the model's answer into a (not degraded) verdict. Throws ModeratorError
// "Moderator returned malformed verdict: <why>".
ModeratorVerdict parse_moderator_verdict(std::string_view answer);

class Moderator {
public:
    Moderator(ModeratorConfig config, std::optional<std::string> language, ModeratorCall call,
              ModeratorKeyLookup key_lookup);

    // The verdict on the just-completed round. Never throws, except that a cancellation of the calling
    // task passes through: a disabled moderator answers "proceed" ("Moderator disabled in config."),
    // every failure a degraded "proceed" naming it.
    awaitable<ModeratorVerdict> evaluate_round(int round_num, std::vector<Message> round_messages,
                                               std::vector<double> score_history, int consecutive_stall_warnings,
                                               std::string current_mode) const;

private:
    awaitable<ModeratorVerdict> call_model(int round_num, const std::vector<Message>& round_messages,
                                           const std::vector<double>& score_history, int consecutive_stall_warnings,
                                           const std::string& current_mode) const;

    ModeratorConfig config_;
    std::optional<std::string> language_;
    ModeratorCall call_;
    ModeratorKeyLookup key_lookup_;
};

}  // namespace qv

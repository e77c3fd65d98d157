// Push messages to the user's phone through Pushover: a run's end, a clarification pause, a retried
// turn and a member skipped for a round. Each message carries a deep link into the session's phone
// view. Notifications are cosmetic: without both credentials nothing is sent, and no failure ever
// reaches the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/asio.hpp"

namespace qv::notifications {

// Pushover's own limits, counted in code points; longer fields are cut before sending.
inline constexpr std::size_t TITLE_MAX_CHARS = 250;
inline constexpr std::size_t MESSAGE_MAX_CHARS = 1024;
// At most this many clarification questions are listed.
inline constexpr std::size_t MAX_LISTED_QUESTIONS = 5;

// One message before it is sent: the fields the Pushover form carries besides the credentials.
struct PushoverMessage {
    std::string title;
    std::string message;
    std::string url;
    std::string url_title;
    int priority = 0;
    std::optional<int> retry;   // seconds; only with priority 1
    std::optional<int> expire;  // seconds; only with priority 1
};

// " (85%)" for 0.857: the whole percent below c × 100 (a tiny allowance keeps 0.29 at 29, which a
// binary truncation would print as 28); "" without a confidence or for 0.
std::string confidence_suffix(std::optional<double> confidence);

// The first line of a recommendation worth showing: "##" removed, the first line that is not blank
// and does not begin with "#", trimmed and cut to 180 code points ("" when there is none).
std::string recommendation_abstract(std::string_view preview);

// The messages of the four kinds, cut to Pushover's limits, with the session's deep link. With an
// error the session-ended message is the failure one, whatever else is given.
PushoverMessage session_ended_message(std::string_view session_id, std::string_view title,
                                      std::string_view exit_reason, std::optional<double> confidence,
                                      const std::optional<std::string>& preview,
                                      const std::optional<std::string>& error);
PushoverMessage turn_retry_message(std::string_view session_id, std::string_view title, std::string_view member,
                                   int attempt, int total_attempts, int delay_seconds, std::string_view error);
PushoverMessage permanent_skip_message(std::string_view session_id, std::string_view title,
                                       std::string_view member, std::string_view error);
PushoverMessage clarification_pause_message(std::string_view session_id, std::string_view title,
                                            const std::vector<std::string>& questions);

// Sends the kind's message when both credentials (pushover_token, pushover_user) are stored; they
// are read for every message. Never throws: a failure is a warning in the log, which never names a
// credential.
awaitable<void> notify_session_ended(std::string session_id, std::string title, std::string exit_reason,
                                     std::optional<double> confidence, std::optional<std::string> preview,
                                     std::optional<std::string> error);
awaitable<void> notify_turn_retry(std::string session_id, std::string title, std::string member, int attempt,
                                  int total_attempts, int delay_seconds, std::string error);
awaitable<void> notify_turn_permanent_skip(std::string session_id, std::string title, std::string member,
                                           std::string error);
awaitable<void> notify_clarification_pause(std::string session_id, std::string title,
                                           std::vector<std::string> questions);

// The bound on one send: 10 s unless a test has set a shorter one (nullopt restores it).
std::chrono::milliseconds send_timeout();
void set_send_timeout(std::optional<std::chrono::milliseconds> timeout);

}  // namespace qv::notifications

// Pushover messages: texts of the four kinds, one form POST per message, failures logged.
#include "backend/notifications/pushover.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <exception>

#include "backend/net/cancellation.hpp"
#include "backend/net/http_client.hpp"
#include "backend/runtime/links.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv::notifications {

namespace {

using namespace std::chrono_literals;

const LogChannel& log() {
    static const LogChannel channel("notifications.pushover");
    return channel;
}

constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = 10s;
std::atomic<std::int64_t> timeout_override_ms{0};

constexpr std::string_view OPEN_SESSION = "Open session";
constexpr std::size_t ABSTRACT_CHARS = 180;
constexpr std::size_t FAILURE_ERROR_CHARS = 200;
constexpr std::size_t RETRY_ERROR_CHARS = 180;
constexpr std::size_t SKIP_ERROR_CHARS = 220;
constexpr std::size_t LOGGED_BODY_CHARS = 200;

std::string cut(std::string_view text, std::size_t chars) { return std::string(text::utf8_prefix(text, chars)); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// application/x-www-form-urlencoded: unreserved bytes kept, blanks as '+', the rest %XX.
std::string form_escape(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string form_body(const std::vector<std::pair<std::string_view, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += form_escape(name);
        body += '=';
        body += form_escape(value);
    }
    return body;
}

PushoverMessage message_of(std::string_view session_id, std::string title, std::string message,
                           std::string_view url_title, int priority) {
    PushoverMessage out;
    out.title = cut(title, TITLE_MAX_CHARS);
    out.message = cut(message, MESSAGE_MAX_CHARS);
    out.url = runtime::session_deep_link(session_id);
    out.url_title = std::string(url_title);
    out.priority = priority;
    return out;
}

// How one kind names itself in the log.
struct KindLog {
    std::string_view returned;  // "Pushover returned", "Pushover turn-retry returned", ...
    std::string_view failed;    // "Pushover notification failed", ...
    std::string_view sent;      // info line on success, with the session id; "" logs at debug level
};

constexpr KindLog SESSION_ENDED_LOG{"Pushover returned", "Pushover notification failed",
                                    "Pushover notification sent for session {}"};
constexpr KindLog TURN_RETRY_LOG{"Pushover turn-retry returned", "Pushover turn-retry notification failed", ""};
constexpr KindLog SKIP_LOG{"Pushover permanent-skip returned", "Pushover permanent-skip notification failed", ""};
constexpr KindLog PAUSE_LOG{"Pushover clarification-pause returned", "Pushover clarification-pause notification failed",
                            "Pushover clarification-pause notification sent for session {}"};

// Sends one message when both credentials are stored. Texts that reach the log are scrubbed of
// both credentials, since a service may quote what it was sent.
awaitable<void> send(std::string session_id, PushoverMessage message, KindLog names) {
    std::optional<std::string> token;
    std::optional<std::string> user;
    // Awaitables are made outside the try blocks: GCC 12 destroys the argument temporaries of a call
    // awaited inside one twice.
    auto token_read = get_key_async("pushover_token");
    auto user_read = get_key_async("pushover_user");
    try {
        token = co_await std::move(token_read);
        user = co_await std::move(user_read);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log().warning("{}: credentials unreadable ({})", names.failed, e.what());
        co_return;
    }
    if (!token || token->empty() || !user || user->empty()) co_return;
    auto scrub = [&](std::string text) {
        return replace_all(replace_all(std::move(text), *token, "<pushover_token>"), *user, "<pushover_user>");
    };

    std::vector<std::pair<std::string_view, std::string>> fields{
        {"token", *token},           {"user", *user},
        {"title", message.title},    {"message", message.message},
        {"url", message.url},        {"url_title", message.url_title},
        {"priority", std::to_string(message.priority)}};
    if (message.retry) fields.emplace_back("retry", std::to_string(*message.retry));
    if (message.expire) fields.emplace_back("expire", std::to_string(*message.expire));

    HttpCall call;
    call.method = "POST";
    call.url = service_base_url(Service::pushover) + "/1/messages.json";
    call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    call.body = form_body(fields);
    call.connect_timeout = send_timeout();
    call.total_timeout = send_timeout();
    call.max_body_bytes = 64 * 1024;
    auto fetch = http_fetch(std::move(call));
    try {
        const HttpReply reply = co_await std::move(fetch);
        if (reply.status == 200) {
            if (names.sent.empty()) log().debug("Pushover notification sent for session {}", session_id);
            else log().info(fmt::runtime(names.sent), session_id);
        } else {
            log().warning("{} {}: {}", names.returned, reply.status, scrub(cut(reply.body, LOGGED_BODY_CHARS)));
        }
    } catch (const std::exception& e) {
        // The caller's stop is not a notification failure: it ends the caller.
        if (is_cancellation(e)) throw;
        log().warning("{}: {}", names.failed, scrub(e.what()));
    }
}

}  // namespace

std::string confidence_suffix(std::optional<double> confidence) {
    if (!confidence || *confidence == 0.0 || !std::isfinite(*confidence)) return {};
    return fmt::format(" ({}%)", static_cast<long long>(std::floor(*confidence * 100.0 + 1e-9)));
}

std::string recommendation_abstract(std::string_view preview) {
    const std::string cleaned = replace_all(std::string(preview), "##", "");
    std::string_view rest = text::trim(cleaned);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::string_view trimmed = text::trim(line);
        if (trimmed.empty() || line.starts_with('#')) continue;
        return cut(trimmed, ABSTRACT_CHARS);
    }
    return {};
}

PushoverMessage session_ended_message(std::string_view session_id, std::string_view title,
                                      std::string_view exit_reason, std::optional<double> confidence,
                                      const std::optional<std::string>& preview,
                                      const std::optional<std::string>& error) {
    if (error)
        return message_of(session_id, fmt::format("\u274C {}", title),
                          fmt::format("Session failed: {}", cut(*error, FAILURE_ERROR_CHARS)), OPEN_SESSION, 0);
    const std::string abstract =
        preview ? recommendation_abstract(*preview) : fmt::format("Exit: {}", exit_reason);
    return message_of(session_id, fmt::format("\u2705 {}", title), abstract + confidence_suffix(confidence),
                      OPEN_SESSION, 0);
}

PushoverMessage turn_retry_message(std::string_view session_id, std::string_view title, std::string_view member,
                                   int attempt, int total_attempts, int delay_seconds, std::string_view error) {
    const int minutes = std::max(1, delay_seconds / 60);
    return message_of(session_id, fmt::format("\u26A0\uFE0F {}", title),
                      fmt::format("Retrying {} (attempt {}/{}) in {} min. Reason: {}", member, attempt,
                                  total_attempts, minutes, cut(error, RETRY_ERROR_CHARS)),
                      OPEN_SESSION, -1);
}

PushoverMessage permanent_skip_message(std::string_view session_id, std::string_view title,
                                       std::string_view member, std::string_view error) {
    return message_of(session_id, fmt::format("\u23ED {}", title),
                      fmt::format("{} skipped this round — {}. Will rejoin next round if the condition clears.",
                                  member, cut(error, SKIP_ERROR_CHARS)),
                      OPEN_SESSION, -1);
}

PushoverMessage clarification_pause_message(std::string_view session_id, std::string_view title,
                                            const std::vector<std::string>& questions) {
    std::string body = "Panel paused — clarification needed:\n";
    for (std::size_t i = 0; i < questions.size() && i < MAX_LISTED_QUESTIONS; ++i)
        body += fmt::format("\n{}. {}", i + 1, questions[i]);
    PushoverMessage out =
        message_of(session_id, fmt::format("\u23F8\uFE0F {}", title), std::move(body), "Answer & resume", 1);
    // Pushover takes both with any priority; it repeats only emergency messages (priority 2).
    out.retry = 60;
    out.expire = 3600;
    return out;
}

awaitable<void> notify_session_ended(std::string session_id, std::string title, std::string exit_reason,
                                     std::optional<double> confidence, std::optional<std::string> preview,
                                     std::optional<std::string> error) {
    PushoverMessage message = session_ended_message(session_id, title, exit_reason, confidence, preview, error);
    co_await send(std::move(session_id), std::move(message), SESSION_ENDED_LOG);
}

awaitable<void> notify_turn_retry(std::string session_id, std::string title, std::string member, int attempt,
                                  int total_attempts, int delay_seconds, std::string error) {
    PushoverMessage message =
        turn_retry_message(session_id, title, member, attempt, total_attempts, delay_seconds, error);
    co_await send(std::move(session_id), std::move(message), TURN_RETRY_LOG);
}

awaitable<void> notify_turn_permanent_skip(std::string session_id, std::string title, std::string member,
                                           std::string error) {
    PushoverMessage message = permanent_skip_message(session_id, title, member, error);
    co_await send(std::move(session_id), std::move(message), SKIP_LOG);
}

awaitable<void> notify_clarification_pause(std::string session_id, std::string title,
                                           std::vector<std::string> questions) {
    PushoverMessage message = clarification_pause_message(session_id, title, questions);
    co_await send(std::move(session_id), std::move(message), PAUSE_LOG);
}

std::chrono::milliseconds send_timeout() {
    const std::int64_t override_ms = timeout_override_ms.load();
    return override_ms > 0 ? std::chrono::milliseconds(override_ms) : DEFAULT_TIMEOUT;
}

void set_send_timeout(std::optional<std::chrono::milliseconds> timeout) {
    timeout_override_ms.store(timeout ? timeout->count() : 0);
}

}  // namespace qv::notifications

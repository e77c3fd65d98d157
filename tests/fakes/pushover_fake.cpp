// The Pushover messages fake: the service's form checks and its answers.
#include "tests/fakes/pushover_fake.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include "backend/util/text.hpp"

namespace qv::fakes {

namespace {

using json = nlohmann::ordered_json;

// The counter is a function-level static shared by every fake instance, giving "msg-1", "msg-2"
// and so on across the whole test process; the atomic increment keeps the ids distinct across
// server threads.
std::string request_id() {
    static std::atomic<int> counter{0};
    return "msg-" + std::to_string(++counter);
}

// Whether `text` is well-formed UTF-8 (no stray continuation bytes, no cut sequences).
bool valid_utf8(const std::string& text) {
    // The lead byte decides how many continuation bytes follow (0 to 3), and any other lead byte
    // fails. For example, "é" is C3 A9: C3 needs one more byte, and A9 has the 10xxxxxx form.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t extra = c < 0x80             ? 0
                                  : (c & 0xE0) == 0xC0 ? 1
                                  : (c & 0xF0) == 0xE0 ? 2
                                  : (c & 0xF8) == 0xF0 ? 3
                                                       : std::string::npos;
        // This also fails a sequence cut off by the end of the string, such as a lone trailing C3.
        if (extra == std::string::npos || i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// The service's limits per field, in code points.
constexpr std::pair<const char*, std::size_t> LIMITS[] = {
    {"title", 250}, {"message", 1024}, {"url", 512}, {"url_title", 100}};

// Every refusal is a 400 with status 0, the error list and a fresh request id.
FakeReply refused(const std::vector<std::string>& errors) {
    return FakeReply::json(400, json{{"errors", errors}, {"status", 0}, {"request", request_id()}}.dump());
}

}  // namespace

PushoverMessagesFake::PushoverMessagesFake() {
    // Only POST /1/messages.json is routed to answer.
    server_.handle("POST", "/1/messages.json", [this](const FakeRequest& r) { return answer(r); });
}

// Until this is called, any non-empty token and user pass the checks.
void PushoverMessagesFake::expect_credentials(std::string token, std::string user) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
    user_ = std::move(user);
}

void PushoverMessagesFake::push(FakeReply reply) {
    std::lock_guard lock(mutex_);
    // Queued replies are used first in, first out, one per request that passes every check;
    // refused requests leave the queue untouched.
    queue_.push_back(std::move(reply));
}

std::vector<PushoverMessagesFake::Form> PushoverMessagesFake::forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
}

PushoverMessagesFake::Form PushoverMessagesFake::decode_form(const std::string& body) {
    Form form;
    std::size_t start = 0;
    // Using <= lets the last piece be read even when the body does not end in '&'. The loop ends
    // once start passes the size: for an empty body, one empty piece is skipped and start becomes
    // 1.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        // Empty pieces, as in "a=1&&b=2", are skipped.
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const std::string name = pair.substr(0, eq);
            // The name is the text before '=', or the whole piece if there is none. When
            // query_param yields nothing the pair is dropped, and a repeated name keeps its last
            // value.
            if (auto value = query_param(pair, name)) form[percent_decode(name)] = *value;
        }
        start = end + 1;
    }
    return form;
}

std::size_t PushoverMessagesFake::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

FakeReply PushoverMessagesFake::answer(const FakeRequest& request) {
    const Form form = decode_form(request.body);
    std::lock_guard lock(mutex_);
    // The form is stored before any check, so refused requests appear in forms() too.
    forms_.push_back(form);
    auto field = [&](const char* name) {
        const auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    if (request.headers.get("Content-Type").find("application/x-www-form-urlencoded") == std::string::npos)
        return refused({"request must be form-encoded"});
    // Token, user and message are checked in that order, and the first failure is returned as a
    // single error.
    if (field("token").empty() || (token_ && field("token") != *token_)) return refused({"application token is invalid"});
    if (field("user").empty() || (user_ && field("user") != *user_)) return refused({"user identifier is not a valid user, group, or subscribed user key"});
    if (field("message").empty()) return refused({"message cannot be blank"});
    std::vector<std::string> errors;
    // Unlike the checks above, every field over its limit or not valid UTF-8 adds its own error to
    // one refusal. A missing field counts as "", which passes. For example, a 251-code-point title
    // gives "title is too long, limited to 250 characters".
    for (const auto& [name, limit] : LIMITS) {
        const std::string value = field(name);
        if (!valid_utf8(value)) errors.push_back(std::string(name) + " is not valid UTF-8");
        else if (text::utf8_length(value) > limit)
            errors.push_back(std::string(name) + " is too long, limited to " + std::to_string(limit) + " characters");
    }
    if (!errors.empty()) return refused(errors);
    // The count goes up even when the queued reply is an error status.
    ++accepted_;
    if (!queue_.empty()) {
        FakeReply reply = std::move(queue_.front());
        queue_.pop_front();
        return reply;
    }
    return FakeReply::json(200, json{{"status", 1}, {"request", request_id()}}.dump());
}

}  // namespace qv::fakes

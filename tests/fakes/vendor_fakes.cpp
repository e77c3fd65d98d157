// The four vendor fakes: the shared queue/responder/recording frame, each vendor's reading of a
// request, the checks its published API makes, and its answer and error formats.
#include "backend/util/text.hpp"
#include "tests/fakes/vendor_fakes.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <stdexcept>

namespace qv::fakes {

namespace {

using json = vendor_json;

// One counter serves every prefix, so ids are unique across the process rather than per prefix:
// "msg_fake1" may be followed by "req_fake2".
std::string next_id(const char* prefix) {
    static std::atomic<int> counter{0};
    return std::string(prefix) + std::to_string(++counter);
}

// Rough token counts for the usage fields.
int tokens_of(const std::string& text) { return static_cast<int>(text.size() / 4 + 1); }

// The text of a content value: a string, or the "text" of its text parts joined.
std::string content_text(const json& content) {
    // A string content is returned whole; in an array only parts with a string "text" count, so
    // image or tool blocks add nothing; any other type gives "".
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array()) {
        for (const auto& part : content) {
            // Text parts are joined with no separator, e.g. [{"text":"a"},{"text":"b"}] gives
            // "ab".
            if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
        }
    }
    return out;
}

// The first key of `object` outside `allowed`, or "".
std::string unknown_key(const json& object, const std::set<std::string>& allowed) {
    // Keys are visited in the object's iteration order and the first one outside `allowed` is
    // returned, so each error names only one key.
    for (const auto& [key, value] : object.items()) {
        if (!allowed.count(key)) return key;
    }
    return {};
}

// Signed and unsigned integers both count; a float such as 1.0 does not, so max_tokens 1.0 is
// refused.
bool is_integer(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Why a temperature is refused under [0, high], or "".
std::string temperature_problem(const json& body, double high) {
    // A missing temperature always passes; each vendor passes its own upper bound (1.0 Anthropic,
    // 2.0 OpenAI and Gemini, 1.5 Mistral).
    if (!body.contains("temperature")) return {};
    const json& t = body["temperature"];
    if (!t.is_number()) return "temperature: Input should be a valid number";
    const double value = t.get<double>();
    if (value < 0.0) return "temperature: Input should be greater than or equal to 0";
    // Both bounds are inclusive: with high 2.0, 2.0 passes and 2.1 is refused; the bound is
    // printed through a JSON dump.
    if (value > high) return "temperature: Input should be less than or equal to " + json(high).dump();
    return {};
}

bool starts_with_any(const std::string& text, std::initializer_list<const char*> prefixes) {
    // Prefix tests are case-sensitive, so callers lower the model name first.
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return text.rfind(p, 0) == 0; });
}

}  // namespace

// ---- VendorScript -----------------------------------------------------------------------------------

VendorScript VendorScript::answer(std::string text) {
    // The kind is left as the member's default; the other factories start from this one and then
    // overwrite kind.
    VendorScript s;
    s.text = std::move(text);
    return s;
}

// The value is serialised, so the model's answer reaches the code under test as JSON text that it
// must parse itself.
VendorScript VendorScript::answer_json(const json& value) { return answer(value.dump()); }

// The partial text is kept; the renderers turn truncated into a length or max-tokens stop reason.
VendorScript VendorScript::truncated(std::string partial_text) {
    VendorScript s = answer(std::move(partial_text));
    s.kind = Kind::truncated;
    return s;
}

// text may be empty; the renderers then leave out the text part (Anthropic, Gemini) or send null
// content (chat completions).
VendorScript VendorScript::tool_calls(std::vector<FakeToolCall> calls, std::string text) {
    VendorScript s = answer(std::move(text));
    s.kind = Kind::tool_calls;
    s.calls = std::move(calls);
    return s;
}

namespace {
// Only the kind is set; text, calls and status keep their defaults.
VendorScript of_kind(VendorScript::Kind kind) {
    VendorScript s;
    s.kind = kind;
    return s;
}
}  // namespace

VendorScript VendorScript::no_choices() { return of_kind(Kind::no_choices); }
VendorScript VendorScript::null_content() { return of_kind(Kind::null_content); }
VendorScript VendorScript::reject_key() { return of_kind(Kind::reject_key); }
VendorScript VendorScript::permission_denied() { return of_kind(Kind::permission_denied); }
VendorScript VendorScript::no_credit() { return of_kind(Kind::no_credit); }
VendorScript VendorScript::server_error() { return of_kind(Kind::server_error); }
VendorScript VendorScript::hang() { return of_kind(Kind::hang); }

// status, error_type and message pass unchanged into each vendor's error body, so a test can
// produce any error code in the vendor's format.
VendorScript VendorScript::error(int status, std::string error_type, std::string message) {
    VendorScript s = of_kind(Kind::error);
    s.status = status;
    s.error_type = std::move(error_type);
    s.message = std::move(message);
    return s;
}

// Raw scripts bypass render: the status and body go out as given, with no vendor wrapping.
VendorScript VendorScript::raw(int status, std::string body) {
    VendorScript s = of_kind(Kind::raw);
    s.status = status;
    s.body = std::move(body);
    return s;
}

// ---- VendorFake ------------------------------------------------------------------------------------

void VendorFake::serve(std::string path, PathMatch match) {
    // Chat routes are POST only, with the vendor's match mode: exact for the chat APIs, prefix for
    // Gemini, whose model sits in the path.
    server_.handle("POST", std::move(path), [this](const FakeRequest& r) { return answer(r); }, match);
}

void VendorFake::serve_models_list(std::string path) {
    // The GET listing route is answered apart from chat requests, with its own queue and request
    // log.
    server_.handle("GET", std::move(path), [this](const FakeRequest& r) { return answer_models_list(r); });
}

void VendorFake::push_models_list(VendorScript script) {
    std::lock_guard lock(mutex_);
    models_list_queue_.push_back(std::move(script));
}

// Listing requests are logged apart from requests(), so request_count counts only chat calls.
std::vector<VendorRequest> VendorFake::models_list_requests() const {
    std::lock_guard lock(mutex_);
    return models_list_requests_;
}

FakeReply VendorFake::answer_models_list(const FakeRequest& raw) {
    const VendorRequest request = read(raw);
    std::optional<std::string> expected;
    std::optional<VendorScript> script;
    {
        // The request is logged and a script is taken from the queue in one locked step, before
        // the key check, so a refused listing request still uses up one queued script.
        std::lock_guard lock(mutex_);
        models_list_requests_.push_back(request);
        expected = expected_key_;
        if (!models_list_queue_.empty()) {
            script = std::move(models_list_queue_.front());
            models_list_queue_.pop_front();
        }
    }
    // refuse is not called here, so only the key matters; an empty key is always rejected with the
    // vendor's reject-key body.
    if (request.key.empty() || (expected && request.key != *expected)) return render(VendorScript::reject_key(), request);
    if (!script) return json_reply(200, models_list_body());
    // An answer script gives the standard listing whatever its text; hang and raw behave as in
    // chat; every other kind goes through the vendor's render.
    FakeReply reply = script->kind == VendorScript::Kind::answer ? json_reply(200, models_list_body())
                      : script->kind == VendorScript::Kind::hang ? FakeReply::hang()
                      : script->kind == VendorScript::Kind::raw ? FakeReply::json(script->status, script->body)
                                                                : render(*script, request);
    // Delay and rendezvous are copied after the reply is built, so they apply to every kind, hang
    // included.
    reply.delay = script->delay;
    reply.rendezvous = script->rendezvous;
    return reply;
}

void VendorFake::push(VendorScript script) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(script));
}

// The responder is consulted only when the queue is empty, and may return a different script for
// each request.
void VendorFake::set_responder(VendorResponder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

// The default is used when neither the queue nor a responder gives a script.
void VendorFake::set_default(VendorScript script) {
    std::lock_guard lock(mutex_);
    default_ = std::move(script);
}

void VendorFake::expect_key(std::string key) {
    std::lock_guard lock(mutex_);
    expected_key_ = std::move(key);
}

std::vector<VendorRequest> VendorFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t VendorFake::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

VendorRequest VendorFake::last_request() const {
    std::lock_guard lock(mutex_);
    // Asking before any chat request arrived throws rather than returning an empty request.
    if (requests_.empty()) throw std::out_of_range("the fake has received no request");
    return requests_.back();
}

VendorRequest VendorFake::read_common(const FakeRequest& request) {
    VendorRequest v;
    v.path = request.path;
    v.query = request.query;
    v.headers = request.headers;
    v.body_text = request.body;
    // The parse does not throw: invalid JSON becomes a discarded value, which every vendor's read
    // and refuse detect through is_object.
    v.body = json::parse(request.body, nullptr, false);
    return v;
}

FakeReply VendorFake::json_reply(int status, const json& body) { return FakeReply::json(status, body.dump()); }

FakeReply VendorFake::answer(const FakeRequest& raw) {
    // read is the vendor's parser; it fills key, model, system, user and tool_results from the raw
    // request.
    const VendorRequest request = read(raw);
    std::optional<std::string> expected;
    {
        std::lock_guard lock(mutex_);
        // Every request is logged before any check, so refused requests also show up in
        // requests().
        requests_.push_back(request);
        expected = expected_key_;
    }
    // The vendor's own checks run first, so a malformed request with a wrong key gets the
    // validation error, and a missing key is answered in the vendor's own format.
    if (auto refusal = refuse(request)) return *refusal;
    // The expected key is compared only after refuse passed; with no expected key, any key refuse
    // accepted goes through.
    if (expected && request.key != *expected) return render(VendorScript::reject_key(), request);

    std::optional<VendorScript> script;
    VendorResponder responder;
    VendorScript fallback;
    {
        // The queue is popped only after both checks, so refused requests leave scripts in place;
        // responder and default are copied under the lock and used outside it.
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            script = std::move(queue_.front());
            queue_.pop_front();
        }
        responder = responder_;
        fallback = default_;
    }
    // The responder runs without the mutex held, so it can call push or set_default without
    // blocking on it.
    if (!script && responder) script = responder(request);
    // Precedence is the queued script, then the responder's script, then the default.
    const VendorScript& chosen = script ? *script : fallback;
    FakeReply reply = chosen.kind == VendorScript::Kind::hang  ? FakeReply::hang()
                      : chosen.kind == VendorScript::Kind::raw ? FakeReply::json(chosen.status, chosen.body)
                                                               : render(chosen, request);
    reply.delay = chosen.delay;
    reply.rendezvous = chosen.rendezvous;
    return reply;
}

// ---- Anthropic --------------------------------------------------------------------------------------

namespace {

// Every error body carries a fresh request_id from the shared counter.
FakeReply anthropic_error(int status, const std::string& type, const std::string& message) {
    json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}, {"request_id", next_id("req_fake")}};
    return FakeReply::json(status, body.dump());
}

// Validation failures share status 400 and the type invalid_request_error.
FakeReply anthropic_invalid(const std::string& message) { return anthropic_error(400, "invalid_request_error", message); }

// `where` is the dotted path, e.g. "messages.2.content.0", and is prefixed to the field named in
// the message.
std::string anthropic_block_problem(const json& block, const std::string& where) {
    if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) {
        return where + ".type: Field required";
    }
    const std::string type = block["type"].get<std::string>();
    static const std::set<std::string> known{"text", "image", "document", "tool_use", "tool_result", "thinking",
                                             "redacted_thinking"};
    if (!known.count(type)) return where + ".type: Input tag '" + type + "' does not match any of the expected tags";
    // Only text blocks have their field checked here; tool blocks are checked in
    // anthropic_tool_problem.
    if (type == "text" && (!block.contains("text") || !block["text"].is_string())) return where + ".text: Field required";
    if (block.contains("cache_control")) {
        const json& cc = block["cache_control"];
        // cache_control must be an object whose type is "ephemeral"; any other shape, a missing
        // type included, is refused.
        if (!cc.is_object() || cc.value("type", "") != "ephemeral") {
            return where + ".cache_control.type: Input should be 'ephemeral'";
        }
    }
    return {};
}

// The ids of the `tool_use` blocks of a message.
std::vector<std::string> tool_use_ids(const json& m) {
    // A tool_use without an id adds "", so it can only be matched by a tool_result whose
    // tool_use_id is also "".
    std::vector<std::string> ids;
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) return ids;
    for (const auto& block : m["content"]) {
        if (block.is_object() && block.value("type", "") == "tool_use") ids.push_back(block.value("id", ""));
    }
    return ids;
}

// Why the API refuses the pairing of tool calls and results: every `tool_use` of an assistant turn
// needs its `tool_result` in the very next message, and every `tool_result` its `tool_use` in the
// one before. Also checks the fields of both block kinds.
std::string anthropic_tool_problem(const json& messages) {
    // It is called only after refuse checked that every message is an object holding string or
    // list content, which is why m["content"] is read without a contains check.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const json& m = messages[i];
        if (!m["content"].is_array()) continue;
        for (std::size_t k = 0; k < m["content"].size(); ++k) {
            const json& block = m["content"][k];
            const std::string where = "messages." + std::to_string(i) + ".content." + std::to_string(k);
            const std::string type = block.value("type", "");
            if (type == "tool_use" && (!block.contains("id") || !block["id"].is_string() || !block.contains("name") ||
                                       !block["name"].is_string() || !block.contains("input") || !block["input"].is_object())) {
                return where + ".tool_use: id, name and input (an object) are required";
            }
            if (type == "tool_result") {
                if (!block.contains("tool_use_id") || !block["tool_use_id"].is_string()) return where + ".tool_use_id: Field required";
                const std::string id = block["tool_use_id"].get<std::string>();
                // Only an assistant message directly before can supply ids, so a tool_result in
                // message 0, or one after a user message, always fails.
                const auto previous = i > 0 && messages[i - 1].value("role", "") == "assistant" ? tool_use_ids(messages[i - 1])
                                                                                               : std::vector<std::string>{};
                if (std::find(previous.begin(), previous.end(), id) == previous.end()) {
                    return where + ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                           ". Each `tool_result` block must have a corresponding `tool_use` block in the previous message.";
                }
                if (block.contains("content") && !(block["content"].is_string() || block["content"].is_array())) {
                    return where + ".content: Input should be a valid string or list";
                }
            }
        }
        // Second check per message: every tool_use id of an assistant turn must be answered in the
        // next message, which must be a user message.
        const auto ids = tool_use_ids(m);
        if (ids.empty() || m.value("role", "") != "assistant") continue;
        std::set<std::string> answered;
        if (i + 1 < messages.size() && messages[i + 1].value("role", "") == "user" && messages[i + 1]["content"].is_array()) {
            for (const auto& block : messages[i + 1]["content"]) {
                if (block.is_object() && block.value("type", "") == "tool_result") answered.insert(block.value("tool_use_id", ""));
            }
        }
        std::string missing;
        for (const auto& id : ids) {
            // Missing ids are joined in the order they appear, e.g. ids t1, t2 with only t1
            // answered gives "t2".
            if (!answered.count(id)) missing += (missing.empty() ? "" : ", ") + id;
        }
        if (!missing.empty()) {
            return "messages." + std::to_string(i) + ": `tool_use` ids were found without `tool_result` blocks immediately "
                   "after: " + missing + ". Each `tool_use` block must have a corresponding `tool_result` block in the next message.";
        }
    }
    return {};
}

// True when a message holds a `tool_use` or `tool_result` block.
bool holds_tool_blocks(const json& messages) {
    // Any tool block anywhere in the conversation counts, in either role.
    for (const auto& m : messages) {
        if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
        for (const auto& block : m["content"]) {
            const std::string type = block.is_object() ? block.value("type", "") : "";
            if (type == "tool_use" || type == "tool_result") return true;
        }
    }
    return false;
}

}  // namespace

// Only the exact messages path is answered; this fake serves no models list.
AnthropicFake::AnthropicFake() { serve("/v1/messages", PathMatch::exact); }

VendorRequest AnthropicFake::read(const FakeRequest& raw) const {
    VendorRequest v = read_common(raw);
    // The key is read only from x-api-key; without it the key stays empty and refuse answers 401.
    v.key = raw.headers.get("x-api-key");
    // For a body that is not an object, only the key and the raw fields are filled; model, system
    // and user stay empty.
    if (!v.body.is_object()) return v;
    v.model = v.body.value("model", "");
    // A system prompt given as a string or as text blocks is reduced to plain text.
    if (v.body.contains("system")) v.system = content_text(v.body["system"]);
    v.tools_offered = v.body.contains("tools");
    if (v.body.contains("messages") && v.body["messages"].is_array()) {
        for (const auto& m : v.body["messages"]) {
            // Each user message with non-empty text overwrites user, so it ends as the last such
            // message; user turns holding only tool results don't replace it.
            if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && !content_text(m["content"]).empty()) {
                v.user = content_text(m["content"]);
            }
            if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
            for (const auto& block : m["content"]) {
                // Every tool_result across the conversation is collected in order; string content
                // is kept whole and block lists are reduced to their text parts.
                if (block.is_object() && block.value("type", "") == "tool_result" && block.contains("content")) {
                    const json& c = block["content"];
                    v.tool_results.push_back(c.is_string() ? c.get<std::string>() : content_text(c));
                }
            }
        }
    }
    return v;
}

// Checks run in a fixed order and the first failure is returned, so a request with several faults
// reports only the earliest, e.g. a missing key is reported before a missing version header.
std::optional<FakeReply> AnthropicFake::refuse(const VendorRequest& r) const {
    if (r.key.empty()) return anthropic_error(401, "authentication_error", "x-api-key header is required");
    if (r.headers.get("anthropic-version").empty()) return anthropic_invalid("anthropic-version: header is required");
    if (!r.body.is_object()) {
        return anthropic_invalid("There was an error parsing the body of your request. Please make sure it is valid JSON.");
    }
    const json& b = r.body;
    // Top-level fields outside this set are refused by name.
    static const std::set<std::string> allowed{"model", "max_tokens", "messages", "system", "temperature", "tools",
                                               "tool_choice", "top_k", "top_p", "stop_sequences", "stream",
                                               "metadata", "thinking", "service_tier", "cache_control"};
    if (auto key = unknown_key(b, allowed); !key.empty()) return anthropic_invalid(key + ": Extra inputs are not permitted");
    if (!b.contains("model") || !b["model"].is_string() || b["model"].get<std::string>().empty()) {
        return anthropic_invalid("model: Field required");
    }
    // max_tokens must be an integer of at least 1, so 0, a float or a string is refused.
    if (!b.contains("max_tokens") || !is_integer(b["max_tokens"]) || b["max_tokens"].get<long long>() < 1) {
        return anthropic_invalid("max_tokens: Input should be an integer greater than or equal to 1");
    }
    if (!b.contains("messages") || !b["messages"].is_array() || b["messages"].empty()) {
        return anthropic_invalid("messages: at least one message is required");
    }
    // Each message must have role user or assistant and string or list content; list blocks are
    // checked one by one before the pairing across messages.
    for (std::size_t i = 0; i < b["messages"].size(); ++i) {
        const json& m = b["messages"][i];
        const std::string where = "messages." + std::to_string(i);
        if (!m.is_object() || (m.value("role", "") != "user" && m.value("role", "") != "assistant")) {
            return anthropic_invalid(where + ".role: Input should be 'user' or 'assistant'");
        }
        if (!m.contains("content") || !(m["content"].is_string() || m["content"].is_array())) {
            return anthropic_invalid(where + ".content: Input should be a valid string or list");
        }
        if (m["content"].is_array()) {
            for (std::size_t k = 0; k < m["content"].size(); ++k) {
                auto problem = anthropic_block_problem(m["content"][k], where + ".content." + std::to_string(k));
                if (!problem.empty()) return anthropic_invalid(problem);
            }
        }
    }
    // Pairing runs only after the per-message shape checks, which it relies on.
    if (auto problem = anthropic_tool_problem(b["messages"]); !problem.empty()) return anthropic_invalid(problem);
    // Tool blocks in the history require a non-empty tools list even when the request offers no
    // new tool call.
    if (holds_tool_blocks(b["messages"]) && (!b.contains("tools") || !b["tools"].is_array() || b["tools"].empty())) {
        return anthropic_invalid("Requests which include `tool_use` or `tool_result` blocks must define tools.");
    }
    // tool_choice must be an object with a known type, and a tools field must be present as well.
    if (b.contains("tool_choice")) {
        static const std::set<std::string> choices{"auto", "any", "tool", "none"};
        const json& c = b["tool_choice"];
        if (!c.is_object() || !c.contains("type") || !c["type"].is_string() || !choices.contains(c["type"].get<std::string>())) {
            return anthropic_invalid("tool_choice: Input should be an object with type 'auto', 'any', 'tool' or 'none'");
        }
        if (!b.contains("tools")) return anthropic_invalid("tool_choice: may only be specified while providing tools");
    }
    // system may be a string or an array of text blocks; each block also goes through the block
    // checks, so the cache_control rule applies there too.
    if (b.contains("system")) {
        const json& s = b["system"];
        if (!s.is_string() && !s.is_array()) return anthropic_invalid("system: Input should be a valid string or list");
        if (s.is_array()) {
            for (std::size_t k = 0; k < s.size(); ++k) {
                const std::string where = "system." + std::to_string(k);
                if (!s[k].is_object() || s[k].value("type", "") != "text") return anthropic_invalid(where + ".type: Input should be 'text'");
                auto problem = anthropic_block_problem(s[k], where);
                if (!problem.empty()) return anthropic_invalid(problem);
            }
        }
    }
    // The range is [0, 1]; then, for models whose lowered name starts with the listed prefix, any
    // temperature at all is refused, even one inside the range.
    if (auto problem = temperature_problem(b, 1.0); !problem.empty()) return anthropic_invalid(problem);
    // Reading model as a string cannot fail here because the model check above already required a
    // non-empty string.
    if (b.contains("temperature") && starts_with_any(text::lower(b["model"].get<std::string>()), {"claude-opus-4-7"})) {
        return anthropic_invalid("temperature: is not supported for this model");
    }
    if (b.contains("tools")) {
        if (!b["tools"].is_array()) return anthropic_invalid("tools: Input should be a valid list");
        for (std::size_t k = 0; k < b["tools"].size(); ++k) {
            const json& t = b["tools"][k];
            // Each tool needs a string name and an object input_schema; other fields are not
            // checked.
            if (!t.is_object() || !t.contains("name") || !t["name"].is_string() || !t.contains("input_schema") ||
                !t["input_schema"].is_object()) {
                return anthropic_invalid("tools." + std::to_string(k) + ": name and input_schema are required");
            }
        }
    }
    return std::nullopt;
}

FakeReply AnthropicFake::render(const VendorScript& s, const VendorRequest& r) const {
    using K = VendorScript::Kind;
    // Error kinds return at once; no_credit goes out as a 400 invalid_request_error and
    // server_error as 529.
    switch (s.kind) {
        case K::error: return anthropic_error(s.status, s.error_type, s.message);
        case K::reject_key: return anthropic_error(401, "authentication_error", "invalid x-api-key");
        case K::permission_denied:
            return anthropic_error(403, "permission_error",
                                   "Your API key does not have permission to use the specified resource.");
        case K::no_credit:
            return anthropic_invalid(
                "Your credit balance is too low to access the Anthropic API. Please go to Plans & Billing to upgrade "
                "or purchase credits.");
        case K::server_error: return anthropic_error(529, "overloaded_error", "Overloaded");
        default: break;
    }
    json content = json::array();
    std::string stop = "end_turn";
    // The text block is left out for no_choices and null_content, which leaves content an empty
    // array, and for tool_calls with empty text.
    if (s.kind != K::no_choices && s.kind != K::null_content && !(s.kind == K::tool_calls && s.text.empty())) {
        content.push_back({{"type", "text"}, {"text", s.text}});
    }
    // The stop reason is end_turn unless the script is truncated (max_tokens) or holds tool calls
    // (tool_use).
    if (s.kind == K::truncated) stop = "max_tokens";
    if (s.kind == K::tool_calls) {
        stop = "tool_use";
        // Tool calls follow the text block in script order, with their arguments sent as a JSON
        // object.
        for (const auto& call : s.calls) {
            content.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
        }
    }
    // Usage comes from tokens_of, e.g. a 200-byte request body gives 51 input tokens and an empty
    // answer gives 1 output token.
    json body = {{"id", next_id("msg_fake")},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", r.model},
                 {"content", content},
                 {"stop_reason", stop},
                 {"stop_sequence", nullptr},
                 {"usage", {{"input_tokens", tokens_of(r.body_text)}, {"output_tokens", tokens_of(s.text)}}}};
    return json_reply(200, body);
}

// ---- OpenAI and Mistral -------------------------------------------------------------------------------

OpenAiFake::OpenAiFake() : OpenAiFake(false) {}

// OpenAI and Mistral share the routes; the flag selects only the models list, and the Mistral
// subclass overrides the checks and error formats.
OpenAiFake::OpenAiFake(bool mistral) : mistral_(mistral) {
    serve("/v1/chat/completions", PathMatch::exact);
    serve_models_list("/v1/models");
}

json OpenAiFake::models_list_body() const {
    static const std::vector<std::string> openai{"gpt-5", "gpt-5-mini"};
    static const std::vector<std::string> mistral{"mistral-large-latest", "mistral-medium-latest", "mistral-small-latest"};
    json data = json::array();
    // Every entry has the same fixed created value; owned_by follows the flag.
    for (const auto& id : mistral_ ? mistral : openai)
        data.push_back({{"id", id}, {"object", "model"}, {"created", 1754425777}, {"owned_by", mistral_ ? "mistralai" : "openai"}});
    return {{"object", "list"}, {"data", data}};
}

VendorRequest OpenAiFake::read(const FakeRequest& raw) const {
    VendorRequest v = read_common(raw);
    const std::string auth = raw.headers.get("Authorization");
    // Only a "Bearer " prefix yields a key; any other Authorization value leaves it empty, so
    // refuse answers 401.
    if (auth.rfind("Bearer ", 0) == 0) v.key = auth.substr(7);
    if (!v.body.is_object()) return v;
    v.model = v.body.value("model", "");
    v.tools_offered = v.body.contains("tools");
    if (v.body.contains("messages") && v.body["messages"].is_array()) {
        for (const auto& m : v.body["messages"]) {
            if (!m.is_object() || !m.contains("content")) continue;
            const std::string role = m.value("role", "");
            // Messages with role tool are collected as results in order.
            if (role == "tool") v.tool_results.push_back(content_text(m["content"]));
            // Only the first system or developer message is kept, while user ends as the last
            // non-empty user message.
            if ((role == "system" || role == "developer") && v.system.empty()) v.system = content_text(m["content"]);
            if (role == "user" && !content_text(m["content"]).empty()) v.user = content_text(m["content"]);
        }
    }
    return v;
}

FakeReply OpenAiFake::error_reply(int status, const std::string& type, const std::string& message) const {
    // param and code are always null in this fake's errors.
    json body = {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
    return FakeReply::json(status, body.dump());
}

namespace {

// The checks OpenAI and Mistral share; returns a message for a 400 (OpenAI) or 422 (Mistral).
std::string chat_completions_problem(const json& b, const std::set<std::string>& roles) {
    // Only the message text is returned; the caller picks the status and the body format.
    if (!b.contains("model") || !b["model"].is_string() || b["model"].get<std::string>().empty()) {
        return "you must provide a model parameter";
    }
    if (!b.contains("messages") || !b["messages"].is_array() || b["messages"].empty()) {
        return "[] is too short - 'messages'";
    }
    for (std::size_t i = 0; i < b["messages"].size(); ++i) {
        const json& m = b["messages"][i];
        const std::string where = "messages[" + std::to_string(i) + "]";
        // The role must be in the caller's set; Mistral's set lacks developer.
        if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !roles.count(m["role"].get<std::string>())) {
            return "Invalid value for '" + where + ".role'";
        }
        const bool assistant = m["role"] == "assistant";
        // Only assistant turns may leave out content or send it as null, as tool-call turns do.
        if (!m.contains("content") && !assistant) return "Missing required parameter: '" + where + ".content'.";
        if (m.contains("content")) {
            const json& c = m["content"];
            if (!(c.is_string() || c.is_array() || (assistant && c.is_null()))) {
                return "Invalid type for '" + where + ".content': expected a string or an array";
            }
            if (c.is_array()) {
                // Each part must be text with a string text, or image_url given as a string or as
                // an object with a string url; any other part fails the whole message.
                for (const auto& part : c) {
                    const std::string type = part.is_object() ? part.value("type", "") : "";
                    if (type == "text" && part.contains("text") && part["text"].is_string()) continue;
                    if (type == "image_url" && part.contains("image_url") &&
                        (part["image_url"].is_string() ||
                         (part["image_url"].is_object() && part["image_url"].contains("url") &&
                          part["image_url"]["url"].is_string()))) {
                        continue;
                    }
                    return "Invalid content part in '" + where + ".content'";
                }
            }
        }
    }
    // The token caps accept any non-negative integer, so 0 passes here.
    for (const char* cap : {"max_tokens", "max_completion_tokens"}) {
        if (b.contains(cap) && (!is_integer(b[cap]) || b[cap].get<long long>() < 0)) {
            return std::string("Invalid type for '") + cap + "': expected an integer";
        }
    }
    if (b.contains("response_format")) {
        const json& f = b["response_format"];
        const std::string type = f.is_object() ? f.value("type", "") : "";
        // A response_format that is not an object gets type "" and is refused here.
        if (type != "text" && type != "json_object" && type != "json_schema") {
            return "Invalid value: '" + type + "'. Supported values are: 'text', 'json_object', and 'json_schema'.";
        }
    }
    if (b.contains("tools")) {
        if (!b["tools"].is_array()) return "Invalid type for 'tools': expected an array";
        for (const auto& t : b["tools"]) {
            // Each tool must have type function and a function object with a string name.
            if (!t.is_object() || t.value("type", "") != "function" || !t.contains("function") ||
                !t["function"].is_object() || !t["function"].contains("name") || !t["function"]["name"].is_string()) {
                return "Invalid 'tools': each tool needs type 'function' and a function name";
            }
        }
    }
    // tool_choice without a tools field is refused whatever its value.
    if (b.contains("tool_choice") && !b.contains("tools")) {
        return "Invalid value for 'tool_choice': 'tool_choice' is only allowed when 'tools' are specified.";
    }
    return {};
}

// Why OpenAI and Mistral refuse the pairing of tool calls and results: an assistant turn's
// `tool_calls` must be answered by one `tool` message per id right after it, a `tool` message must
// answer such a turn, and the arguments of each call are JSON text.
std::string chat_completions_tool_problem(const json& messages) {
    std::set<std::string> open;  // ids of the last assistant turn's calls not yet answered
    // in_answers is true only from an assistant tool-call turn through the tool messages that
    // directly follow it.
    bool in_answers = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const json& m = messages[i];
        const std::string role = m.value("role", "");
        const std::string where = "messages[" + std::to_string(i) + "]";
        if (role == "tool") {
            if (!m.contains("tool_call_id") || !m["tool_call_id"].is_string()) {
                return "Missing parameter 'tool_call_id': messages with role 'tool' must have a 'tool_call_id'.";
            }
            // erase returns 0 for an id that is not open, so an unknown id and a second answer to
            // the same id both fail.
            if (!in_answers || !open.erase(m["tool_call_id"].get<std::string>())) {
                return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
                       "'tool_calls'.";
            }
            continue;
        }
        // A non-tool message arriving while ids remain open fails, listing them in the set's
        // sorted order, e.g. calls b and a with neither answered give "a, b".
        if (!open.empty()) {
            std::string ids;
            for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
            return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                   "'tool_call_id'. The following tool_call_ids did not have response messages: " + ids;
        }
        in_answers = false;
        if (role == "assistant" && m.contains("tool_calls")) {
            if (!m["tool_calls"].is_array()) return "Invalid type for '" + where + ".tool_calls': expected an array";
            // Each call needs a string id, type function, a function with a name, and arguments as
            // a string; arguments sent as a JSON object are refused.
            for (std::size_t k = 0; k < m["tool_calls"].size(); ++k) {
                const json& call = m["tool_calls"][k];
                const std::string at = where + ".tool_calls[" + std::to_string(k) + "]";
                if (!call.is_object() || !call.contains("id") || !call["id"].is_string()) return "Missing required parameter: '" + at + ".id'.";
                if (call.value("type", "") != "function") return "Missing required parameter: '" + at + ".type'.";
                if (!call.contains("function") || !call["function"].is_object() || !call["function"].contains("name")) {
                    return "Missing required parameter: '" + at + ".function'.";
                }
                if (!call["function"].contains("arguments") || !call["function"]["arguments"].is_string()) {
                    return "Invalid type for '" + at + ".function.arguments': expected a string, but got an object instead.";
                }
                open.insert(call["id"].get<std::string>());
            }
            in_answers = true;
        }
    }
    // A conversation that ends right after a tool-call turn also fails.
    if (!open.empty()) {
        std::string ids;
        for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
        return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
               "'tool_call_id'. The following tool_call_ids did not have response messages: " + ids;
    }
    return {};
}

// The match is a case-insensitive substring of any message's text, so "Reply in JSON" counts.
bool mentions_json(const json& messages) {
    for (const auto& m : messages) {
        if (m.is_object() && m.contains("content") && text::lower(content_text(m["content"])).find("json") != std::string::npos) {
            return true;
        }
    }
    return false;
}

json chat_completion(const VendorScript& s, const VendorRequest& r, const char* id_prefix, bool arguments_as_text) {
    using K = VendorScript::Kind;
    json choices = json::array();
    // no_choices gives an empty choices array; id, model and usage are still present.
    if (s.kind != K::no_choices) {
        json message = {{"role", "assistant"}, {"content", s.text}};
        std::string finish = "stop";
        // null_content keeps finish reason stop, with content null.
        if (s.kind == K::null_content) message["content"] = nullptr;
        if (s.kind == K::truncated) finish = "length";
        if (s.kind == K::tool_calls) {
            if (s.text.empty()) message["content"] = nullptr;
            json calls = json::array();
            for (const auto& call : s.calls) {
                // With arguments_as_text the object is dumped into a string, the form
                // chat_completions_tool_problem requires when the conversation is sent back.
                json arguments = arguments_as_text ? json(call.arguments.dump()) : call.arguments;
                calls.push_back({{"id", call.id}, {"type", "function"},
                                 {"function", {{"name", call.name}, {"arguments", arguments}}}});
            }
            message["tool_calls"] = calls;
            finish = "tool_calls";
        }
        choices.push_back({{"index", 0}, {"message", message}, {"finish_reason", finish}});
    }
    // e.g. a 100-byte request body and the answer "hello" give 26 prompt tokens, 2 completion
    // tokens and 28 in total.
    const int prompt = tokens_of(r.body_text);
    const int completion = tokens_of(s.text);
    return {{"id", next_id(id_prefix)},
            {"object", "chat.completion"},
            {"created", 1700000000},
            {"model", r.model},
            {"choices", choices},
            {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}};
}

}  // namespace

// Checks run in order and the first failure wins: key, JSON, unknown fields, shared checks,
// pairing, temperature, then the per-model rules.
std::optional<FakeReply> OpenAiFake::refuse(const VendorRequest& r) const {
    if (r.key.empty()) {
        return error_reply(401, "invalid_request_error",
                           "You didn't provide an API key. You need to provide your API key in an Authorization header "
                           "using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).");
    }
    if (!r.body.is_object()) return error_reply(400, "invalid_request_error", "We could not parse the JSON body of your request.");
    const json& b = r.body;
    static const std::set<std::string> allowed{
        "model", "messages", "max_tokens", "max_completion_tokens", "temperature", "top_p", "n", "stop",
        "response_format", "tools", "tool_choice", "parallel_tool_calls", "seed", "stream", "user",
        "frequency_penalty", "presence_penalty", "logit_bias", "logprobs", "top_logprobs", "reasoning_effort",
        "metadata", "store", "service_tier", "prompt_cache_key", "safety_identifier", "verbosity"};
    if (auto key = unknown_key(b, allowed); !key.empty()) {
        return error_reply(400, "invalid_request_error", "Unrecognized request argument supplied: " + key);
    }
    static const std::set<std::string> roles{"system", "developer", "user", "assistant", "tool"};
    if (auto problem = chat_completions_problem(b, roles); !problem.empty()) {
        return error_reply(400, "invalid_request_error", problem);
    }
    if (auto problem = chat_completions_tool_problem(b["messages"]); !problem.empty()) {
        return error_reply(400, "invalid_request_error", problem);
    }
    // OpenAI allows temperatures from 0 to 2.
    if (auto problem = temperature_problem(b, 2.0); !problem.empty()) return error_reply(400, "invalid_request_error", problem);
    // Reading model as a string cannot fail here because the shared checks required a non-empty
    // string.
    const std::string model = text::lower(b["model"].get<std::string>());
    // For models with these prefixes, max_tokens is refused outright and any temperature other
    // than 1 is refused.
    if (starts_with_any(model, {"gpt-5", "o1", "o3", "o4"})) {
        if (b.contains("max_tokens")) {
            return error_reply(400, "invalid_request_error",
                               "Unsupported parameter: 'max_tokens' is not supported with this model. Use "
                               "'max_completion_tokens' instead.");
        }
        if (b.contains("temperature") && b["temperature"] != 1) {
            return error_reply(400, "invalid_request_error",
                               "Unsupported value: 'temperature' does not support " + b["temperature"].dump() +
                                   " with this model. Only the default (1) value is supported.");
        }
    }
    // value() cannot fail here because the shared checks already refused a response_format that is
    // not an object.
    if (b.contains("response_format") && b["response_format"].value("type", "") == "json_object" &&
        !mentions_json(b["messages"])) {
        return error_reply(400, "invalid_request_error",
                           "'messages' must contain the word 'json' in some form, to use 'response_format' of type "
                           "'json_object'.");
    }
    return std::nullopt;
}

FakeReply OpenAiFake::render(const VendorScript& s, const VendorRequest& r) const {
    using K = VendorScript::Kind;
    switch (s.kind) {
        case K::error: return error_reply(s.status, s.error_type, s.message);
        case K::reject_key:
            // The real service masks the key; the fake echoes it whole so tests can prove that no
            // error text carries it.
            return error_reply(401, "invalid_request_error",
                               "Incorrect API key provided: " + r.key +
                                   ". You can find your API key at https://platform.openai.com/account/api-keys.");
        // A 403 whose type is still invalid_request_error.
        case K::permission_denied:
            return error_reply(403, "invalid_request_error",
                               "You have insufficient permissions for this operation. Missing scopes: model.request.");
        case K::no_credit:
            // Running out of credit is a 429 with type insufficient_quota.
            return error_reply(429, "insufficient_quota",
                               "You exceeded your current quota, please check your plan and billing details.");
        case K::server_error:
            return error_reply(500, "server_error",
                               "The server had an error while processing your request. Sorry about that!");
        default: break;
    }
    // Every other kind becomes a 200 chat completion whose id starts with "chatcmpl-fake".
    return json_reply(200, chat_completion(s, r, "chatcmpl-fake", true));
}

// The flag makes the shared constructor list Mistral's models.
MistralFake::MistralFake() : OpenAiFake(true) {}

// Mistral's error body is flat, with object "error" and no nested error field.
FakeReply MistralFake::error_reply(int status, const std::string& type, const std::string& message) const {
    json body = {{"object", "error"}, {"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}};
    return FakeReply::json(status, body.dump());
}

std::optional<FakeReply> MistralFake::refuse(const VendorRequest& r) const {
    // A missing key gets a bare 401 body with only a message and a request_id.
    if (r.key.empty()) return FakeReply::json(401, json{{"message", "Unauthorized"}, {"request_id", next_id("fake")}}.dump());
    if (!r.body.is_object()) return error_reply(400, "invalid_request_error", "Invalid JSON body");
    const json& b = r.body;
    static const std::set<std::string> allowed{
        "model", "messages", "max_tokens", "temperature", "top_p", "stream", "stop", "random_seed",
        "response_format", "tools", "tool_choice", "presence_penalty", "frequency_penalty", "n", "prediction",
        "parallel_tool_calls", "prompt_mode", "safe_prompt"};
    // Validation failures are 422 bodies whose message is an object holding a detail list, with
    // loc ["body", field] and the msg.
    const auto validation = [&](const std::string& field, const std::string& msg) {
        json detail = {{"detail", json::array({{{"type", "value_error"}, {"loc", json::array({"body", field})}, {"msg", msg}}})}};
        json body = {{"object", "error"}, {"message", detail}, {"type", "invalid_request_message_error"},
                     {"param", nullptr}, {"code", nullptr}};
        return FakeReply::json(422, body.dump());
    };
    if (auto key = unknown_key(b, allowed); !key.empty()) return validation(key, "Extra inputs are not permitted");
    static const std::set<std::string> roles{"system", "user", "assistant", "tool"};
    // A problem from the shared checks is reported with loc body.messages, whichever field it
    // concerns.
    if (auto problem = chat_completions_problem(b, roles); !problem.empty()) return validation("messages", problem);
    // Pairing failures go out as a 400 rather than a 422.
    if (auto problem = chat_completions_tool_problem(b["messages"]); !problem.empty()) {
        return error_reply(400, "invalid_request_message_error", problem);
    }
    // Mistral allows temperatures from 0 to 1.5.
    if (auto problem = temperature_problem(b, 1.5); !problem.empty()) return validation("temperature", problem);
    return std::nullopt;
}

FakeReply MistralFake::render(const VendorScript& s, const VendorRequest& r) const {
    using K = VendorScript::Kind;
    switch (s.kind) {
        case K::error: return error_reply(s.status, s.error_type, s.message);
        // A rejected key gets the same bare 401 body as a missing one.
        case K::reject_key: return FakeReply::json(401, json{{"message", "Unauthorized"}, {"request_id", next_id("fake")}}.dump());
        case K::permission_denied:
            return error_reply(403, "invalid_request_error", "You do not have access to this model.");
        case K::no_credit:
            return error_reply(429, "invalid_request_error",
                               "You have exceeded your current quota, please check your plan and billing details.");
        // server_error is a 503 here.
        case K::server_error: return error_reply(503, "internal_server_error", "Service unavailable.");
        default: break;
    }
    // Every other kind becomes a 200 chat completion whose id starts with "cmpl-fake".
    return json_reply(200, chat_completion(s, r, "cmpl-fake", true));
}

// ---- Google Gemini ------------------------------------------------------------------------------------

namespace {

// A chat path is this prefix, then the model, then the method suffix.
constexpr std::string_view GEMINI_PREFIX = "/v1beta/models/";
constexpr std::string_view GEMINI_METHOD = ":generateContent";

FakeReply google_error(int status, const std::string& state, const std::string& message) {
    // code repeats the HTTP status, and status holds the textual state.
    json body = {{"error", {{"code", status}, {"message", message}, {"status", state}}}};
    return FakeReply::json(status, body.dump());
}

FakeReply google_invalid(const std::string& message) { return google_error(400, "INVALID_ARGUMENT", message); }

// `where` comes after the quoted key, e.g. key "foo" with where " at 'contents[0]'" gives: Unknown
// name "foo" at 'contents[0]': Cannot find field. Top-level keys pass "".
FakeReply google_unknown_name(const std::string& where, const std::string& key) {
    return google_invalid("Invalid JSON payload received. Unknown name \"" + key + "\"" + where + ": Cannot find field.");
}

// role_required is set for multi-turn requests, where every content must name its role.
std::optional<FakeReply> google_content_problem(const json& content, const std::string& where, bool role_required) {
    if (!content.is_object()) return google_invalid("* " + where + ": must be an object");
    // A content object may hold only role and parts.
    if (auto key = unknown_key(content, {"role", "parts"}); !key.empty()) return google_unknown_name(" at '" + where + "'", key);
    if (content.contains("role")) {
        const json& role = content["role"];
        if (!role.is_string() || (role != "user" && role != "model")) {
            return google_invalid("Please use a valid role: user, model.");
        }
    } else if (role_required) {
        return google_invalid("* " + where + ".role: role must be specified");
    }
    if (!content.contains("parts") || !content["parts"].is_array() || content["parts"].empty()) {
        return google_invalid("* " + where + ".parts: contents.parts must not be empty.");
    }
    // Part fields are accepted in both camelCase and snake_case spellings.
    static const std::set<std::string> part_fields{"text", "inlineData", "inline_data", "functionCall", "function_call",
                                                   "functionResponse", "function_response", "fileData", "file_data",
                                                   "thought", "thoughtSignature"};
    for (const auto& part : content["parts"]) {
        // An empty part object is refused, as is any part that is not an object.
        if (!part.is_object() || part.empty()) return google_invalid("* " + where + ".parts: must hold data");
        if (auto key = unknown_key(part, part_fields); !key.empty()) return google_unknown_name(" at '" + where + ".parts'", key);
        if (part.contains("text") && !part["text"].is_string()) return google_invalid("* " + where + ".parts.text: must be a string");
    }
    return std::nullopt;
}

}  // namespace

GoogleFake::GoogleFake() {
    // A prefix route, so any model name under it reaches answer; read then pulls the model out of
    // the path.
    serve(std::string(GEMINI_PREFIX), PathMatch::prefix);
    serve_models_list("/v1beta/models");
}

json GoogleFake::models_list_body() const {
    json models = json::array();
    // Each listed name carries the "models/" prefix.
    for (const char* id : {"gemini-2.5-pro", "gemini-2.5-flash"})
        models.push_back({{"name", std::string("models/") + id},
                          {"supportedGenerationMethods", json::array({"generateContent", "countTokens"})}});
    return {{"models", models}};
}

VendorRequest GoogleFake::read(const FakeRequest& raw) const {
    VendorRequest v = read_common(raw);
    v.key = raw.headers.get("x-goog-api-key");
    if (v.key.empty()) v.key = query_param(raw.query, "key").value_or("");  // the service also takes it there
    // std::min keeps substr in range when the path is shorter than the prefix, which leaves rest
    // empty.
    std::string rest = raw.path.substr(std::min(raw.path.size(), GEMINI_PREFIX.size()));
    // e.g. rest "gemini-2.5-pro:generateContent" gives model "gemini-2.5-pro"; a rest that is only
    // the suffix, or lacks it, leaves model empty.
    if (rest.size() > GEMINI_METHOD.size() && rest.ends_with(GEMINI_METHOD)) {
        v.model = percent_decode(rest.substr(0, rest.size() - GEMINI_METHOD.size()));
    }
    if (!v.body.is_object()) return v;
    // Both spellings are read; if both are present, the snake_case text wins because the loop
    // overwrites.
    for (const char* key : {"systemInstruction", "system_instruction"}) {
        if (v.body.contains(key) && v.body[key].is_object() && v.body[key].contains("parts")) {
            v.system = content_text(v.body[key]["parts"]);
        }
    }
    v.tools_offered = v.body.contains("tools");
    if (v.body.contains("contents") && v.body["contents"].is_array()) {
        for (const auto& turn : v.body["contents"]) {
            if (turn.is_object() && turn.contains("parts") && turn["parts"].is_array()) {
                for (const auto& part : turn["parts"]) {
                    for (const char* key : {"functionResponse", "function_response"}) {
                        if (part.is_object() && part.contains(key) && part[key].is_object() && part[key].contains("response")) {
                            // Each function response is kept as its JSON text.
                            v.tool_results.push_back(part[key]["response"].dump());
                        }
                    }
                }
            }
            // A turn without a role counts as a user turn; the last one with non-empty text wins.
            if (turn.is_object() && turn.value("role", "user") == "user" && turn.contains("parts") &&
                !content_text(turn["parts"]).empty()) {
                v.user = content_text(turn["parts"]);
            }
        }
    }
    return v;
}

std::optional<FakeReply> GoogleFake::refuse(const VendorRequest& r) const {
    // An empty model gives 404 before the key is checked, e.g. a path without ":generateContent".
    if (r.model.empty()) return google_error(404, "NOT_FOUND", "Requested entity was not found.");
    if (r.key.empty()) {
        return google_error(403, "PERMISSION_DENIED",
                            "Method doesn't allow unregistered callers (callers without established identity). Please "
                            "use API Key or other form of API consumer identity to call this API.");
    }
    if (!r.body.is_object()) return google_invalid("Invalid JSON payload received.");
    const json& b = r.body;
    static const std::set<std::string> allowed{"contents", "systemInstruction", "system_instruction", "generationConfig",
                                               "generation_config", "tools", "toolConfig", "tool_config",
                                               "safetySettings", "safety_settings", "cachedContent", "cached_content"};
    if (auto key = unknown_key(b, allowed); !key.empty()) return google_unknown_name("", key);
    if (!b.contains("contents") || !b["contents"].is_array() || b["contents"].empty()) {
        return google_invalid("* GenerateContentRequest.contents: contents is not specified");
    }
    // When there is more than one content, each content must name its role.
    const bool multi_turn = b["contents"].size() > 1;
    for (std::size_t i = 0; i < b["contents"].size(); ++i) {
        if (auto problem = google_content_problem(b["contents"][i], "contents[" + std::to_string(i) + "]", multi_turn)) {
            return problem;
        }
    }
    // A system instruction is checked like a content, with its role optional.
    for (const char* key : {"systemInstruction", "system_instruction"}) {
        if (b.contains(key)) {
            if (auto problem = google_content_problem(b[key], key, false)) return problem;
        }
    }
    // This runs after the shape checks because function_turn_problem indexes parts directly.
    if (auto problem = function_turn_problem(b["contents"])) return problem;
    // Each spelling of the config present is checked on its own.
    for (const char* key : {"generationConfig", "generation_config"}) {
        if (!b.contains(key)) continue;
        const json& config = b[key];
        if (!config.is_object()) return google_invalid(std::string("* ") + key + ": must be an object");
        static const std::set<std::string> fields{
            "temperature", "maxOutputTokens", "responseMimeType", "topP", "topK", "candidateCount", "stopSequences",
            "responseSchema", "responseJsonSchema", "presencePenalty", "frequencyPenalty", "seed", "thinkingConfig",
            "max_output_tokens", "response_mime_type", "top_p", "top_k"};
        if (auto unknown = unknown_key(config, fields); !unknown.empty()) {
            return google_unknown_name(std::string(" at '") + key + "'", unknown);
        }
        // Gemini allows temperatures from 0 to 2.
        if (auto problem = temperature_problem(config, 2.0); !problem.empty()) return google_invalid(problem);
        for (const char* cap : {"maxOutputTokens", "max_output_tokens"}) {
            // The output cap must be an integer of at least 1.
            if (config.contains(cap) && (!is_integer(config[cap]) || config[cap].get<long long>() < 1)) {
                return google_invalid(std::string("* ") + key + "." + cap + ": must be a positive integer");
            }
        }
        for (const char* mime : {"responseMimeType", "response_mime_type"}) {
            if (!config.contains(mime)) continue;
            const json& value = config[mime];
            // Only these three MIME types pass.
            if (value != "text/plain" && value != "application/json" && value != "text/x.enum") {
                return google_invalid("* GenerateContentRequest.generation_config.response_mime_type: unsupported "
                                      "mime type");
            }
        }
    }
    if (b.contains("tools")) {
        if (!b["tools"].is_array()) return google_invalid("* GenerateContentRequest.tools: must be a list");
        for (const auto& tool : b["tools"]) {
            if (!tool.is_object()) return google_invalid("* GenerateContentRequest.tools: must hold objects");
            // Each tool object may hold only these keys.
            if (auto key = unknown_key(tool, {"functionDeclarations", "function_declarations", "googleSearch",
                                              "codeExecution"});
                !key.empty()) {
                return google_unknown_name(" at 'tools[0]'", key);
            }
        }
    }
    return std::nullopt;
}

std::optional<FakeReply> GoogleFake::function_turn_problem(const json& contents) const {
    // Counts the parts that hold either spelling; this relies on refuse having checked that parts
    // is an array of objects.
    const auto calls_in = [](const json& turn, const char* camel, const char* snake) {
        std::size_t n = 0;
        for (const auto& part : turn["parts"]) n += part.contains(camel) || part.contains(snake) ? 1 : 0;
        return n;
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const json& turn = contents[i];
        const std::size_t responses = calls_in(turn, "functionResponse", "function_response");
        if (responses > 0) {
            // Only a model turn directly before supplies calls, and the counts must match, e.g.
            // two calls and one response fail.
            const std::size_t asked = i > 0 && contents[i - 1].value("role", "") == "model"
                                          ? calls_in(contents[i - 1], "functionCall", "function_call")
                                          : 0;
            if (asked != responses) {
                return google_invalid("Please ensure that the number of function response parts is equal to the number "
                                      "of function call parts of the function call turn.");
            }
            for (const auto& part : turn["parts"]) {
                const json* response = part.contains("functionResponse") ? &part["functionResponse"]
                                       : part.contains("function_response") ? &part["function_response"]
                                                                            : nullptr;
                // The response inside each function response must itself be an object.
                if (response && (!response->is_object() || !response->contains("response") ||
                                 !(*response)["response"].is_object())) {
                    return google_invalid("* GenerateContentRequest.contents[" + std::to_string(i) +
                                          "].parts.function_response.response: must be an object");
                }
            }
        }
    }
    // Second pass: each model turn with function calls must carry a signature this fake issued.
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const json& turn = contents[i];
        if (calls_in(turn, "functionCall", "function_call") == 0 || turn.value("role", "") != "model") continue;
        // The first function call of a model turn carries the signature the answer came with.
        for (const auto& part : turn["parts"]) {
            if (!part.contains("functionCall") && !part.contains("function_call")) continue;
            const std::string name = part.contains("functionCall") ? part["functionCall"].value("name", "")
                                                                   : part["function_call"].value("name", "");
            // A missing signature is refused; the position in the message is the turn's index
            // counted from 1.
            if (!part.contains("thoughtSignature") || !part["thoughtSignature"].is_string()) {
                return google_invalid("Function call is missing a thought_signature in functionCall parts. This is "
                                      "required for tools to work correctly, and missing thought_signature may lead "
                                      "to degraded model performance. Additional data, function call `default_api:" +
                                      name + "` , position " + std::to_string(i + 1) +
                                      ". Please refer to https://ai.google.dev/gemini-api/docs/thought-signatures "
                                      "for more details.");
            }
            // signatures_ has its own mutex, separate from mutex_, and is filled by render.
            std::lock_guard lock(signatures_mutex_);
            // Only signatures this instance issued in render count, so a request replaying a call
            // must come after the reply that carried it, and one from another GoogleFake is
            // refused.
            if (!signatures_.count(part["thoughtSignature"].get<std::string>())) {
                return google_invalid("Corrupted thought signature.");
            }
            // Only the first call part of each model turn is checked.
            break;
        }
    }
    return std::nullopt;
}

FakeReply GoogleFake::render(const VendorScript& s, const VendorRequest& r) const {
    using K = VendorScript::Kind;
    switch (s.kind) {
        case K::error: return google_error(s.status, s.error_type, s.message);
        // A rejected key is a 400 INVALID_ARGUMENT rather than a 401.
        case K::reject_key: return google_invalid("API key not valid. Please pass a valid API key.");
        case K::permission_denied:
            return google_error(403, "PERMISSION_DENIED", "Permission denied: this API key may not use the model.");
        case K::no_credit:
            return google_error(429, "RESOURCE_EXHAUSTED",
                                "You exceeded your current quota, please check your plan and billing details.");
        case K::server_error: return google_error(503, "UNAVAILABLE", "The model is overloaded. Please try again later.");
        default: break;
    }
    const json usage = {{"promptTokenCount", tokens_of(r.body_text)},
                        {"candidatesTokenCount", tokens_of(s.text)},
                        {"totalTokenCount", tokens_of(r.body_text) + tokens_of(s.text)}};
    // no_choices gives no candidates, only prompt feedback with a block reason and the usage.
    if (s.kind == K::no_choices) return json_reply(200, {{"promptFeedback", {{"blockReason", "OTHER"}}}, {"usageMetadata", usage}});
    json content = {{"role", "model"}};
    // null_content leaves the content holding only its role, with no parts.
    if (s.kind != K::null_content) {
        json parts = json::array();
        // The text part is left out only for tool calls with empty text; a plain answer with empty
        // text still gets an empty text part.
        if (!s.text.empty() || s.kind != K::tool_calls) parts.push_back({{"text", s.text}});
        for (const auto& call : s.calls) {
            json part = {{"functionCall", {{"name", call.name}, {"args", call.arguments}}}};
            // The address comparison marks only the first call, the one function_turn_problem
            // later checks.
            if (&call == &s.calls.front()) {
                // The signature comes from the shared counter, so it is unique in the process, and
                // it is recorded before the reply leaves.
                const std::string signature = next_id("c2lnbmF0dXJl-");
                part["thoughtSignature"] = signature;
                std::lock_guard lock(signatures_mutex_);
                signatures_.insert(signature);
            }
            parts.push_back(std::move(part));
        }
        content = {{"parts", parts}, {"role", "model"}};
    }
    // finishReason is MAX_TOKENS for truncated scripts and STOP for the rest.
    json candidate = {{"content", content}, {"finishReason", s.kind == K::truncated ? "MAX_TOKENS" : "STOP"}, {"index", 0}};
    // modelVersion echoes the model taken from the request path.
    return json_reply(200, {{"candidates", json::array({candidate})}, {"usageMetadata", usage}, {"modelVersion", r.model}});
}

}  // namespace qv::fakes

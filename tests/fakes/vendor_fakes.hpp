// Loopback fakes of the four model vendors: Anthropic Messages (POST /v1/messages), OpenAI and
// Mistral chat completions (POST /v1/chat/completions) and Gemini generateContent
// (POST /v1beta/models/{model}:generateContent), plus the model lists that key tests read (GET /v1/models
// on OpenAI and Mistral, GET /v1beta/models on Gemini). Each reads the vendor's real request format,
// refuses what the vendor's published API refuses (unknown fields, out-of-range values, wrong
// types, missing or malformed keys) with that vendor's error body and status, answers in the
// vendor's real answer format, and records every request.
//
// Tool protocols are checked as the vendors check them: a follow-up turn whose tool calls lack their
// results (or results without their calls) is refused with 400.
//
// What a request gets, in order: the published-API check; the next scripted outcome (queue); the
// responder function, when set (the hook for scripted panels that answer by recognising the
// prompt); the default outcome.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace qv::fakes {

using vendor_json = nlohmann::ordered_json;

// One tool call a fake model asks for.
struct FakeToolCall {
    std::string id;
    std::string name;
    vendor_json arguments = vendor_json::object();
};

// What a fake vendor does with one model request, in vendor-neutral terms; each fake renders it in
// its own wire format.
struct VendorScript {
    enum class Kind {
        answer,             // a finished answer holding `text`
        truncated,          // an answer cut at the output cap, holding `text`
        tool_calls,         // the model asks for `calls` (with `text` before them when not empty)
        no_choices,         // OpenAI/Mistral: empty `choices`; Gemini: no candidates; Anthropic: no content
        null_content,       // OpenAI/Mistral: content null; Gemini: a candidate without parts
        error,              // an error answer: `status`, `error_type`, `message` in the vendor's error body
        reject_key,         // the vendor's answer to a wrong key
        permission_denied,  // the vendor's answer to a key without access to the model
        no_credit,          // the vendor's answer for an empty account or exhausted quota
        server_error,       // the vendor's overloaded / internal error answer
        hang,               // no answer at all; the connection stays open
        raw,                // `status` and `body` exactly as given
    };

    Kind kind = Kind::answer;
    std::string text;
    std::vector<FakeToolCall> calls;
    int status = 200;
    std::string error_type;
    std::string message;
    std::string body;
    // How long the fake waits before answering (or before going silent, for `hang`); the wait is a
    // timer on the fake's loop, so other requests are served meanwhile.
    std::chrono::milliseconds delay{0};
    // Met before answering, when set (see Rendezvous).
    std::shared_ptr<Rendezvous> rendezvous;

    static VendorScript answer(std::string text);
    static VendorScript answer_json(const vendor_json& value);
    static VendorScript truncated(std::string partial_text);
    static VendorScript tool_calls(std::vector<FakeToolCall> calls, std::string text = "");
    static VendorScript no_choices();
    static VendorScript null_content();
    static VendorScript error(int status, std::string error_type, std::string message);
    static VendorScript reject_key();
    static VendorScript permission_denied();
    static VendorScript no_credit();
    static VendorScript server_error();
    static VendorScript hang();
    static VendorScript raw(int status, std::string body);
};

// One model request as the fake read it.
struct VendorRequest {
    std::string path;   // e.g. "/v1/messages"
    std::string query;  // the URL's query ("" when none)
    HttpHeaders headers;
    std::string body_text;  // the body bytes as received
    vendor_json body;       // the body parsed (discarded value when it is not JSON)
    std::string key;        // the key where this vendor reads it ("" when absent)
    std::string model;      // from the body, or for Gemini from the path
    std::string system;     // the system prompt's text, however it was sent
    std::string user;       // the text of the last user turn that has text (its text parts joined);
                            // turns holding only tool results are passed over
    bool tools_offered = false;             // the request offers tools to call
    std::vector<std::string> tool_results;  // every tool result in the conversation, in order, as text
};

// Answers a request instead of the default outcome; nullopt falls through to the default.
using VendorResponder = std::function<std::optional<VendorScript>(const VendorRequest&)>;

class VendorFake {
public:
    virtual ~VendorFake() = default;
    VendorFake(const VendorFake&) = delete;
    VendorFake& operator=(const VendorFake&) = delete;

    // "http://127.0.0.1:<port>": what the vendor's base URL is pointed at.
    std::string base_url() const { return server_.base_url(); }

    // Queues outcomes, used one per model request in order.
    void push(VendorScript script);
    // Consulted when the queue is empty; replaces an earlier responder (an empty one removes it).
    void set_responder(VendorResponder responder);
    // What a request gets when neither queue nor responder answers (initially answer("{}")).
    void set_default(VendorScript script);
    // When set, any other key gets the vendor's wrong-key answer.
    void expect_key(std::string key);

    // Queues outcomes of the models-list route (GET), used one per list request before the default
    // list (an `answer` script gives that list, after its delay); error kinds render as the vendor's
    // error answers. The expected key is checked first.
    void push_models_list(VendorScript script);
    // Every models-list request received, in order (refused ones included); they are not model requests.
    std::vector<VendorRequest> models_list_requests() const;

    // Every model request received, in order (refused ones included).
    std::vector<VendorRequest> requests() const;
    std::size_t request_count() const;
    // The last request; throws std::out_of_range when there is none.
    VendorRequest last_request() const;
    // When each answered request was read and when its answer was written, in order of answering.
    std::vector<FakeExchange> exchanges() const { return server_.exchanges(); }
    // Connections the client closed while the fake held them open (after a hang, for example).
    bool wait_for_disconnects(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return server_.wait_for_disconnects(count, timeout);
    }

protected:
    VendorFake() = default;
    // Installs the route; called by each fake's constructor.
    void serve(std::string path, PathMatch match);

    // Installs the models-list route (GET `path`); called by the fakes that have one.
    void serve_models_list(std::string path);
    // The vendor's list of models in its wire format.
    virtual vendor_json models_list_body() const { return vendor_json::object(); }

    // The vendor's reading of a request (key, model, system, user).
    virtual VendorRequest read(const FakeRequest& request) const = 0;
    // Why the vendor's published API refuses the request, as its error answer; nullopt to accept.
    virtual std::optional<FakeReply> refuse(const VendorRequest& request) const = 0;
    // The outcome in the vendor's wire format.
    virtual FakeReply render(const VendorScript& script, const VendorRequest& request) const = 0;

    // Common reading of the parts every vendor shares.
    static VendorRequest read_common(const FakeRequest& request);
    // A success answer as JSON.
    static FakeReply json_reply(int status, const vendor_json& body);

private:
    FakeReply answer(const FakeRequest& request);
    FakeReply answer_models_list(const FakeRequest& request);

    mutable std::mutex mutex_;
    std::deque<VendorScript> queue_;
    std::deque<VendorScript> models_list_queue_;
    std::vector<VendorRequest> models_list_requests_;
    VendorResponder responder_;
    VendorScript default_ = VendorScript::answer("{}");
    std::optional<std::string> expected_key_;
    std::vector<VendorRequest> requests_;
    FakeServer server_;  // last: its thread stops before the state above goes away
};

// Anthropic Messages.
class AnthropicFake : public VendorFake {
public:
    AnthropicFake();

protected:
    VendorRequest read(const FakeRequest& request) const override;
    std::optional<FakeReply> refuse(const VendorRequest& request) const override;
    FakeReply render(const VendorScript& script, const VendorRequest& request) const override;
};

// OpenAI Chat Completions; also the base of the Mistral fake, which shares the surface.
class OpenAiFake : public VendorFake {
public:
    OpenAiFake();

protected:
    explicit OpenAiFake(bool mistral);
    vendor_json models_list_body() const override;
    VendorRequest read(const FakeRequest& request) const override;
    std::optional<FakeReply> refuse(const VendorRequest& request) const override;
    FakeReply render(const VendorScript& script, const VendorRequest& request) const override;

    // The error answer in this vendor's body shape.
    virtual FakeReply error_reply(int status, const std::string& type, const std::string& message) const;
    bool mistral_ = false;
};

// Mistral's OpenAI-compatible chat completions (text and vision).
class MistralFake : public OpenAiFake {
public:
    MistralFake();

protected:
    std::optional<FakeReply> refuse(const VendorRequest& request) const override;
    FakeReply render(const VendorScript& script, const VendorRequest& request) const override;
    FakeReply error_reply(int status, const std::string& type, const std::string& message) const override;
};

// Gemini generateContent. Like Gemini 3, it signs the first function call of every answer with a
// `thoughtSignature` and refuses (400) a follow-up whose function-call turn lost or altered it.
class GoogleFake : public VendorFake {
public:
    GoogleFake();

protected:
    vendor_json models_list_body() const override;
    VendorRequest read(const FakeRequest& request) const override;
    std::optional<FakeReply> refuse(const VendorRequest& request) const override;
    FakeReply render(const VendorScript& script, const VendorRequest& request) const override;

private:
    std::optional<FakeReply> function_turn_problem(const vendor_json& contents) const;

    mutable std::mutex signatures_mutex_;
    mutable std::set<std::string> signatures_;  // every thoughtSignature handed out
};

}  // namespace qv::fakes

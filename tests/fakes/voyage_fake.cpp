// Voyage embeddings fake: request parsing, scripted failures and the list-of-embeddings answer.
#include "tests/fakes/voyage_fake.hpp"

#include <nlohmann/json.hpp>

namespace qv::fakes {

namespace {

using json = nlohmann::ordered_json;

// The body the service sends for a missing or invalid key.
constexpr const char* INVALID_KEY_BODY = R"({"detail":"Provided API key is invalid."})";

}  // namespace

// Registers the single POST route, so every embeddings request goes through answer, which guards
// the script queue, the request log and the expected key with mutex_.
VoyageFake::VoyageFake() {
    server_.handle("POST", "/v1/embeddings", [this](const FakeRequest& r) { return answer(r); });
}

// Worked example: "ab" has bytes 97 and 98, so the vector is {2, 195, 98, 0.5}, and empty text
// gives {0, 0, 0, 0.5}. Reading bytes as unsigned char keeps bytes above 127 positive in the sum.
std::vector<double> VoyageFake::vector_for(const std::string& text) {
    double sum = 0.0;
    for (unsigned char c : text) sum += c;
    const double last = text.empty() ? 0.0 : static_cast<unsigned char>(text.back());
    return {static_cast<double>(text.size()), sum, last, 0.5};
}

// Scripts queue in call order, and answer takes one per request that gets past the body check and
// the expected-key check.
void VoyageFake::fail_next(int status, std::string body) {
    std::lock_guard lock(mutex_);
    scripts_.push_back({Script::Kind::fail, status, std::move(body), 0});
}

void VoyageFake::reject_key_next() { fail_next(401, INVALID_KEY_BODY); }

void VoyageFake::hang_next() {
    std::lock_guard lock(mutex_);
    scripts_.push_back({Script::Kind::hang, 0, "", 0});
}

// A `missing` at least as large as the request's input count yields an empty data list.
void VoyageFake::answer_short_next(std::size_t missing) {
    std::lock_guard lock(mutex_);
    scripts_.push_back({Script::Kind::short_answer, 0, "", missing});
}

std::vector<VoyageFake::Request> VoyageFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void VoyageFake::expect_key(std::string key) {
    std::lock_guard lock(mutex_);
    expected_key_ = std::move(key);
}

// The steps run in this order: parse the body, record the request, check the expected key, take a
// script, check the Bearer prefix, then play the script or build the full list. A body that is not
// an object with an `input` array gets 400 before anything is recorded.
FakeReply VoyageFake::answer(const FakeRequest& r) {
    Request seen;
    seen.authorization = r.headers.get("Authorization");
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("input") || !body["input"].is_array()) {
        return FakeReply::json(400, R"({"detail":"Request body is not a valid embeddings request."})");
    }
    // Non-string inputs are kept as their JSON text, so 5 becomes "5" and still gets a vector.
    for (const auto& t : body["input"]) seen.input.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    seen.model = body.value("model", "");
    seen.input_type = body.value("input_type", "");

    Script script{Script::Kind::short_answer, 0, "", 0};
    bool scripted = false;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
        // The expected-key check comes before the queue is touched, so a wrong key leaves every
        // scripted outcome in place.
        if (expected_key_ && seen.authorization != "Bearer " + *expected_key_) return FakeReply::json(401, INVALID_KEY_BODY);
        if (!scripts_.empty()) {
            script = scripts_.front();
            scripts_.pop_front();
            scripted = true;
        }
    }
    // This check runs after a script was taken, so a request without a "Bearer " prefix uses up
    // one scripted outcome.
    if (seen.authorization.rfind("Bearer ", 0) != 0) return FakeReply::json(401, INVALID_KEY_BODY);
    if (scripted && script.kind == Script::Kind::fail) return FakeReply::json(script.status, script.body);
    if (scripted && script.kind == Script::Kind::hang) return FakeReply::hang();

    std::size_t count = seen.input.size();
    // With 5 inputs and missing 2, the answer holds vectors 0 to 2. With missing 7, count becomes
    // 0 instead of wrapping around below zero.
    if (scripted) count = script.missing < count ? count - script.missing : 0;
    json data = json::array();
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < count; ++i) {
        data.push_back({{"object", "embedding"}, {"embedding", vector_for(seen.input[i])}, {"index", i}});
        // Rough token estimate: a 10-byte text counts 10/4 + 1 = 3.
        tokens += seen.input[i].size() / 4 + 1;
    }
    json out = {{"object", "list"}, {"data", std::move(data)}, {"model", seen.model}, {"usage", {{"total_tokens", tokens}}}};
    return FakeReply::json(200, out.dump());
}

}  // namespace qv::fakes

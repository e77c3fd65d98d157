// The NLI judge: asks a chat model whether one claim entails, contradicts or is neutral to another,
// with a per-judge cache of ordered claim pairs. It degrades to "neutral" instead of failing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/errors.hpp"

namespace qv {

// The judge failed.
QV_DEFINE_ERROR(NliError, Error);
// No Anthropic key, or the key was rejected. Never retried.
QV_DEFINE_ERROR(NliAuthError, NliError);

// What a judge model call throws when the vendor answers with an error: the HTTP status, 0 when
// there was none (a connection failure). The judge decides from the status whether to retry.
class NliVendorError : public Error {
public:
    NliVendorError(int status, const std::string& message) : Error(message), status_(status) {}
    std::string_view name() const noexcept override { return "NliVendorError"; }
    int status() const noexcept { return status_; }

private:
    int status_;
};

enum class NliLabel { entail, contradict, neutral };

// "entail", "contradict" or "neutral".
std::string_view to_string(NliLabel label);

// The label for exactly one of the three strings, else nothing.
std::optional<NliLabel> parse_nli_label(std::string_view text);

struct NliResult {
    NliLabel label = NliLabel::neutral;
    double confidence = 0.0;  // the judge's own figure; 0.0 on every fallback
    std::string rationale;
    // True when the label is the neutral stand-in for a judgement the judge could not make
    // (retries exhausted, or an error in judge_many), not the model's verdict.
    bool fallback = false;
};

// One judge request: the system prompt and the user message in, the joined text of the answer's
// text blocks out. The caller binds the vendor, model, token cap and temperature, looks the key up
// afresh and switches the vendor client's own retries off. Throws NliVendorError for an error
// answer; anything else it throws escapes the judge.
using NliModelCall = std::function<awaitable<std::string>(std::string system, std::string user)>;

// The SHA-256 (lower-case hex) of "<bytes of A>:" A "<bytes of B>:" B; the length prefixes keep every
// pair apart. Ordered: (A, B) and (B, A) differ.
std::string nli_pair_key(std::string_view claim_a, std::string_view claim_b);

// The judge's fixed English system prompt.
const std::string& nli_system_prompt();

// "CLAIM A:\n<a>\n\nCLAIM B:\n<b>\n\nClassify the relationship now."
std::string nli_user_message(std::string_view claim_a, std::string_view claim_b);

// Reads a judge answer: strips a code fence, parses strictly, then through the lenient repair,
// and validates the object (exactly `label`, `confidence`, `rationale`). Throws NliError naming
// what failed.
NliResult parse_nli_response(std::string_view text);

class NliJudge {
public:
    NliJudge(NliJudgeConfig config, NliModelCall call);

    const NliJudgeConfig& config() const noexcept { return config_; }

    // The cached classification of the ordered pair, or a fresh one that is then cached (a neutral
    // fallback after exhausted retries included). Throws NliError for an unsupported provider or a
    // request the vendor rejects, NliAuthError for a missing or rejected key; other errors of the
    // model call escape as they are. Nothing is cached when it throws.
    awaitable<NliResult> judge(std::string claim_a, std::string claim_b);

    // One result per pair, in input order, all pairs judged concurrently. A pair whose judgement
    // throws becomes an uncached neutral fallback; only cancellation of the calling task escapes.
    awaitable<std::vector<NliResult>> judge_many(std::vector<std::pair<std::string, std::string>> pairs);

    // Number of cached pairs.
    std::size_t cache_size() const noexcept { return cache_.size(); }

private:
    // judge() with the pair's key made already.
    awaitable<NliResult> judge_keyed(std::string key, std::string claim_a, std::string claim_b);
    awaitable<NliResult> classify(const std::string& claim_a, const std::string& claim_b);

    NliJudgeConfig config_;
    NliModelCall call_;
    // Touched only from the event loop, so it needs no lock.
    std::map<std::string, NliResult> cache_;
};

}  // namespace qv

// The NLI judge: prompt, answer parsing and validation, the retry ladder with its neutral fallback,
// the pair cache and the concurrent batch.
#include "backend/consensus/nli_judge.hpp"

#include <fmt/format.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>

#include "backend/constants.hpp"
#include "backend/consensus/retry.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/json.hpp"
#include "backend/util/json_limits.hpp"
#include "backend/panel/json_extract.hpp"
#include "backend/util/text.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace {

const LogChannel& log_channel() {
    static const LogChannel channel("nli_judge");
    return channel;
}

using text::trim;
using text::utf8_length;

// Checks the answer object: exactly the three keys, a known label, a number and a text.
// Returns an explanation of the first fault, or "" when the object is valid.
std::string validation_fault(const json& parsed) {
    if (!parsed.is_object()) return "expected a JSON object";
    for (const auto& [key, value] : parsed.items()) {
        if (key != "label" && key != "confidence" && key != "rationale") {
            return fmt::format("unexpected key '{}'", key);
        }
    }
    for (const char* key : {"label", "confidence", "rationale"}) {
        if (!parsed.contains(key)) return fmt::format("missing key '{}'", key);
    }
    const json& label = parsed["label"];
    if (!label.is_string() || !parse_nli_label(label.get<std::string>())) {
        return "label: must be one of 'entail', 'contradict', 'neutral'";
    }
    if (!parsed["confidence"].is_number()) return "confidence: must be a number";
    if (!parsed["rationale"].is_string()) return "rationale: must be a string";
    return "";
}

NliResult neutral_fallback(std::string rationale) {
    return NliResult{NliLabel::neutral, 0.0, std::move(rationale), true};
}

// The error kind's name as users see it, and its message.
std::pair<std::string, std::string> describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return {std::string(e.name()), e.what()};
    } catch (const boost::system::system_error& e) {
        return {"system_error", e.what()};
    } catch (const std::exception& e) {
        return {"Exception", e.what()};
    } catch (...) {
        return {"Exception", "unknown error"};
    }
}

}  // namespace

std::string_view to_string(NliLabel label) {
    switch (label) {
        case NliLabel::entail: return "entail";
        case NliLabel::contradict: return "contradict";
        case NliLabel::neutral: return "neutral";
    }
    return "neutral";
}

std::optional<NliLabel> parse_nli_label(std::string_view text) {
    for (NliLabel l : {NliLabel::entail, NliLabel::contradict, NliLabel::neutral}) {
        if (to_string(l) == text) return l;
    }
    return std::nullopt;
}

std::string nli_pair_key(std::string_view claim_a, std::string_view claim_b) {
    // Each claim is preceded by its byte length, so no two different pairs join to the same text
    // (with a plain separator, "x||" + "y" and "x" + "||y" would).
    return sha256_hex(fmt::format("{}:{}{}:{}", claim_a.size(), claim_a, claim_b.size(), claim_b));
}

const std::string& nli_system_prompt() {
    static const std::string prompt = [] {
        json shape = json::object();
        shape["label"] = "entail | contradict | neutral";
        shape["confidence"] = 0.0;
        shape["rationale"] = "<one-sentence justification>";
        return std::string(
                   "You are an expert natural-language-inference (NLI) judge. Given two claims, you "
                   "classify the logical relationship between them.\n"
                   "\n"
                   "LABELS:\n"
                   "entail       : claim A logically supports or implies claim B\n"
                   "contradict   : claim A and claim B cannot both be true simultaneously\n"
                   "neutral      : no clear entailment or contradiction (the claims are about\n"
                   "               different matters, or agreement/disagreement is unclear)\n"
                   "\n"
                   "You must respond with a single JSON object matching this shape, and nothing else:\n") +
               dump_pretty(shape) +
               "\n"
               "\n"
               "`confidence` is a number between 0.0 and 1.0 reflecting your confidence in the label.\n"
               "`rationale` is a one-sentence justification. Do NOT emit any text outside the\n"
               "JSON object.";
    }();
    return prompt;
}

std::string nli_user_message(std::string_view claim_a, std::string_view claim_b) {
    return fmt::format("CLAIM A:\n{}\n\nCLAIM B:\n{}\n\nClassify the relationship now.", claim_a, claim_b);
}

NliResult parse_nli_response(std::string_view text) {
    const json parsed = parse_judge_json(text, [](const JudgeJsonFailure& f) {
        // The answer may restate the claims, which are the user's text: the error (logged on every
        // retry) tells its length only.
        throw NliError(fmt::format("Judge returned malformed response ({}; repair failed: {}; {} bytes)",
                                   f.strict_error, f.repair_error, f.body.size()));
    });
    if (std::string fault = validation_fault(parsed); !fault.empty()) {
        throw NliError(fmt::format("Judge response failed schema validation: {} ({} bytes)", fault,
                                   dump_compact(parsed).size()));
    }
    return NliResult{*parse_nli_label(parsed["label"].get<std::string>()), parsed["confidence"].get<double>(),
                     parsed["rationale"].get<std::string>(), false};
}

NliJudge::NliJudge(NliJudgeConfig config, NliModelCall call) : config_(std::move(config)), call_(std::move(call)) {}

awaitable<NliResult> NliJudge::judge(std::string claim_a, std::string claim_b) {
    std::string key = nli_pair_key(claim_a, claim_b);
    return judge_keyed(std::move(key), std::move(claim_a), std::move(claim_b));
}

awaitable<NliResult> NliJudge::judge_keyed(std::string key, std::string claim_a, std::string claim_b) {
    if (auto it = cache_.find(key); it != cache_.end()) co_return it->second;
    NliResult result = co_await classify(claim_a, claim_b);
    cache_[key] = result;
    co_return result;
}

awaitable<NliResult> NliJudge::classify(const std::string& claim_a, const std::string& claim_b) {
    if (config_.provider != Provider::anthropic) {
        throw NliError(fmt::format("Only 'anthropic' is supported, got '{}'", to_string(config_.provider)));
    }
    if (!co_await get_key_async("anthropic")) throw NliAuthError("No Anthropic API key available — the NLI judge needs it");

    const std::string& system = nli_system_prompt();
    const std::string user = nli_user_message(claim_a, claim_b);
    const auto attempt_bound = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(CallTimeouts::NLI_JUDGE_SECONDS));
    std::string last_error;

    for (int attempt = 1; attempt <= PROVIDER_ATTEMPTS; ++attempt) {
        try {
            auto call = call_(system, user);
            std::optional<std::string> answer = co_await with_deadline(std::move(call), attempt_bound);
            if (!answer) {
                last_error = fmt::format("timed out after {:.0f}s", CallTimeouts::NLI_JUDGE_SECONDS);
                log_channel().warning("NLI judge attempt {}/{} timed out after {:.0f}s", attempt,
                                      PROVIDER_ATTEMPTS, CallTimeouts::NLI_JUDGE_SECONDS);
            } else {
                co_return parse_nli_response(*answer);
            }
        } catch (const NliVendorError& e) {
            const int status = e.status();
            if (status == 401 || status == 403) {
                throw NliAuthError(fmt::format("Anthropic rejected the key ({})", status));
            }
            if (status == 400 || status == 404 || status == 422) {
                throw NliError(fmt::format("Anthropic rejected the NLI request ({}): {}", status, e.what()));
            }
            last_error = e.what();
            log_channel().warning("NLI judge attempt {}/{} failed (status={}): {}", attempt, PROVIDER_ATTEMPTS,
                                  status == 0 ? std::string("None") : std::to_string(status), e.what());
        } catch (const NliError& e) {
            last_error = e.what();
            log_channel().warning("NLI judge attempt {}/{} parse error: {}", attempt, PROVIDER_ATTEMPTS, e.what());
        }
        if (attempt < PROVIDER_ATTEMPTS) co_await wait_before_retry(attempt - 1);
    }
    log_channel().error("NLI judge failed after {} retries — degrading to neutral. Last error: {}",
                        Retries::PROVIDER_COUNT, last_error);
    co_return neutral_fallback(
        fmt::format("NLI judge unavailable after {} retries ({})", Retries::PROVIDER_COUNT, last_error));
}

awaitable<std::vector<NliResult>> NliJudge::judge_many(std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<NliResult> results;
    if (pairs.empty()) co_return results;

    // Most pairs of a round were judged in an earlier one: those are answered from the cache here,
    // and only the new ones are started as calls of their own, with the key made here (a key hashes
    // both claims, and a round's pairs are many).
    std::vector<std::optional<NliResult>> known(pairs.size());
    std::vector<std::size_t> asked;
    std::vector<std::string> asked_keys;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::string key = nli_pair_key(pairs[i].first, pairs[i].second);
        if (auto it = cache_.find(key); it != cache_.end()) {
            known[i] = it->second;
        } else {
            asked.push_back(i);
            asked_keys.push_back(std::move(key));
        }
    }

    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, judge_keyed({}, {}, {}), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(asked.size());
    for (std::size_t k = 0; k < asked.size(); ++k) {
        const auto& pair = pairs[asked[k]];
        ops.push_back(asio::co_spawn(executor, judge_keyed(std::move(asked_keys[k]), pair.first, pair.second), asio::deferred));
    }

    std::vector<std::exception_ptr> errors(asked.size());
    std::vector<NliResult> values(asked.size());
    if (!ops.empty()) {
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto [order, group_errors, group_values] =
            co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        errors = std::move(group_errors);
        values = std::move(group_values);
    }

    // A cancelled surrounding task must stop, not carry on with neutral stand-ins.
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }

    for (std::size_t k = 0; k < asked.size(); ++k) {
        const std::size_t i = asked[k];
        if (!errors[k]) {
            known[i] = std::move(values[k]);
            continue;
        }
        auto [type, message] = describe(errors[k]);
        // Claims are the user's text and stay out of the log: their lengths are enough to find the pair.
        log_channel().warning("NLI judge pair failed (A: {} chars, B: {} chars): {} — using neutral",
                              utf8_length(pairs[i].first), utf8_length(pairs[i].second), message);
        known[i] = neutral_fallback(fmt::format("Batch fallback after unexpected {}: {}", type, message));
    }
    results.reserve(pairs.size());
    for (auto& result : known) results.push_back(std::move(*result));
    co_return results;
}

}  // namespace qv

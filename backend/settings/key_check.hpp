// Key tests: one cheap authenticated request per secret slot that tells whether a candidate key
// works. Used before a key is stored, by the verify buttons and by the start-up key health summary.
// The key travels only in that one request; it never reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// test_key was asked about a slot that has no validator.
QV_DEFINE_ERROR(KeyTestArgumentError, Error);

// What the validator saw, which decides the verify status.
enum class KeyVerdict {
    valid,     // the service accepted the key
    rejected,  // the service (or a local check) refused the key itself
    quota,     // 429, or an answer speaking of quota or insufficient credit: the key may be fine
    unknown,   // anything else: another status, a time-out, no connection
};

struct TestResult {
    bool valid = false;
    std::int64_t latency_ms = 0;  // from the start of the validator call to its end, truncated
    std::optional<std::string> error;
    KeyVerdict verdict = KeyVerdict::unknown;
};

// {"valid", "latency_ms", "error"}.
json test_result_json(const TestResult& result);

// The verify status of a result: "valid", "invalid", "quota" or "unknown".
std::string_view verify_status(const TestResult& result);

// The limit of one key test.
inline constexpr std::chrono::milliseconds KEY_TEST_TIMEOUT{std::chrono::seconds(10)};

struct KeyTestOptions {
    std::chrono::milliseconds timeout = KEY_TEST_TIMEOUT;
};

// Whether the slot has a validator (the nine secret slots do).
bool has_validator(std::string_view slot);

// Whether the key holds a control character: such a value would split the request's header.
bool key_has_control_characters(std::string_view key);

// Tests the trimmed key with the slot's validator: at most one request, no retry, the time-out of
// `options`. A blank key gives "Empty key" with latency 0 and no request; a key with control
// characters is refused without a request. Never throws for a bad key or vendor trouble: every
// outcome is a result whose error never holds the key. Throws KeyTestArgumentError "No validator for
// provider '<slot>'" for a slot without validator.
awaitable<TestResult> test_key(std::string slot, std::string key, KeyTestOptions options = {});

}  // namespace qv

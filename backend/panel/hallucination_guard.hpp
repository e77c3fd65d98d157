// The anti-hallucination clause every panel phase call (Phase 1, critique, synthesis) carries at the
// end of its system prompt. No other model call gets it.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The fixed clause: twenty lines between a leading and a trailing line break.
extern const std::string_view HALLUCINATION_GUARD_CLAUSE;

// The system prompt with the clause appended: unchanged when it already holds
// "ANTI-HALLUCINATION PROTOCOL", otherwise trailing whitespace stripped and the clause added.
// Idempotent. Never throws (beyond allocation).
std::string inject_into_system(std::string_view system_prompt);

}  // namespace qv

// Text of the anti-hallucination clause and its idempotent injection.
#include "backend/panel/hallucination_guard.hpp"

#include "backend/util/text.hpp"

namespace qv {
namespace {

constexpr std::string_view GUARD_MARKER = "ANTI-HALLUCINATION PROTOCOL";

constexpr std::string_view CLAUSE_TEXT =
    "\n"
    "ANTI-HALLUCINATION PROTOCOL (binding):\n"
    "  1. If you do NOT have enough information to answer confidently, the correct answer is\n"
    "     to say so. Mark affected claims with `epistemic_status: insufficient_data` and\n"
    "     explain what evidence would be needed to answer. Do NOT invent plausible-sounding\n"
    "     claims to fill the gap. An honest \"I don't know\" is more valuable than a confident\n"
    "     fabrication.\n"
    "  2. Never invent citations, study names, author names, years, or URLs. If you cannot\n"
    "     name a specific source, mark the evidence as `[unverified]` or set\n"
    "     `epistemic_status: speculation`. Fabricated citations are the single worst failure\n"
    "     mode and will be treated as an integrity violation.\n"
    "  3. Every claim MUST carry an `epistemic_status`:\n"
    "       - `confirmed`           : directly supported by a citable source you can name\n"
    "       - `reasonable_inference`: follows from accepted principles; not directly cited\n"
    "       - `speculation`         : plausible but unverified; mark clearly as such\n"
    "       - `insufficient_data`   : you lack the information to assess this claim at all\n"
    "  4. Distinguish \"I am confident in this claim\" (high confidence + confirmed or\n"
    "     reasonable_inference) from \"this is the standard answer\" (which may be\n"
    "     speculation if the evidence is weak).\n"
    "  5. When the question has no well-supported answer, say that explicitly rather than\n"
    "     choosing the most plausible-sounding option.\n";

}  // namespace

const std::string_view HALLUCINATION_GUARD_CLAUSE = CLAUSE_TEXT;

std::string inject_into_system(std::string_view system_prompt) {
    if (system_prompt.find(GUARD_MARKER) != std::string_view::npos) return std::string(system_prompt);
    std::string out(text::trim_right(system_prompt));
    out += CLAUSE_TEXT;
    return out;
}

}  // namespace qv

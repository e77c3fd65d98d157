// Messages of the panel engine's structured error and signal kinds.
#include "backend/panel/errors.hpp"

#include "backend/util/text.hpp"

#include <fmt/core.h>

namespace qv {
namespace {

std::string phase1_failed_message(const std::vector<Phase1Failed::Failure>& failures) {
    std::string details;
    for (const auto& failure : failures) {
        if (!details.empty()) details += "; ";
        details += fmt::format("{}: {}: {}", failure.member_name, failure.error_name,
                               text::utf8_prefix(failure.error_message, 200));
    }
    return fmt::format("Phase 1 failed — {} member(s) did not seal. {}", failures.size(), details);
}

std::string clarification_message(const std::vector<ClarificationPauseRequested::Question>& questions,
                                  const std::string& source) {
    std::string flat;
    for (const auto& q : questions) {
        if (!flat.empty()) flat += "; ";
        flat += q.question;
    }
    return fmt::format("Clarification pause ({}): {}", source, text::utf8_prefix(flat, 300));
}

}  // namespace

Phase1Failed::Phase1Failed(std::vector<Failure> failures)
    : ModelError(phase1_failed_message(failures)), failures_(std::move(failures)) {}

ClarificationPauseRequested::ClarificationPauseRequested(std::vector<Question> questions,
                                                         std::string source)
    : questions_(std::move(questions)),
      source_(std::move(source)),
      message_(clarification_message(questions_, source_)) {}

}  // namespace qv

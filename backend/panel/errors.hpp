// Error kinds of the panel engine. Their names reach the user in failure events and are matched by
// name there, so they are part of the interface. Also holds the clarification control signal, which
// is deliberately not an error kind.
#pragma once

#include "backend/util/errors.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qv {

// A model call failed, after any retries. Base of the kinds below.
QV_DEFINE_ERROR(ModelError, Error);
// The answer was not JSON even after repair, or did not validate against the phase's record.
QV_DEFINE_ERROR(ModelSchemaError, ModelError);
// Key missing or rejected, or the vendor account has no credit. Never retried.
QV_DEFINE_ERROR(ModelAuthError, ModelError);
// A permanent request error (bad parameter, unknown model) or an answer cut off at the output cap.
// Never retried.
QV_DEFINE_ERROR(ModelConfigError, ModelError);

// A seat's tool loop failed (tool-call budget exceeded, empty answer, vendor failure). The model
// client turns it into a retryable ModelError.
QV_DEFINE_ERROR(ToolLoopError, Error);
// A tool loop failure that retrying cannot mend (request refused, answer cut at the cap, no final
// answer). The model client turns it into ModelConfigError.
QV_DEFINE_ERROR(ToolLoopConfigError, ToolLoopError);

// A parsed model answer does not fit a phase output record. what() is the validator's explanation
// only (e.g. "key_claims: must hold at least one item"); the model client wraps it into a
// ModelSchemaError that names the record. Not a ModelError: nothing but that wrapper should see it.
QV_DEFINE_ERROR(SchemaValidationError, Error);

// Phase 1 ended with members that did not seal.
class Phase1Failed : public ModelError {
public:
    struct Failure {
        std::string member_name;
        std::string error_name;     // the failing error kind's name, e.g. "ModelAuthError"
        std::string error_message;  // its full message
    };

    // `failures` in panel order. The message is
    // "Phase 1 failed — {n} member(s) did not seal. {details}" with one
    // "{name}: {error name}: {first 200 characters of the message}" per failure, joined with "; ".
    explicit Phase1Failed(std::vector<Failure> failures);

    std::string_view name() const noexcept override { return "Phase1Failed"; }
    const std::vector<Failure>& failures() const noexcept { return failures_; }

private:
    std::vector<Failure> failures_;
};

// Control signal, not an error: the run pauses for the user's answers. It derives from neither
// ModelError nor qv::Error so that no handler of those catches it by accident; only the runner does.
class ClarificationPauseRequested : public std::exception {
public:
    struct Question {
        std::string question;
        std::vector<std::string> asked_by;
    };

    // `source` is "phase1_5" (the check after disclosure) or "phase3_moderator". The message is
    // "Clarification pause ({source}): {flat}" where flat is the question texts joined with "; " and
    // cut to 300 characters.
    explicit ClarificationPauseRequested(std::vector<Question> questions,
                                         std::string source = "phase1_5");

    const char* what() const noexcept override { return message_.c_str(); }
    std::string_view name() const noexcept { return "ClarificationPauseRequested"; }
    const std::vector<Question>& questions() const noexcept { return questions_; }
    const std::string& source() const noexcept { return source_; }

private:
    std::vector<Question> questions_;
    std::string source_;
    std::string message_;
};

}  // namespace qv

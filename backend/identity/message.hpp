// The record of every panel utterance (Message, with its Claims and References): how one is built,
// serialised for files and live events, and read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/identity/ulid.hpp"
#include "backend/util/json.hpp"

namespace qv {

// A stored message or claim that lacks a field, or holds one of the wrong type.
QV_DEFINE_ERROR(MessageFormatError, IdentityError);

// A required key is absent; key() names it and the text says "missing required key '<key>'".
class MissingKeyError : public MessageFormatError {
public:
    MissingKeyError(std::string where, std::string key);
    std::string_view name() const noexcept override { return "MissingKeyError"; }
    const std::string& key() const noexcept { return key_; }

private:
    std::string key_;
};

// The message roles and reference kinds readers and the front end understand.
namespace message_role {
inline constexpr std::string_view PHASE1_POSITION = "phase1_position";
inline constexpr std::string_view CRITIQUE = "critique";
inline constexpr std::string_view RESPONSE = "response";
inline constexpr std::string_view SYNTHESIS = "synthesis";
inline constexpr std::string_view MODERATOR = "moderator";
inline constexpr std::string_view USER_INTERRUPT = "user_interrupt";
inline constexpr std::string_view SYSTEM_ERROR = "system_error";
}  // namespace message_role

namespace reference_kind {
inline constexpr std::string_view CITES = "cites";
inline constexpr std::string_view CRITIQUES = "critiques";
inline constexpr std::string_view AGREES_WITH = "agrees_with";
inline constexpr std::string_view UPDATES = "updates";
}  // namespace reference_kind

// One numbered claim; `id` is the message id followed by ".c01", ".c02", ... ".c100".
struct Claim {
    std::string id;
    std::string text;
    std::vector<std::string> evidence;
    bool speculation = false;

    bool operator==(const Claim&) const = default;
};

// A pointer at an earlier message (bare id) or claim (message id plus ".cNN").
struct Reference {
    std::string target_id;
    std::string kind;  // one of reference_kind

    bool operator==(const Reference&) const = default;
};

// One panel utterance. Never assembled by hand: made by build_message or read by Message::from_dict,
// and not changed afterwards.
struct Message {
    std::string id;         // ULID
    std::string timestamp;  // YYYY-MM-DDTHH:MM:SS.mmmZ
    int phase = 0;
    std::optional<int> round;  // Phase 3 round; none outside rounds
    std::string model_name;
    std::string role;  // one of message_role
    std::string stream_id;
    std::string session_id;
    std::optional<std::string> parent_id;
    std::vector<Reference> references;
    std::string content_full;
    std::optional<std::string> content_short;
    std::vector<Claim> claims;

    // The serialised form: exactly the keys id, timestamp, phase, round, model_name, role, stream_id,
    // session_id, parent_id, references, content_full, content_short, claims, in that order; absent
    // values as null, empty lists as [].
    json as_dict() const;

    // Rebuilds a message from its serialised form. Required: id, timestamp, phase, model_name, role,
    // stream_id, session_id, content_full, and each claim's id and text, each reference's target_id
    // and kind; absent or null optional keys take their defaults. Claim ids are kept as stored.
    // Throws MissingKeyError naming an absent required key, MessageFormatError for a wrong type.
    static Message from_dict(const json& data);

    bool operator==(const Message&) const = default;
};

// The named arguments of build_message. Use designated initialisers:
//   build_message({.phase = 1, .round = std::nullopt, .model_name = "claude", ...});
struct MessageArgs {
    int phase = 0;
    std::optional<int> round;
    std::string model_name;
    std::string role;
    std::string stream_id;
    std::string session_id;
    std::string content_full;
    std::optional<std::string> content_short;
    // Raw claims, each an object with "text" and optionally "evidence" (list) and "speculation".
    std::vector<json> claims;
    std::optional<std::string> parent_id;
    std::vector<Reference> references;
    // The id to use when a message is rebuilt; empty means a fresh ULID.
    std::string message_id;
};

// The claim id for the 1-based position `n` of a claim in message `message_id`: "<id>.c01".
std::string claim_id(std::string_view message_id, std::size_t n);

// Builds a message stamped now: the given id or a fresh ULID, claims numbered from 1 in order (each
// with a copy of its evidence, empty when absent, and its speculation flag read as a truth value,
// false when absent), references and other fields copied. Throws MissingKeyError when a raw claim has
// no "text", MessageFormatError when a raw claim is not an object or its text is not text.
Message build_message(const MessageArgs& args);

}  // namespace qv

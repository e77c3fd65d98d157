// Stream branching: creating a branch stream at a point of its parent's history, the full history a
// stream continues from (its ancestors' messages up to each branch point, then its own), the score
// history it inherits, and a session's streams in tree order. Pure store helpers: nothing here starts
// a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/identity/message.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv::branching {

// A branch that cannot be made: a missing session or parent, a branch point the parent's history does
// not hold, an unusable name or moment. Its text is meant for the user.
QV_DEFINE_ERROR(BranchError, Error);

struct BranchRequest {
    std::string parent_stream_id{};
    std::optional<std::string> branch_point_message_id{};
    std::optional<std::string> branch_point_timestamp{};  // YYYY-MM-DDTHH:MM:SS.mmmZ
    std::optional<std::string> name{};                    // the new stream id; empty or none: a fresh ULID
    std::optional<std::string> branch_reason{};
    std::optional<std::string> branch_instruction{};
};

// Where a branch leaves its parent: the last inherited message and its timestamp. A timestamp without
// a message id is a moment before any message of the parent's history: the branch inherits nothing.
struct BranchPoint {
    std::optional<std::string> message_id;
    std::optional<std::string> timestamp;
};

// Resolves the branch point against the parent's full history (inherited part included):
// - a message id must name a message of that history (else BranchError); its timestamp is taken
//   unless one is given;
// - a moment alone gives the last message at or before it, or, when there is none, no message and
//   the moment itself (the branch then inherits nothing);
// - neither gives the history's last message (both none when the history is empty).
// Throws BranchError for an unknown message id or a moment not in the stored timestamp form, and the
// store's errors.
BranchPoint resolve_branch_point(const Persistence& store, std::string_view session_id,
                                 std::string_view parent_stream_id, const std::optional<std::string>& message_id,
                                 const std::optional<std::string>& timestamp);

// Creates the branch stream and returns its record (id and name the new stream id, the resolved branch
// point, reason and instruction as requested, status "idle", created and updated now). Throws
// BranchError "Session <id> does not exist", "Parent stream '<parent>' not found in session <id>", the
// branch-point refusals above, or one naming a name that is not a single plain folder name; the
// store's AlreadyExists when the name is already a stream of the session. Nothing is written when it
// fails.
json create_branch(const Persistence& store, std::string_view session_id, const BranchRequest& request);

// The stream's own Phase 3 record: its rounds ascending, each round's messages in timestamp order.
std::vector<Message> load_stream_messages(const Persistence& store, std::string_view session_id,
                                          std::string_view stream_id);

// The stream's full history, inherited part first: the parent's full history cut after the branch
// point (after the first message with its id; when the id does not occur, or there is none, after the
// last message at or before the branch point's moment; with neither, all of it), then the stream's own
// messages. Sealed Phase 1 positions are not part of it. Throws the store's StreamNotFound when a
// record on the way is missing, BranchError when the parent links form a cycle.
std::vector<Message> load_inherited_messages(const Persistence& store, std::string_view session_id,
                                             std::string_view stream_id);

// The consensus snapshots a stream continues from, as stored (`round`, `score`): the parent's
// inherited snapshots of the rounds that lie wholly before the branch point (round 0, the disclosure,
// included), then the stream's own. A snapshot of a round the branch cut through is left out: the
// branch did not see that round end. Throws as load_inherited_messages.
std::vector<json> load_inherited_snapshots(const Persistence& store, std::string_view session_id,
                                           std::string_view stream_id);

// The session's stream records in tree order: streams without a parent first, then by branch-point
// moment (or creation time when there is none) as text, stream-id order among equals. Streams whose
// record has vanished are skipped. Throws the store's errors for an unreadable record.
std::vector<json> stream_tree(const Persistence& store, std::string_view session_id);

}  // namespace qv::branching

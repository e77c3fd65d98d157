// The full Phase 3 history a stream continues from: its parent's history up to the branch point
// (recursively, so a branch of a branch inherits from the root), then its own rounds.
#pragma once

#include <string_view>
#include <vector>

#include "backend/identity/message.hpp"
#include "backend/storage/persistence.hpp"

namespace qv {

// The stream's messages, inherited part first: the parent's history cut after the first message whose
// id is the branch point (all of it without one, or when the id does not occur), then the stream's
// own rounds in ascending order, each in timestamp order. Sealed Phase 1 positions are not part of it.
// Throws StreamNotFound when a stream record on the way is missing; EngineError for a parent cycle.
std::vector<Message> load_inherited_messages(const Persistence& store, std::string_view session_id,
                                             std::string_view stream_id);

// The stream's own messages: its rounds in ascending order, each in timestamp order.
std::vector<Message> load_stream_messages(const Persistence& store, std::string_view session_id,
                                          std::string_view stream_id);

}  // namespace qv

// Assembling a stream's inherited history from its ancestors' stored rounds.
#include "backend/engine/branch_history.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "backend/engine/errors.hpp"

namespace qv {
namespace {

std::string text_field(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<Message> inherited(const Persistence& store, std::string_view session_id, std::string_view stream_id,
                               std::set<std::string>& seen) {
    if (!seen.insert(std::string(stream_id)).second)
        throw EngineError("Stream " + std::string(stream_id) + " is its own ancestor");
    const json record = store.load_stream(session_id, stream_id);
    std::vector<Message> history;
    const std::string parent = text_field(record, "parent_stream_id");
    if (!parent.empty()) {
        history = inherited(store, session_id, parent, seen);
        const std::string branch_point = text_field(record, "branch_point_message_id");
        if (!branch_point.empty()) {
            for (std::size_t i = 0; i < history.size(); ++i) {
                if (history[i].id == branch_point) {
                    history.resize(i + 1);
                    break;
                }
            }
        }
    }
    for (auto& m : load_stream_messages(store, session_id, stream_id)) history.push_back(std::move(m));
    return history;
}

}  // namespace

std::vector<Message> load_stream_messages(const Persistence& store, std::string_view session_id,
                                          std::string_view stream_id) {
    std::vector<Message> messages;
    std::vector<int> rounds = store.list_rounds(session_id, stream_id);
    std::sort(rounds.begin(), rounds.end());
    for (int round : rounds)
        for (auto& m : store.list_round_messages(session_id, stream_id, round)) messages.push_back(std::move(m));
    return messages;
}

std::vector<Message> load_inherited_messages(const Persistence& store, std::string_view session_id,
                                             std::string_view stream_id) {
    std::set<std::string> seen;
    return inherited(store, session_id, stream_id, seen);
}

}  // namespace qv

// Branch records, branch points, inherited histories and the stream tree, all read from the store.
#include "backend/session/branching.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "backend/util/json_fields.hpp"
#include "backend/util/time.hpp"

namespace qv::branching {

namespace {

// A stream's history with the round folder each message came from: a snapshot belongs to a round, and
// the cut must know which round it went through.
struct History {
    std::vector<Message> messages;
    std::vector<int> rounds;  // parallel to messages
    std::vector<json> snapshots;
};

enum class Snapshots { skip, collect };

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ": the one form in which timestamps compare correctly as text.
bool is_stored_timestamp(std::string_view text) {
    constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != SHAPE.size()) return false;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool ok = SHAPE[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == SHAPE[i];
        if (!ok) return false;
    }
    return true;
}

// How many messages of `history` lie at or before `moment`: the walk stops at the first later one.
std::size_t count_up_to(const std::vector<Message>& history, std::string_view moment) {
    std::size_t kept = 0;
    while (kept < history.size() && history[kept].timestamp <= moment) ++kept;
    return kept;
}

// How many of the parent's messages a stream record inherits.
std::size_t inherited_count(const std::vector<Message>& parent_history, const json& record) {
    const std::string point_id = text_field(record, "branch_point_message_id");
    if (!point_id.empty()) {
        for (std::size_t i = 0; i < parent_history.size(); ++i)
            if (parent_history[i].id == point_id) return i + 1;
    }
    // An id that no longer occurs falls back to the moment, so that a vanished message never makes a
    // branch inherit rounds it was not meant to see.
    const std::string moment = text_field(record, "branch_point_timestamp");
    if (!moment.empty()) return count_up_to(parent_history, moment);
    return parent_history.size();
}

std::optional<int> snapshot_round(const json& snapshot) {
    const auto it = snapshot.is_object() ? snapshot.find("round") : snapshot.end();
    if (!snapshot.is_object() || it == snapshot.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
}

void append_own(const Persistence& store, std::string_view session_id, std::string_view stream_id, History& history,
                Snapshots snapshots) {
    std::vector<int> rounds = store.list_rounds(session_id, stream_id);
    std::sort(rounds.begin(), rounds.end());
    for (int round : rounds) {
        for (Message& message : store.list_round_messages(session_id, stream_id, round)) {
            history.messages.push_back(std::move(message));
            history.rounds.push_back(round);
        }
    }
    if (snapshots == Snapshots::collect)
        for (json& line : store.read_jsonl(session_id, stream_id, CONSENSUS_SNAPSHOTS_FILE))
            history.snapshots.push_back(std::move(line));
}

History assemble(const Persistence& store, std::string_view session_id, std::string_view stream_id,
                 std::set<std::string>& seen, Snapshots snapshots) {
    if (!seen.insert(std::string(stream_id)).second)
        throw BranchError(fmt::format("Stream '{}' of session {} is its own ancestor", stream_id, session_id));
    const json record = store.load_stream(session_id, stream_id);
    History history;
    const std::string parent = text_field(record, "parent_stream_id");
    if (!parent.empty()) {
        history = assemble(store, session_id, parent, seen, snapshots);
        const std::size_t kept = inherited_count(history.messages, record);
        if (snapshots == Snapshots::collect && kept < history.messages.size()) {
            // The first message left behind opens the round the branch cut through; only rounds before
            // it were complete at the branch point.
            const int cut_round = history.rounds[kept];
            std::erase_if(history.snapshots, [cut_round](const json& snapshot) {
                const auto round = snapshot_round(snapshot);
                return round && *round >= cut_round;
            });
        }
        history.messages.resize(kept);
        history.rounds.resize(kept);
    }
    append_own(store, session_id, stream_id, history, snapshots);
    return history;
}

History full_history(const Persistence& store, std::string_view session_id, std::string_view stream_id,
                     Snapshots snapshots) {
    std::set<std::string> seen;
    return assemble(store, session_id, stream_id, seen, snapshots);
}

json nullable(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

BranchPoint resolve_branch_point(const Persistence& store, std::string_view session_id,
                                 std::string_view parent_stream_id, const std::optional<std::string>& message_id,
                                 const std::optional<std::string>& timestamp) {
    const auto wanted_id = non_empty(message_id);
    const auto moment = non_empty(timestamp);
    if (moment && !is_stored_timestamp(*moment))
        throw BranchError(fmt::format(
            "branch_point_timestamp '{}' is not a UTC timestamp of the form YYYY-MM-DDTHH:MM:SS.mmmZ", *moment));
    const std::vector<Message> history = load_inherited_messages(store, session_id, parent_stream_id);

    if (wanted_id) {
        const auto found = std::find_if(history.begin(), history.end(),
                                        [&](const Message& m) { return m.id == *wanted_id; });
        if (found == history.end())
            throw BranchError(fmt::format("Branch point message '{}' is not part of the history of stream '{}'",
                                          *wanted_id, parent_stream_id));
        return {wanted_id, moment ? moment : std::optional<std::string>(found->timestamp)};
    }
    if (moment) {
        const std::size_t kept = count_up_to(history, *moment);
        if (kept == 0) return {std::nullopt, moment};
        return {history[kept - 1].id, history[kept - 1].timestamp};
    }
    if (history.empty()) return {};
    return {history.back().id, history.back().timestamp};
}

json create_branch(const Persistence& store, std::string_view session_id, const BranchRequest& request) {
    if (!store.session_exists(session_id)) throw BranchError(fmt::format("Session {} does not exist", session_id));
    const auto streams = store.list_stream_ids(session_id);
    if (std::find(streams.begin(), streams.end(), request.parent_stream_id) == streams.end())
        throw BranchError(
            fmt::format("Parent stream '{}' not found in session {}", request.parent_stream_id, session_id));

    const BranchPoint point = resolve_branch_point(store, session_id, request.parent_stream_id,
                                                   request.branch_point_message_id, request.branch_point_timestamp);

    std::string stream_id;
    if (const auto name = non_empty(request.name)) {
        if (!is_plain_name(*name))
            throw BranchError(fmt::format(
                "Invalid branch name '{}': a branch name cannot be '.' or '..', contain '/' or '\\', or be "
                "too long for a folder name",
                *name));
        stream_id = *name;
    } else {
        stream_id = new_id();
    }

    const std::string now = now_timestamp();
    json record{{"id", stream_id},
                {"name", stream_id},
                {"parent_stream_id", request.parent_stream_id},
                {"branch_point_message_id", nullable(point.message_id)},
                {"branch_point_timestamp", nullable(point.timestamp)},
                {"branch_reason", nullable(request.branch_reason)},
                {"branch_instruction", nullable(request.branch_instruction)},
                {"status", "idle"},
                {"created_at", now},
                {"updated_at", now}};
    store.create_stream(session_id, record);
    return record;
}

std::vector<Message> load_stream_messages(const Persistence& store, std::string_view session_id,
                                          std::string_view stream_id) {
    History history;
    append_own(store, session_id, stream_id, history, Snapshots::skip);
    return std::move(history.messages);
}

std::vector<Message> load_inherited_messages(const Persistence& store, std::string_view session_id,
                                             std::string_view stream_id) {
    return full_history(store, session_id, stream_id, Snapshots::skip).messages;
}

std::vector<json> load_inherited_snapshots(const Persistence& store, std::string_view session_id,
                                           std::string_view stream_id) {
    return full_history(store, session_id, stream_id, Snapshots::collect).snapshots;
}

std::vector<json> stream_tree(const Persistence& store, std::string_view session_id) {
    std::vector<json> records;
    for (const std::string& stream_id : store.list_stream_ids(session_id)) {
        try {
            records.push_back(store.load_stream(session_id, stream_id));
        } catch (const StreamNotFound&) {
            // Removed between the listing and the read.
        }
    }
    const auto is_root = [](const json& r) { return text_field(r, "parent_stream_id").empty(); };
    const auto moment = [](const json& r) {
        std::string at = text_field(r, "branch_point_timestamp");
        return at.empty() ? text_field(r, "created_at") : at;
    };
    std::stable_sort(records.begin(), records.end(), [&](const json& a, const json& b) {
        if (is_root(a) != is_root(b)) return is_root(a);
        return moment(a) < moment(b);
    });
    return records;
}

}  // namespace qv::branching

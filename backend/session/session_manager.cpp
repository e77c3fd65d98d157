// The session manager and the short-id numbering.
#include "backend/session/session_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "backend/identity/ulid.hpp"
#include "backend/util/json_fields.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"

namespace qv {

namespace {

const LogChannel& manager_log() {
    static const LogChannel log("session.manager");
    return log;
}

// The largest number among the short ids, 0 when none parses.
long long largest_short_id(const std::vector<std::string>& short_ids) {
    long long largest = 0;
    for (const std::string& text : short_ids)
        if (const auto n = parse_short_id(text)) largest = std::max(largest, *n);
    return largest;
}

bool has_usable_short_id(const SessionRow& row) { return row.short_id && parse_short_id(*row.short_id); }

}  // namespace

std::string format_short_id(long long number) { return fmt::format("{:04d}", number); }

std::optional<long long> parse_short_id(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int backfill_short_ids(const Persistence& store, SessionIndex& index) {
    index.sync_from_store(store);
    const std::vector<SessionRow> rows = index.list_sessions(-1);
    long long next = 0;
    std::vector<const SessionRow*> pending;
    for (const SessionRow& row : rows) {
        if (has_usable_short_id(row))
            next = std::max(next, *parse_short_id(*row.short_id));
        else
            pending.push_back(&row);
    }
    if (pending.empty()) return 0;
    std::sort(pending.begin(), pending.end(), [](const SessionRow* a, const SessionRow* b) {
        return std::tie(a->created_at, a->id) < std::tie(b->created_at, b->id);
    });
    int updated = 0;
    for (const SessionRow* row : pending) {
        const std::string short_id = format_short_id(++next);
        try {
            store.update_session(row->id, json{{"short_id", short_id}});
        } catch (const RecordNotFound&) {
            continue;
        } catch (const StorageDecodeError&) {
            continue;
        } catch (const EnvelopeError&) {
            continue;
        }
        index.refresh_session(store, row->id);
        ++updated;
    }
    if (updated > 0) manager_log().info("Assigned short ids to {} session(s)", updated);
    return updated;
}

SessionManager::SessionManager(Persistence store, SessionIndex index, AppConfig config)
    : store_(std::move(store)), index_(std::move(index)), config_(std::move(config)) {}

SessionManager SessionManager::open_default() {
    SessionManager manager(Persistence(), SessionIndex(), *get_effective_config());
    backfill_short_ids(manager.store_, manager.index_);
    return manager;
}

IndexSyncReport SessionManager::sync_index() { return index_.sync_from_store(store_); }

std::string SessionManager::next_short_id() {
    // The index mirrors every readable record once synchronised, so the numbers in use come from it
    // instead of decrypting every session.
    index_.sync_from_store(store_);
    return format_short_id(largest_short_id(index_.list_short_ids()) + 1);
}

json SessionManager::create_session(std::string_view title, std::string_view topic, std::string_view goal,
                                    const std::optional<std::string>& constraints) {
    const std::string id = new_id();
    const std::string now = now_timestamp();
    json record = json::object();
    record["id"] = id;
    record["short_id"] = next_short_id();
    record["title"] = std::string(title);
    record["topic"] = std::string(topic);
    record["goal"] = std::string(goal);
    record["constraints"] = constraints ? json(*constraints) : json(nullptr);
    record["status"] = "briefed";
    record["panel_snapshot"] = panel_to_json(config_.panel);
    record["panel_size"] = config_.panel.size();
    record["moderator_snapshot"] = json(config_.moderator);
    record["phase1_config"] = json(config_.phase1);
    record["phase3_config"] = json(config_.phase3);
    record["consensus_config"] = json(config_.consensus);
    record["consensus_score"] = nullptr;
    record["created_at"] = now;
    record["updated_at"] = now;
    store_.create_session(record);

    const std::string& stream = config_.streams.default_stream_name;
    store_.create_stream(id, json{{"id", stream},
                                  {"name", stream},
                                  {"parent_stream_id", nullptr},
                                  {"branch_point_message_id", nullptr},
                                  {"branch_point_timestamp", nullptr},
                                  {"branch_reason", nullptr},
                                  {"branch_instruction", nullptr},
                                  {"status", "idle"},
                                  {"created_at", now},
                                  {"updated_at", now}});
    index_.refresh_session(store_, id);
    return record;
}

json SessionManager::get_session(std::string_view session_id) const { return store_.load_session(session_id); }

json SessionManager::list_sessions(int limit) {
    json rows = json::array();
    for (const SessionRow& row : index_.list_sessions(limit)) rows.push_back(row.to_json());
    return rows;
}

json SessionManager::update_status(std::string_view session_id, std::string_view status) {
    json record = store_.update_session(session_id, json{{"status", status}, {"updated_at", now_timestamp()}});
    index_.refresh_session(store_, session_id);
    return record;
}

json SessionManager::pause(std::string_view session_id) { return update_status(session_id, "paused"); }

json SessionManager::resume(std::string_view session_id, std::string_view target_status) {
    return update_status(session_id, target_status);
}

void SessionManager::acquire_lock(std::string_view session_id) const { acquire_hint(store_.session_dir(session_id)); }

void SessionManager::release_lock(std::string_view session_id) const { release_hint(store_.session_dir(session_id)); }

LockCheckResult SessionManager::check_lock(std::string_view session_id) const {
    return check_hint(store_.session_dir(session_id));
}

}  // namespace qv

// The audit trail: entry names, the canonical form and hash, append, read and chain verification.
#include "backend/audit/audit_log.hpp"

#include "backend/storage/write_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include "backend/storage/atomic_file.hpp"
#include "backend/storage/envelope.hpp"
#include "backend/storage/errors.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

const LogChannel& audit_log_channel() {
    static const LogChannel log("audit");
    return log;
}

// ---- Canonical form ------------------------------------------------------------------------------

void append_u_escape(std::string& out, unsigned unit) { out += fmt::format("\\u{:04x}", unit); }

// Decodes one UTF-8 sequence at `i` (advancing it); an invalid byte counts as U+FFFD, the character
// the stored JSON text puts in its place.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += extra + 1;
    return cp;
}

void append_canonical_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp >= 0x20 && cp < 0x7F) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x10000) {
                    append_u_escape(out, static_cast<unsigned>(cp));
                } else {
                    const char32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
                    append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
                }
        }
    }
    out += '"';
}

void append_canonical(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::object: {
            std::vector<const std::string*> keys;
            keys.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
            // Byte order of UTF-8 text is code point order.
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (k > 0) out += ", ";
                append_canonical_string(out, *keys[k]);
                out += ": ";
                append_canonical(out, v.at(*keys[k]));
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            out += '[';
            for (std::size_t k = 0; k < v.size(); ++k) {
                if (k > 0) out += ", ";
                append_canonical(out, v[k]);
            }
            out += ']';
            return;
        }
        case json::value_t::string:
            append_canonical_string(out, v.get_ref<const std::string&>());
            return;
        default:
            // Numbers, booleans and null exactly as the stored text has them (shortest round-trip
            // form for floating point), so a stored entry re-read gives the same bytes.
            out += v.dump();
            return;
    }
}

// ---- Entry names -----------------------------------------------------------------------------------

constexpr std::size_t NS_DIGITS = 20;

std::int64_t name_nanoseconds(std::string_view name) {
    if (name.size() < NS_DIGITS) return -1;
    std::int64_t ns = 0;
    for (std::size_t k = 0; k < NS_DIGITS; ++k) {
        const char c = name[k];
        if (c < '0' || c > '9') return -1;
        if (ns > (INT64_MAX - 9) / 10) return -1;
        ns = ns * 10 + (c - '0');
    }
    return ns;
}

std::int64_t to_ns(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// ---- Files -----------------------------------------------------------------------------------------

// Names of the entry files (regular files ending in .json), sorted as text; empty without the folder.
std::vector<std::string> entry_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (name.ends_with(".json") && it->is_regular_file(type_ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string text_or_empty(const json& entry, std::string_view key) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A value as the issue texts show it: text as it is, anything else (null included) as JSON.
std::string shown(const json& entry, std::string_view key) {
    const auto it = entry.find(key);
    if (it == entry.end()) return "None";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Whether the file begins with the storage envelope's magic (false when it cannot be read).
bool sealed_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, sizeof magic)) return false;
    return has_envelope_magic(std::string_view(magic, sizeof magic));
}

// Whether the trail is kept encrypted: any of its files (an entry or the chain head) is, or the
// session record beside it is. Then a plain file is not trusted: plain content still passes
// decryption unchanged, so anyone could add or replace an entry without the master key and give it
// a valid hash, or swap the whole trail for a plain one.
bool trail_is_encrypted(const fs::path& session_record, const fs::path& dir, const std::vector<std::string>& names) {
    if (sealed_file(session_record) || sealed_file(dir / AUDIT_CHAIN_HEAD_NAME)) return true;
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return sealed_file(dir / name); });
}

QV_DEFINE_ERROR(PlainAuditFile, StorageDecodeError);

// One file of the trail as a JSON object. Throws RecordNotFound when it is gone, PlainAuditFile for a
// plain file in an encrypted trail, and what decryption and parsing throw.
json read_trail_file(const Persistence& store, const fs::path& path, bool encrypted_trail) {
    const std::optional<std::string> bytes = read_file_if_exists(path);
    if (!bytes) throw RecordNotFound(fmt::format("File {} not found", path.string()));
    if (encrypted_trail && !has_envelope_magic(*bytes))
        throw PlainAuditFile("not encrypted while the rest of the trail is");
    json record = parse_json(store.decrypt(*bytes));
    if (!record.is_object()) throw StorageDecodeError("not an entry object");
    return record;
}

struct ChainHead {
    std::string last_entry;
    std::string hash;
    std::vector<std::string> rebuilt_at;  // entries written while the head was missing or unreadable
};

enum class HeadState { absent, unreadable, present };

std::pair<HeadState, ChainHead> read_head(const Persistence& store, const fs::path& dir, bool encrypted_trail) {
    try {
        const fs::path path = dir / AUDIT_CHAIN_HEAD_NAME;
        std::error_code ec;
        if (!fs::exists(path, ec) && !ec) return {HeadState::absent, {}};
        const json record = read_trail_file(store, path, encrypted_trail);
        ChainHead head{text_or_empty(record, "last_entry"), text_or_empty(record, "hash"), {}};
        if (const auto it = record.find("rebuilt_at"); it != record.end() && it->is_array())
            for (const auto& n : *it)
                if (n.is_string()) head.rebuilt_at.push_back(n.get<std::string>());
        if (head.last_entry.empty()) return {HeadState::unreadable, {}};
        return {HeadState::present, head};
    } catch (const std::exception&) {
        return {HeadState::unreadable, {}};
    }
}

void write_head(const Persistence& store, const fs::path& dir, const ChainHead& head) {
    json record = {{"last_entry", head.last_entry}, {"hash", head.hash}};
    if (!head.rebuilt_at.empty()) record["rebuilt_at"] = head.rebuilt_at;
    store.write_json_encrypted(dir / AUDIT_CHAIN_HEAD_NAME, record);
}

// Structural equality as a reviewer means it: objects regardless of key order, numbers by value.
bool same_value(const json& a, const json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!same_value(a[k], b[k])) return false;
        return true;
    }
    return a == b;
}

}  // namespace

// ---- Free functions ----------------------------------------------------------------------------------

std::string audit_canonical_form(const json& value) {
    std::string out;
    append_canonical(out, value);
    return out;
}

std::string audit_entry_hash(const json& entry) {
    if (!entry.is_object()) return sha256_hex(audit_canonical_form(entry));
    json without = entry;
    without.erase("hash");
    return sha256_hex(audit_canonical_form(without));
}

std::string format_audit_timestamp(std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    const std::int64_t us_total = duration_cast<microseconds>(moment.time_since_epoch()).count();
    std::int64_t secs = us_total / 1'000'000;
    std::int64_t us = us_total % 1'000'000;
    if (us < 0) {
        us += 1'000'000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
}

std::string next_audit_entry_name(std::int64_t now_ns, std::string_view after_name) {
    static std::mutex mutex;
    static std::int64_t last_ns = -1;
    static std::uint64_t sequence = 0;

    const std::string suffix = to_hex(random_bytes(4));
    std::lock_guard lock(mutex);
    std::int64_t ns = std::max<std::int64_t>(now_ns, 0);
    ns = std::max(ns, last_ns + 1);
    if (const std::int64_t after = name_nanoseconds(after_name); after >= 0) ns = std::max(ns, after + 1);
    last_ns = ns;
    return fmt::format("{:020d}_{:08d}_{}.json", ns, sequence++, suffix);
}

// ---- AuditLog --------------------------------------------------------------------------------------

AuditLog::AuditLog(Persistence store, AuditClock clock) : store_(std::move(store)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

fs::path AuditLog::audit_dir(std::string_view session_id) const {
    return store_.session_dir(session_id) / AUDIT_DIR_NAME;
}

void AuditLog::append(std::string_view session_id, std::string_view event_type, AuditFields fields) const noexcept {
    try {
        // Behind the appends already queued: each reads the newest entry the one before it wrote.
        WriteQueue::shared().run(audit_dir(session_id), [&] { append_now(session_id, event_type, std::move(fields)); });
    } catch (const std::exception& e) {
        try {
            audit_log_channel().warning("Audit append failed for session={} event={}: {}", session_id, event_type,
                                        e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

void AuditLog::queue_append(std::string session_id, std::string event_type, AuditFields fields,
                            Persistence::WriteDone done) const {
    fs::path target;
    try {
        target = audit_dir(session_id);
    } catch (const std::exception&) {
        append(session_id, event_type, std::move(fields));  // logs the bad id and writes nothing
        if (done) done(nullptr);
        return;
    }
    auto job = [log = *this, session_id = std::move(session_id), event_type = std::move(event_type),
                fields = std::move(fields)]() mutable { log.append(session_id, event_type, std::move(fields)); };
    WriteQueue::shared().submit(std::move(target), std::move(job), std::move(done));
}

void AuditLog::append_now(std::string_view session_id, std::string_view event_type, AuditFields fields) const {
    const fs::path session = store_.session_dir(session_id);
    // An entry never creates a session folder: a trail without its session would be an orphan.
    std::error_code ec;
    if (!fs::is_directory(session, ec)) throw StorageIOError("the session folder does not exist");
    const fs::path dir = session / AUDIT_DIR_NAME;
    const std::vector<std::string> names = entry_names(dir);

    const bool encrypted = trail_is_encrypted(store_.session_json_path(session_id), dir, names);
    std::string prev_hash;
    if (!names.empty()) {
        try {
            prev_hash = text_or_empty(read_trail_file(store_, dir / names.back(), encrypted), "hash");
        } catch (const std::exception&) {
            audit_log_channel().warning(
                "Unreadable last audit entry for session {} — chain restart will be flagged by verify_chain",
                session_id);
        }
    }

    const auto now = clock_();
    json entry = json::object();
    entry["ts"] = format_audit_timestamp(now);
    entry["event_type"] = std::string(event_type);
    entry["actor"] = fields.actor;
    entry["data"] = fields.data.is_null() ? json::object() : std::move(fields.data);
    entry["client_ip"] = fields.client_ip ? json(*fields.client_ip) : json(nullptr);
    entry["user_agent"] = fields.user_agent ? json(*fields.user_agent) : json(nullptr);
    entry["prev_hash"] = prev_hash;
    // Hash exactly what will be read back: the stored text is what verify_chain sees, so any
    // value the writer normalises (invalid UTF-8, non-finite numbers) is normalised first here.
    entry = parse_json(dump_pretty(entry));
    const std::string hash = audit_entry_hash(entry);
    entry["hash"] = hash;

    const std::string name = next_audit_entry_name(to_ns(now), names.empty() ? std::string_view{} : names.back());
    store_.write_json_encrypted(dir / name, entry);

    auto [state, head] = read_head(store_, dir, encrypted);
    if (state != HeadState::present) {
        head = ChainHead{};
        // A head that vanished while entries exist is recorded, so the gap stays visible.
        if (!names.empty()) head.rebuilt_at.push_back(name);
    }
    head.last_entry = name;
    head.hash = hash;
    write_head(store_, dir, head);
}

namespace {

struct NamedEntry {
    std::string name;
    json entry;
};

struct TrailRead {
    bool encrypted = false;
    std::vector<NamedEntry> entries;  // the readable ones, in name order
    std::vector<std::string> issues;  // one per entry that cannot be read or is refused
};

TrailRead read_trail(const Persistence& store, std::string_view session_id) {
    TrailRead out;
    const fs::path dir = store.session_dir(session_id) / AUDIT_DIR_NAME;
    WriteQueue::shared().settle(dir);  // an append still queued is read whole or not at all
    const std::vector<std::string> names = entry_names(dir);
    out.encrypted = trail_is_encrypted(store.session_json_path(session_id), dir, names);
    for (const std::string& name : names) {
        try {
            out.entries.push_back({name, read_trail_file(store, dir / name, out.encrypted)});
        } catch (const PlainAuditFile& e) {
            audit_log_channel().warning("Skipping plain audit entry {}: {}", (dir / name).string(), e.what());
            out.issues.push_back(fmt::format("refused entry {}: {}", name, e.what()));
        } catch (const std::exception&) {
            audit_log_channel().warning("Skipping unreadable audit entry {}", (dir / name).string());
            out.issues.push_back(fmt::format("unreadable entry {}", name));
        }
    }
    return out;
}

}  // namespace

std::vector<json> AuditLog::read(std::string_view session_id) const noexcept {
    std::vector<json> out;
    try {
        for (auto& named : read_trail(store_, session_id).entries) out.push_back(std::move(named.entry));
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

ChainVerification AuditLog::verify_chain(std::string_view session_id) const noexcept {
    ChainVerification result;
    try {
        const fs::path dir = audit_dir(session_id);
        TrailRead trail = read_trail(store_, session_id);
        const std::vector<NamedEntry>& entries = trail.entries;
        std::string expected_prev;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const json& entry = entries[i].entry;
            const std::string label = fmt::format("entry {} ({})", i, shown(entry, "event_type"));
            const std::string stored = text_or_empty(entry, "hash");
            const std::string computed = audit_entry_hash(entry);
            if (stored != computed)
                result.issues.push_back(
                    fmt::format("{}: hash mismatch (stored={}, computed={})", label, shown(entry, "hash"), computed));
            const std::string prev = text_or_empty(entry, "prev_hash");
            if (prev != expected_prev)
                result.issues.push_back(
                    fmt::format("{}: broken chain (expected prev_hash='{}', got '{}')", label, expected_prev, prev));
            expected_prev = stored;
        }

        // A damaged or refused file is reported itself: its successor may have chained past it (the
        // append that followed could not read it and restarted the chain).
        for (std::string& issue : trail.issues) result.issues.push_back(std::move(issue));

        // The chain alone cannot see entries removed from its end, nor tell a genuine newest entry
        // from one added behind the writer's back: the head remembers the newest one written.
        const auto [state, head] = read_head(store_, dir, trail.encrypted);
        if (state == HeadState::absent && !entries.empty()) {
            result.issues.push_back("chain head missing: entries removed from the end of the trail cannot be ruled out");
        } else if (state == HeadState::unreadable) {
            result.issues.push_back(
                "chain head unreadable: entries removed from the end of the trail cannot be ruled out");
        } else if (state == HeadState::present) {
            const auto it = std::find_if(entries.begin(), entries.end(),
                                         [&](const NamedEntry& e) { return e.name == head.last_entry; });
            if (it == entries.end()) {
                result.issues.push_back(fmt::format(
                    "trail truncated: the newest entry {} is missing or unreadable", head.last_entry));
            } else if (text_or_empty(it->entry, "hash") != head.hash) {
                result.issues.push_back(fmt::format("entry {} ({}): does not match the chain head (expected hash={})",
                                                    it - entries.begin(), shown(it->entry, "event_type"), head.hash));
            }
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].name <= head.last_entry) continue;
                result.issues.push_back(fmt::format("entry {} ({}): added after the chain head (newest written: {})",
                                                    i, shown(entries[i].entry, "event_type"), head.last_entry));
            }
            for (const std::string& name : head.rebuilt_at)
                result.issues.push_back(fmt::format(
                    "chain head was missing or unreadable when entry {} was written", name));
        }
    } catch (const std::exception& e) {
        result.issues.push_back(fmt::format("audit trail cannot be checked: {}", e.what()));
    }
    result.ok = result.issues.empty();
    return result;
}

json AuditLog::diff_fields(const json& before, const json& after, const std::vector<std::string>& fields) {
    json diff = json::object();
    const auto value_of = [](const json& record, const std::string& key) -> json {
        if (!record.is_object()) return nullptr;
        const auto it = record.find(key);
        return it == record.end() ? json(nullptr) : *it;
    };
    for (const std::string& field : fields) {
        json b = value_of(before, field);
        json a = value_of(after, field);
        if (!same_value(b, a)) diff[field] = {{"before", std::move(b)}, {"after", std::move(a)}};
    }
    return diff;
}

}  // namespace qv

// The session file store over the encrypted atomic file primitives.
#include "backend/storage/persistence.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <list>
#include <memory>
#include <tuple>
#include <mutex>
#include <unordered_map>

#include "backend/storage/atomic_file.hpp"
#include "backend/storage/envelope.hpp"
#include "backend/storage/master_key.hpp"
#include "backend/storage/write_queue.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr mode_t FILE_MODE = 0644;

// The longest file name the file systems we run on take, in bytes. A longer id cannot name a folder
// or file, so it names nothing.
constexpr std::size_t MAX_NAME_BYTES = 255;

// The text of a path an id would name, for error messages only (the id may not be a plain name).
std::string named_path(const fs::path& base, std::string_view id) { return base.string() + "/" + std::string(id); }

// `base` is only called to word the error, so a good name costs no path.
template <typename NotFound, typename Base>
void require_plain(std::string_view name, Base base, std::string_view kind) {
    if (!is_plain_name(name)) throw NotFound(fmt::format("{} {} not found at {}", kind, name, named_path(base(), name)));
}

json parse_record(std::string_view text, const fs::path& path) {
    try {
        return parse_json(text);
    } catch (const json::exception& e) {
        throw StorageDecodeError(fmt::format("Cannot decode {}: {}", path.string(), e.what()));
    }
}

void require_object(const json& record, const fs::path& path) {
    if (!record.is_object()) throw StorageDecodeError(fmt::format("{} does not hold a JSON object", path.string()));
}

std::vector<json> parse_lines(const std::string& body, const fs::path& path) {
    std::vector<json> out;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        const std::string_view line(body.data() + start, end - start);
        if (line.find_first_not_of(" \t\r\f\v") != std::string_view::npos) {
            try {
                out.push_back(parse_json(line));
            } catch (const json::exception& e) {
                throw StorageDecodeError(fmt::format("Cannot decode a line of {}: {}", path.string(), e.what()));
            }
        }
        start = end + 1;
    }
    return out;
}

WriteQueue& writer();

// Names of the entries of `dir` that pass `keep`, sorted as text; empty when `dir` is missing.
template <typename Keep>
std::vector<std::string> sorted_names(const fs::path& dir, Keep keep) {
    writer().settle(dir);
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (keep(*it)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::vector<std::string> json_files(const fs::path& dir) {
    return sorted_names(dir, [](const fs::directory_entry& e) {
        std::error_code ec;
        return e.is_regular_file(ec) && e.path().extension() == ".json";
    });
}

std::vector<std::string> subfolders_holding(const fs::path& dir, std::string_view file) {
    return sorted_names(dir, [file](const fs::directory_entry& e) {
        std::error_code ec;
        return e.is_directory(ec) && is_regular(e.path() / file);
    });
}

// The record's id: its "key" when that is non-empty text.
std::string text_key(const json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

json merged(json record, const json& updates) {
    if (!updates.is_object()) throw InvalidRecord("updates must be a JSON object");
    for (const auto& [key, value] : updates.items()) record[key] = value;
    return record;
}

// The plain content of the encrypted files this process last read or wrote, each kept with its
// stored bytes and the key that opened them. A debate turn reads the session and stream records and
// the journals several times and appends to each journal, which reads the whole journal back; a hit
// costs reading the file and comparing bytes instead of authenticating and decrypting it again.
// The whole stored content is compared (not its size or time, which an edit in place within the
// clock's granularity can keep), so a file changed behind the store's back is never served stale.
// Records and journals read as JSON also keep their parsed form, made once per content: a turn reads
// the session record several times (the outbound checks of every vendor call among them), and a
// copy of the parsed record costs a fraction of parsing its text again.
class OpenedFiles {
public:
    using Lines = std::vector<json>;

    // The parsed form of `path` (a record when T is json, a journal's entries when T is Lines) as
    // kept for exactly these stored bytes, or null.
    template <typename T>
    std::shared_ptr<const T> find_parsed(const fs::path& path, std::string_view stored,
                                         const std::shared_ptr<const Fernet>& key) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(path.native());
        if (it == entries_.end() || it->second.key != key || it->second.stored != stored) return nullptr;
        ages_.splice(ages_.begin(), ages_, it->second.age);
        return std::get<std::shared_ptr<const T>>(it->second.parsed);
    }

    // Keeps `parsed` beside the entry of `path`, if that entry still holds these stored bytes.
    template <typename T>
    void keep_parsed(const fs::path& path, std::string_view stored, std::shared_ptr<const T> parsed) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(path.native());
        if (it == entries_.end() || it->second.stored != stored) return;
        set_parsed_locked(it->second, std::move(parsed));
    }

    std::optional<std::string> find(const fs::path& path, std::string_view stored,
                                    const std::shared_ptr<const Fernet>& key) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(path.native());
        if (it == entries_.end() || it->second.key != key || it->second.stored != stored) return std::nullopt;
        ages_.splice(ages_.begin(), ages_, it->second.age);
        return it->second.plain;
    }

    // Keeps the content of `path`; `record`, when given, is its parsed form.
    void remember(const fs::path& path, std::string stored, std::string plain, std::shared_ptr<const Fernet> key,
                  std::shared_ptr<const json> record = nullptr) {
        const std::size_t size = stored.size() + plain.size();
        std::lock_guard lock(mutex_);
        forget_locked(path.native());
        if (size > MAX_BYTES / 4) return;  // one huge file would push out everything else
        ages_.push_front(path.native());
        const auto it =
            entries_.emplace(path.native(), Entry{std::move(stored), std::move(plain), std::move(key), ages_.begin()}).first;
        bytes_ += size;
        if (record) set_parsed_locked(it->second, std::move(record));
        while (bytes_ > MAX_BYTES) forget_locked(ages_.back());
    }

private:
    // Enough for the journals of a few long debates; older entries are dropped first.
    static constexpr std::size_t MAX_BYTES = std::size_t{64} << 20;
    static constexpr std::size_t PARSED_WEIGHT = 4;

    struct Entry {
        std::string stored;
        std::string plain;
        std::shared_ptr<const Fernet> key;  // held, so a pointer compare can never match a new key
        std::list<std::string>::iterator age;
        std::tuple<std::shared_ptr<const json>, std::shared_ptr<const Lines>> parsed{};
        std::size_t parsed_bytes = 0;
    };

    template <typename T>
    void set_parsed_locked(Entry& entry, std::shared_ptr<const T> parsed) {
        // A parsed document takes a few times its text in memory; counted so, it pushes out as much.
        const std::size_t weight = PARSED_WEIGHT * entry.plain.size();
        bytes_ -= entry.parsed_bytes;
        entry.parsed_bytes = weight;
        bytes_ += weight;
        std::get<std::shared_ptr<const T>>(entry.parsed) = std::move(parsed);
        while (bytes_ > MAX_BYTES && ages_.size() > 1) forget_locked(ages_.back());
    }

    void forget_locked(const std::string& path) {
        const auto it = entries_.find(path);
        if (it == entries_.end()) return;
        bytes_ -= it->second.stored.size() + it->second.plain.size() + it->second.parsed_bytes;
        ages_.erase(it->second.age);
        entries_.erase(it);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> ages_;  // most recently used first
    std::size_t bytes_ = 0;
};

OpenedFiles& opened_files() {
    static OpenedFiles files;
    return files;
}

// Every write of the store goes through the one queue, in the order asked for; reads wait for the
// queued writes of what they read. The cache its jobs fill is set up first, so it outlives them.
WriteQueue& writer() {
    opened_files();
    return WriteQueue::shared();
}

// Runs a read whose ids may name nothing; a name that is not plain reads as `empty`.
template <typename T, typename Read>
T or_empty(Read read, T empty = T{}) {
    try {
        return read();
    } catch (const RecordNotFound&) {
        return empty;
    }
}

}  // namespace

bool is_plain_name(std::string_view name) {
    return !name.empty() && name.size() <= MAX_NAME_BYTES && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Persistence::Persistence() : Persistence(default_icloud_dir()) {}
Persistence::Persistence(fs::path icloud_dir) : icloud_dir_(std::move(icloud_dir)), root_prefix_(icloud_dir_.native()) {
    if (!root_prefix_.empty() && root_prefix_.back() != '/') root_prefix_ += '/';
}

// ---------------------------------------------------------------- paths

// A path is a list of parsed parts, and every join copies and parses them again; a turn names
// dozens of files, so their names are joined as text and parsed once. The names are plain (checked
// before), so the text is what joining the parts one by one would give.
fs::path Persistence::under_root(std::initializer_list<std::string_view> names) const {
    std::size_t size = root_prefix_.size();
    for (std::string_view name : names) size += name.size() + 1;
    std::string text;
    text.reserve(size);
    text = root_prefix_;
    for (std::string_view name : names) {
        if (text.size() > root_prefix_.size()) text += '/';
        text.append(name);
    }
    return fs::path(std::move(text));
}

void Persistence::require_session_id(std::string_view id) const {
    require_plain<SessionNotFound>(id, [&] { return sessions_root(); }, "Session");
}

void Persistence::require_stream_ids(std::string_view id, std::string_view stream_id) const {
    require_session_id(id);
    require_plain<StreamNotFound>(stream_id, [&] { return streams_root(id); }, "Stream");
}

fs::path Persistence::sessions_root() const { return under_root({"sessions"}); }

fs::path Persistence::session_dir(std::string_view session_id) const {
    require_session_id(session_id);
    return under_root({"sessions", session_id});
}

fs::path Persistence::session_json_path(std::string_view id) const {
    require_session_id(id);
    return under_root({"sessions", id, "session.json"});
}
fs::path Persistence::documents_dir(std::string_view id) const { return session_dir(id) / "documents"; }
fs::path Persistence::phase1_dir(std::string_view id) const { return session_dir(id) / "phase1"; }
fs::path Persistence::privacy_mapping_path(std::string_view id) const {
    require_session_id(id);
    return under_root({"sessions", id, "privacy_mapping.json"});
}
fs::path Persistence::streams_root(std::string_view id) const {
    require_session_id(id);
    return under_root({"sessions", id, "streams"});
}

fs::path Persistence::stream_dir(std::string_view id, std::string_view stream_id) const {
    require_stream_ids(id, stream_id);
    return under_root({"sessions", id, "streams", stream_id});
}

fs::path Persistence::stream_json_path(std::string_view id, std::string_view stream) const {
    require_stream_ids(id, stream);
    return under_root({"sessions", id, "streams", stream, "stream.json"});
}
fs::path Persistence::round_dir(std::string_view id, std::string_view stream, int round) const {
    require_stream_ids(id, stream);
    return under_root({"sessions", id, "streams", stream, "rounds", fmt::format("round_{:03d}", round)});
}
fs::path Persistence::result_path(std::string_view id, std::string_view stream) const {
    return stream_dir(id, stream) / "result.json";
}
fs::path Persistence::personality_profile_path(std::string_view id, std::string_view stream) const {
    return stream_dir(id, stream) / "personality_profile.json";
}
fs::path Persistence::executive_report_path(std::string_view id, std::string_view stream) const {
    return stream_dir(id, stream) / "executive_report.json";
}

// ---------------------------------------------------------------- sessions

fs::path Persistence::create_session(const json& record) const {
    const std::string id = record.is_object() ? text_key(record, "id") : std::string();
    if (id.empty()) throw InvalidRecord("session dict must contain 'id'");
    const fs::path dir = session_dir(id);
    std::string plain = dump_pretty(record);
    const auto key = master_cipher(icloud_dir_);
    std::string bytes = seal_envelope(*key, plain);
    const fs::path path = dir / "session.json";
    bool created = false;
    writer().run(path, [&] {
        created = create_file_exclusive(path, bytes, FILE_MODE);
        if (created) opened_files().remember(path, std::move(bytes), std::move(plain), key);
    });
    if (!created) throw AlreadyExists(fmt::format("Session {} already exists at {}", id, dir.string()));
    return dir;
}

std::shared_ptr<const json> Persistence::load_session_shared(std::string_view session_id) const {
    const fs::path path = session_json_path(session_id);
    auto record = read_json_shared(path);
    if (!record) throw SessionNotFound(fmt::format("Session {} not found at {}", session_id, path.string()));
    require_object(*record, path);
    return record;
}

json Persistence::load_session(std::string_view session_id) const { return *load_session_shared(session_id); }

json Persistence::update_session(std::string_view session_id, const json& updates) const {
    json record;
    writer().run(session_json_path(session_id), [&] {
        record = merged(load_session(session_id), updates);
        write_record_kept(session_json_path(session_id), record);
    });
    return record;
}

void Persistence::queue_encrypted_write(fs::path path, std::function<void()> job, WriteDone done) const {
    master_cipher(icloud_dir_);  // an unavailable key fails the caller now, not the writer later
    writer().submit(std::move(path), std::move(job), std::move(done));
}

void Persistence::queue_update_session(std::string_view session_id, json updates, WriteDone done) const {
    if (!updates.is_object()) throw InvalidRecord("updates must be a JSON object");
    fs::path path = session_json_path(session_id);
    auto job = [store = *this, id = std::string(session_id), updates = std::move(updates)] {
        store.update_session(id, updates);
    };
    queue_encrypted_write(std::move(path), std::move(job), std::move(done));
}

void Persistence::queue_update_stream(std::string_view session_id, std::string_view stream_id, json updates,
                                      WriteDone done) const {
    if (!updates.is_object()) throw InvalidRecord("updates must be a JSON object");
    fs::path path = stream_json_path(session_id, stream_id);
    auto job = [store = *this, id = std::string(session_id), stream = std::string(stream_id),
                updates = std::move(updates)] { store.update_stream(id, stream, updates); };
    queue_encrypted_write(std::move(path), std::move(job), std::move(done));
}

std::vector<std::string> Persistence::list_session_ids() const {
    return subfolders_holding(sessions_root(), "session.json");
}

bool Persistence::session_exists(std::string_view session_id) const {
    return or_empty<bool>(
        [&] {
            const fs::path path = session_json_path(session_id);
            writer().settle(path);
            return is_regular(path);
        },
        false);
}

bool Persistence::delete_session(std::string_view session_id) const {
    if (!is_plain_name(session_id)) return false;
    const fs::path dir = session_dir(session_id);
    bool removed = false;
    writer().settle(dir);
    writer().run(dir, [&] {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
        fs::remove_all(dir, ec);
        if (ec) throw StorageIOError(fmt::format("Cannot remove {}: {}", dir.string(), ec.message()));
        removed = true;
    });
    return removed;
}

// ---------------------------------------------------------------- phase 1

fs::path Persistence::phase1_position_path(std::string_view session_id, std::string_view member_name) const {
    const fs::path dir = phase1_dir(session_id);
    require_plain<RecordNotFound>(member_name, [&] { return dir; }, "Phase 1 position for");
    return dir / (std::string(member_name) + ".json");
}

void Persistence::write_phase1_position(const fs::path& path, std::string_view member_name, const Message& message,
                                        const std::shared_ptr<const Fernet>& key) const {
    const std::string bytes = seal_envelope(*key, dump_pretty(message.as_dict()));
    if (!create_file_exclusive(path, bytes, FILE_MODE))
        throw PositionAlreadySealed(fmt::format(
            "Phase 1 position for {} already sealed at {}. Refusing to overwrite — the isolation invariant is absolute.",
            member_name, path.string()));
}

fs::path Persistence::seal_phase1_position(std::string_view session_id, std::string_view member_name,
                                           const Message& message) const {
    const fs::path path = phase1_position_path(session_id, member_name);
    const auto key = master_cipher(icloud_dir_);
    writer().run(path, [&] { write_phase1_position(path, member_name, message, key); });
    return path;
}

void Persistence::queue_seal_phase1_position(std::string_view session_id, std::string_view member_name,
                                             Message message, WriteDone done) const {
    fs::path path = phase1_position_path(session_id, member_name);
    auto key = master_cipher(icloud_dir_);
    auto job = [store = *this, path, member = std::string(member_name), message = std::move(message),
                key = std::move(key)] { store.write_phase1_position(path, member, message, key); };
    writer().submit(std::move(path), std::move(job), std::move(done));
}

std::optional<Message> Persistence::load_phase1_position(std::string_view session_id,
                                                         std::string_view member_name) const {
    if (!is_plain_name(member_name)) return std::nullopt;
    return or_empty<std::optional<Message>>([&]() -> std::optional<Message> {
        auto record = read_json_decrypted(phase1_dir(session_id) / (std::string(member_name) + ".json"));
        if (!record) return std::nullopt;
        return Message::from_dict(*record);
    });
}

std::vector<Message> Persistence::list_phase1_positions(std::string_view session_id) const {
    return or_empty<std::vector<Message>>([&] {
        const fs::path dir = phase1_dir(session_id);
        std::vector<Message> out;
        for (const auto& name : json_files(dir)) {
            if (auto record = read_json_decrypted(dir / name)) out.push_back(Message::from_dict(*record));
        }
        return out;
    });
}

// ---------------------------------------------------------------- streams

fs::path Persistence::create_stream(std::string_view session_id, const json& record) const {
    std::string id = record.is_object() ? text_key(record, "id") : std::string();
    if (id.empty() && record.is_object()) id = text_key(record, "name");
    if (id.empty()) throw InvalidRecord("stream dict must contain 'id' or 'name'");
    const fs::path dir = stream_dir(session_id, id);
    const std::string bytes = encrypt(dump_pretty(record));
    bool created = false;
    writer().run(dir / "stream.json", [&] { created = create_file_exclusive(dir / "stream.json", bytes, FILE_MODE); });
    if (!created)
        throw AlreadyExists(fmt::format("Stream {} already exists at {}", id, dir.string()));
    return dir;
}

json Persistence::load_stream(std::string_view session_id, std::string_view stream_id) const {
    fs::path path;
    try {
        path = stream_json_path(session_id, stream_id);
    } catch (const SessionNotFound&) {
        // A bad session id names no stream either; report the stream.
        throw StreamNotFound(fmt::format("Stream {} not found at {}", stream_id,
                                         named_path(named_path(sessions_root(), session_id) + "/streams", stream_id)));
    }
    auto record = read_json_decrypted(path);
    if (!record) throw StreamNotFound(fmt::format("Stream {} not found at {}", stream_id, path.string()));
    require_object(*record, path);
    return std::move(*record);
}

json Persistence::update_stream(std::string_view session_id, std::string_view stream_id, const json& updates) const {
    json record;
    writer().run(stream_json_path(session_id, stream_id), [&] {
        record = merged(load_stream(session_id, stream_id), updates);
        write_record_kept(stream_json_path(session_id, stream_id), record);
    });
    return record;
}

std::vector<std::string> Persistence::list_stream_ids(std::string_view session_id) const {
    return or_empty<std::vector<std::string>>(
        [&] { return subfolders_holding(streams_root(session_id), "stream.json"); });
}

// ---------------------------------------------------------------- messages

fs::path Persistence::message_path(std::string_view session_id, std::string_view stream_id, int round,
                                   const Message& message) const {
    const fs::path dir = round_dir(session_id, stream_id, round);
    require_plain<RecordNotFound>(message.id, [&] { return dir; }, "Message");
    return dir / (message.id + ".json");
}

void Persistence::write_message(const fs::path& path, const Message& message,
                                const std::shared_ptr<const Fernet>& key) const {
    const std::string bytes = seal_envelope(*key, dump_pretty(message.as_dict()));
    if (!create_file_exclusive(path, bytes, FILE_MODE))
        throw AlreadyExists(fmt::format("Message {} already exists — messages are immutable", message.id));
}

fs::path Persistence::append_message(std::string_view session_id, std::string_view stream_id, int round,
                                     const Message& message) const {
    const fs::path path = message_path(session_id, stream_id, round, message);
    const auto key = master_cipher(icloud_dir_);
    writer().run(path, [&] { write_message(path, message, key); });
    return path;
}

void Persistence::queue_append_message(std::string_view session_id, std::string_view stream_id, int round,
                                       Message message, WriteDone done) const {
    fs::path path = message_path(session_id, stream_id, round, message);
    auto key = master_cipher(icloud_dir_);
    auto job = [store = *this, path, message = std::move(message), key = std::move(key)] {
        store.write_message(path, message, key);
    };
    writer().submit(std::move(path), std::move(job), std::move(done));
}

std::vector<Message> Persistence::list_round_messages(std::string_view session_id, std::string_view stream_id,
                                                      int round) const {
    return or_empty<std::vector<Message>>([&] {
        const fs::path dir = round_dir(session_id, stream_id, round);
        std::vector<Message> out;
        for (const auto& name : json_files(dir)) {
            if (auto record = read_json_decrypted(dir / name)) out.push_back(Message::from_dict(*record));
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const Message& a, const Message& b) { return a.timestamp < b.timestamp; });
        return out;
    });
}

std::vector<int> Persistence::list_rounds(std::string_view session_id, std::string_view stream_id) const {
    return or_empty<std::vector<int>>([&] {
        const auto names = sorted_names(stream_dir(session_id, stream_id) / "rounds", [](const fs::directory_entry& e) {
            std::error_code ec;
            return e.is_directory(ec) && e.path().filename().string().starts_with("round_");
        });
        std::vector<int> out;
        for (const auto& name : names) {
            const std::string_view digits = std::string_view(name).substr(name.find('_') + 1);
            int n = 0;
            const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (err == std::errc() && end == digits.data() + digits.size() && !digits.empty()) out.push_back(n);
        }
        return out;
    });
}

// ---------------------------------------------------------------- journals

void Persistence::append_short_tail(std::string_view id, std::string_view stream, const json& entry) const {
    append_jsonl(id, stream, SHORT_TAILS_FILE, entry);
}
void Persistence::append_consensus_snapshot(std::string_view id, std::string_view stream, const json& entry) const {
    append_jsonl(id, stream, CONSENSUS_SNAPSHOTS_FILE, entry);
}
void Persistence::append_interrupt(std::string_view id, std::string_view stream, const json& entry) const {
    append_jsonl(id, stream, INTERRUPTS_FILE, entry);
}
void Persistence::append_role_history(std::string_view id, std::string_view stream, const json& entry) const {
    append_jsonl(id, stream, ROLE_HISTORY_FILE, entry);
}

fs::path Persistence::journal_path(std::string_view session_id, std::string_view stream_id,
                                   std::string_view file_name) const {
    require_stream_ids(session_id, stream_id);
    require_plain<RecordNotFound>(file_name, [&] { return stream_dir(session_id, stream_id); }, "Journal");
    return under_root({"sessions", session_id, "streams", stream_id, file_name});
}

void Persistence::append_jsonl(std::string_view session_id, std::string_view stream_id, std::string_view file_name,
                               const json& entry) const {
    append_jsonl_file(journal_path(session_id, stream_id, file_name), entry);
}

void Persistence::queue_append_jsonl(std::string_view session_id, std::string_view stream_id,
                                     std::string_view file_name, json entry, WriteDone done) const {
    fs::path path = journal_path(session_id, stream_id, file_name);
    auto job = [store = *this, path, entry = std::move(entry)] { store.append_line(path, dump_line(entry)); };
    queue_encrypted_write(std::move(path), std::move(job), std::move(done));
}

std::vector<json> Persistence::read_jsonl(std::string_view session_id, std::string_view stream_id,
                                          std::string_view file_name) const {
    if (!is_plain_name(file_name)) return {};
    return or_empty<std::vector<json>>(
        [&] { return read_jsonl_file(stream_dir(session_id, stream_id) / std::string(file_name)); });
}

// ---------------------------------------------------------------- result and caches

namespace {

// A cache read: any failure to read, decrypt or decode counts as no cache.
std::optional<json> read_cache(const Persistence& store, const fs::path& path) {
    try {
        return store.read_json_decrypted(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

void Persistence::write_result(std::string_view id, std::string_view stream, const json& result) const {
    write_json_encrypted(result_path(id, stream), result);
}

std::optional<json> Persistence::load_result(std::string_view id, std::string_view stream) const {
    return or_empty<std::optional<json>>([&] { return read_json_decrypted(result_path(id, stream)); });
}

void Persistence::save_personality_profile(std::string_view id, std::string_view stream, const json& profile) const {
    write_json_encrypted(personality_profile_path(id, stream), profile);
}

std::optional<json> Persistence::load_personality_profile(std::string_view id, std::string_view stream) const {
    return or_empty<std::optional<json>>([&] { return read_cache(*this, personality_profile_path(id, stream)); });
}

void Persistence::save_executive_report(std::string_view id, std::string_view stream, const json& report) const {
    write_json_encrypted(executive_report_path(id, stream), report);
}

std::optional<json> Persistence::load_executive_report(std::string_view id, std::string_view stream) const {
    return or_empty<std::optional<json>>([&] { return read_cache(*this, executive_report_path(id, stream)); });
}

void Persistence::save_privacy_mapping(std::string_view id, const json& mapping) const {
    write_json_encrypted(privacy_mapping_path(id), mapping);
}

std::optional<json> Persistence::load_privacy_mapping(std::string_view id) const {
    return or_empty<std::optional<json>>([&] { return read_json_decrypted(privacy_mapping_path(id)); });
}

bool Persistence::delete_privacy_mapping(std::string_view id) const {
    return or_empty<bool>(
        [&] {
            const fs::path path = privacy_mapping_path(id);
            bool removed = false;
            writer().run(path, [&] {
                std::error_code ec;
                removed = fs::remove(path, ec) && !ec;
            });
            return removed;
        },
        false);
}

// ---------------------------------------------------------------- encryption

std::string Persistence::encrypt(std::string_view plain) const {
    return seal_envelope(*master_cipher(icloud_dir_), plain);
}

std::string Persistence::decrypt(std::string_view data) const {
    // Plain content and malformed envelopes are judged before the key is needed.
    if (!envelope_token(data)) return std::string(data);
    return open_envelope(*master_cipher(icloud_dir_), data);
}

std::string Persistence::open_stored(const fs::path& path, std::string stored) const {
    // Plain content and malformed envelopes are judged before the key is needed.
    if (!envelope_token(stored)) return stored;
    auto key = master_cipher(icloud_dir_);
    if (auto plain = opened_files().find(path, stored, key)) return std::move(*plain);
    std::string plain = open_envelope(*key, stored);
    opened_files().remember(path, std::move(stored), plain, std::move(key));
    return plain;
}

void Persistence::atomic_write_encrypted_bytes(const fs::path& path, std::string_view plain, bool keep_record) const {
    auto key = master_cipher(icloud_dir_);
    writer().run(path, [&] {
        std::string stored = seal_envelope(*key, plain);
        write_file_atomic(path, stored, FILE_MODE);
        std::shared_ptr<const json> record;
        if (keep_record) {
            try {
                record = std::make_shared<const json>(parse_record(plain, path));
            } catch (const std::exception&) {
                // Only the kept form is lost: the next read parses the file.
            }
        }
        opened_files().remember(path, std::move(stored), std::string(plain), std::move(key), std::move(record));
    });
}

std::string Persistence::read_decrypted_bytes(const fs::path& path) const {
    writer().settle(path);
    auto data = read_file_if_exists(path);
    if (!data) throw RecordNotFound(fmt::format("File {} not found", path.string()));
    return open_stored(path, std::move(*data));
}

std::string Persistence::read_decrypted_text(const fs::path& path) const { return read_decrypted_bytes(path); }

void Persistence::write_json_encrypted(const fs::path& path, const json& record) const {
    atomic_write_encrypted_bytes(path, dump_pretty(record));
}

// The session and stream records are read many times a turn (the outbound checks of every vendor
// call read the session record), and each status change rewrites them: their parsed form is kept
// with what was written, parsed from the very text written, so the next read on the loop does not
// parse the file again. Queued updates do this on the writer thread.
void Persistence::write_record_kept(const fs::path& path, const json& record) const {
    atomic_write_encrypted_bytes(path, dump_pretty(record), true);
}

void Persistence::queue_write_json_encrypted(fs::path path, json record, WriteDone done) const {
    auto job = [store = *this, path, record = std::move(record)] { store.write_json_encrypted(path, record); };
    queue_encrypted_write(std::move(path), std::move(job), std::move(done));
}

template <typename T, typename Parse>
std::shared_ptr<const T> Persistence::open_parsed(const fs::path& path, std::string stored, Parse parse) const {
    // Plain content is parsed every time: only what the store encrypted is kept.
    if (!envelope_token(stored)) return std::make_shared<const T>(parse(stored));
    const auto key = master_cipher(icloud_dir_);
    if (auto kept = opened_files().find_parsed<T>(path, stored, key)) return kept;
    std::string plain = open_stored(path, stored);
    auto parsed = std::make_shared<const T>(parse(plain));
    opened_files().keep_parsed<T>(path, stored, parsed);
    return parsed;
}

std::shared_ptr<const json> Persistence::read_json_shared(const fs::path& path) const {
    writer().settle(path);
    auto data = read_file_if_exists(path);
    if (!data) return nullptr;
    return open_parsed<json>(path, std::move(*data), [&](const std::string& plain) { return parse_record(plain, path); });
}

std::optional<json> Persistence::read_json_decrypted(const fs::path& path) const {
    auto record = read_json_shared(path);
    if (!record) return std::nullopt;
    return *record;
}

void Persistence::append_jsonl_file(const fs::path& path, const json& entry) const {
    const std::string line = dump_line(entry);
    writer().run(path, [&] { append_line(path, line); });
}

void Persistence::append_line(const fs::path& path, std::string_view line) const {
    auto existing = read_file_if_exists(path);
    std::string body = existing ? open_stored(path, std::move(*existing)) : std::string();
    // A body that lost its final line feed (edited by hand) must not glue two entries together.
    if (!body.empty() && body.back() != '\n') body += '\n';
    body += line;
    body += '\n';
    atomic_write_encrypted_bytes(path, body);
}

std::vector<json> Persistence::read_jsonl_file(const fs::path& path) const {
    writer().settle(path);
    auto data = read_file_if_exists(path);
    if (!data) return {};
    return *open_parsed<std::vector<json>>(path, std::move(*data),
                                          [&](const std::string& plain) { return parse_lines(plain, path); });
}

std::string Persistence::get_master_key() const { return qv::get_master_key(icloud_dir_); }
std::string Persistence::master_key_source() const { return qv::master_key_source(icloud_dir_); }

}  // namespace qv

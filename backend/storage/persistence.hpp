// The session file store: one folder per session under the data folder, one file per record, every
// record encrypted at rest (storage envelope) and written whole and atomically; journals only grow.
//
// Ids as names: session ids, stream ids, message ids, member names and journal names become file
// names. One is used only when it is a single plain name (is_plain_name); any other names nothing:
// reads find nothing (a not-found error, or the empty result a missing file gives) and writes throw
// the not-found kind, so nothing is ever written outside the session's folder.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/identity/message.hpp"
#include "backend/storage/data_dir.hpp"
#include "backend/storage/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

class Fernet;

// True for a name that is not empty, not "." or "..", holds no "/", "\" or NUL, and is at most 255
// bytes long (a longer one could name no file).
bool is_plain_name(std::string_view name);

// Journal file names inside a stream folder.
inline constexpr std::string_view SHORT_TAILS_FILE = "short_tails.jsonl";
inline constexpr std::string_view CONSENSUS_SNAPSHOTS_FILE = "consensus_snapshots.jsonl";
inline constexpr std::string_view INTERRUPTS_FILE = "interrupts.jsonl";
inline constexpr std::string_view ROLE_HISTORY_FILE = "role_history.jsonl";

// A value naming one data folder; copies and other values for the same folder are interchangeable.
// Every operation is a synchronous file operation, except the queue_* writes, which the store's writer
// thread makes while the caller goes on. All writes of the process are made one at a time in the
// order they were asked for, and every read and synchronous write first waits for the queued writes
// of the files it touches, so it sees them. Operations that encrypt or decrypt throw
// StorageUnavailable when no master key can be had; file-system failures throw StorageIOError.
class Persistence {
public:
    // Told, on the writer thread, that a queued write has ended: null once it is durable, else what
    // it threw (the same errors as the synchronous form). A write that failed changed nothing.
    using WriteDone = std::function<void(std::exception_ptr)>;

    // The store rooted at `icloud_dir` (default: default_icloud_dir()). Nothing is created.
    Persistence();
    explicit Persistence(std::filesystem::path icloud_dir);

    const std::filesystem::path& icloud_dir() const noexcept { return icloud_dir_; }

    // ---- Paths (nothing touched). An id that is not a plain name throws SessionNotFound,
    // StreamNotFound or RecordNotFound respectively.
    std::filesystem::path sessions_root() const;
    std::filesystem::path session_dir(std::string_view session_id) const;
    std::filesystem::path session_json_path(std::string_view session_id) const;
    std::filesystem::path documents_dir(std::string_view session_id) const;
    std::filesystem::path phase1_dir(std::string_view session_id) const;
    std::filesystem::path privacy_mapping_path(std::string_view session_id) const;
    std::filesystem::path streams_root(std::string_view session_id) const;
    std::filesystem::path stream_dir(std::string_view session_id, std::string_view stream_id) const;
    std::filesystem::path stream_json_path(std::string_view session_id, std::string_view stream_id) const;
    // rounds/round_NNN (at least three digits).
    std::filesystem::path round_dir(std::string_view session_id, std::string_view stream_id, int round) const;
    std::filesystem::path result_path(std::string_view session_id, std::string_view stream_id) const;
    std::filesystem::path personality_profile_path(std::string_view session_id, std::string_view stream_id) const;
    std::filesystem::path executive_report_path(std::string_view session_id, std::string_view stream_id) const;

    // ---- Sessions
    // Creates the session folder and session.json from `record`, which must hold a text "id".
    // Returns the session folder. Throws InvalidRecord ("session dict must contain 'id'"),
    // AlreadyExists ("Session <id> already exists at <path>"), SessionNotFound for a bad id.
    std::filesystem::path create_session(const json& record) const;
    // The stored record. Throws SessionNotFound ("Session <id> not found at <path>"),
    // StorageDecodeError, EnvelopeError.
    json load_session(std::string_view session_id) const;
    // load_session without a copy of the record: the one kept for the stored bytes, shared and
    // read-only. For checks made before every outbound call. Throws as load_session.
    std::shared_ptr<const json> load_session_shared(std::string_view session_id) const;
    // Replaces the top-level keys named in `updates` (others, unknown ones included, stay as they
    // are; new keys go last) and rewrites the record. Returns the new record. Throws as load_session,
    // and InvalidRecord when `updates` is not an object.
    json update_session(std::string_view session_id, const json& updates) const;
    // update_session on the writer thread; updates that are not an object, a bad id or an unavailable
    // key throw here, SessionNotFound and decode errors come through `done`.
    void queue_update_session(std::string_view session_id, json updates, WriteDone done) const;
    // Subfolders of sessions/ that hold a session.json, sorted as text; empty without sessions/.
    std::vector<std::string> list_session_ids() const;
    bool session_exists(std::string_view session_id) const;
    // Removes the session folder and everything in it; false when there was none (or the id names
    // nothing). Throws StorageIOError when removal fails.
    bool delete_session(std::string_view session_id) const;

    // ---- Phase 1 positions
    // Writes phase1/<member name>.json exactly once (mode 0644): the encrypted file is completed on
    // disk before it takes its name, and an existing one is never replaced. Returns its path.
    // Throws PositionAlreadySealed ("Phase 1 position for <member> already sealed at <path>. Refusing
    // to overwrite — the isolation invariant is absolute."), RecordNotFound for a bad member name.
    std::filesystem::path seal_phase1_position(std::string_view session_id, std::string_view member_name,
                                               const Message& message) const;
    // seal_phase1_position on the writer thread; a bad member name or an unavailable key throws here,
    // PositionAlreadySealed comes through `done`.
    void queue_seal_phase1_position(std::string_view session_id, std::string_view member_name, Message message,
                                    WriteDone done) const;
    // The sealed message, or nothing when there is none. Throws on undecodable content.
    std::optional<Message> load_phase1_position(std::string_view session_id, std::string_view member_name) const;
    // Every phase1/*.json in file-name order; empty without the folder.
    std::vector<Message> list_phase1_positions(std::string_view session_id) const;

    // ---- Streams
    // Writes streams/<id>/stream.json once; the id is the record's "id", or its "name" when "id" is
    // empty or absent. Returns the stream folder. Throws InvalidRecord ("stream dict must contain 'id'
    // or 'name'"), AlreadyExists ("Stream <id> already exists at <path>"), the not-found kinds.
    std::filesystem::path create_stream(std::string_view session_id, const json& record) const;
    // Throws StreamNotFound ("Stream <id> not found at <path>"), StorageDecodeError, EnvelopeError.
    json load_stream(std::string_view session_id, std::string_view stream_id) const;
    json update_stream(std::string_view session_id, std::string_view stream_id, const json& updates) const;
    // update_stream on the writer thread; updates that are not an object, a bad id or an unavailable
    // key throw here, StreamNotFound and decode errors come through `done`.
    void queue_update_stream(std::string_view session_id, std::string_view stream_id, json updates,
                             WriteDone done) const;
    // Subfolders of streams/ that hold a stream.json, sorted as text.
    std::vector<std::string> list_stream_ids(std::string_view session_id) const;

    // ---- Phase 3 messages
    // Writes rounds/round_NNN/<message id>.json once. Returns its path. Throws AlreadyExists
    // ("Message <id> already exists — messages are immutable"), RecordNotFound for a bad message id.
    std::filesystem::path append_message(std::string_view session_id, std::string_view stream_id, int round,
                                         const Message& message) const;
    // append_message on the writer thread. A bad id throws here (RecordNotFound and the other
    // not-found kinds), as does StorageUnavailable; AlreadyExists comes through `done`.
    void queue_append_message(std::string_view session_id, std::string_view stream_id, int round, Message message,
                              WriteDone done) const;
    // The round's messages, read in file-name order and then ordered by timestamp (ties keep that
    // order); empty without the folder.
    std::vector<Message> list_round_messages(std::string_view session_id, std::string_view stream_id,
                                             int round) const;
    // For each rounds/ subfolder named "round_<integer>", in folder-name order, that integer.
    std::vector<int> list_rounds(std::string_view session_id, std::string_view stream_id) const;

    // ---- Journals: one single-line JSON entry appended per call (the whole file is re-encrypted).
    void append_short_tail(std::string_view session_id, std::string_view stream_id, const json& entry) const;
    void append_consensus_snapshot(std::string_view session_id, std::string_view stream_id,
                                   const json& entry) const;
    void append_interrupt(std::string_view session_id, std::string_view stream_id, const json& entry) const;
    void append_role_history(std::string_view session_id, std::string_view stream_id, const json& entry) const;
    // Appends to any journal of the stream by file name.
    void append_jsonl(std::string_view session_id, std::string_view stream_id, std::string_view file_name,
                      const json& entry) const;
    // append_jsonl on the writer thread; a bad name or an unavailable key throws here.
    void queue_append_jsonl(std::string_view session_id, std::string_view stream_id, std::string_view file_name,
                            json entry, WriteDone done) const;
    // The journal's entries in file order, blank lines skipped; empty when the file is missing.
    // Throws StorageDecodeError for a line that is not JSON.
    std::vector<json> read_jsonl(std::string_view session_id, std::string_view stream_id,
                                 std::string_view file_name) const;

    // ---- Result and caches
    void write_result(std::string_view session_id, std::string_view stream_id, const json& result) const;
    // Nothing when the file is missing; throws when it cannot be decoded.
    std::optional<json> load_result(std::string_view session_id, std::string_view stream_id) const;
    void save_personality_profile(std::string_view session_id, std::string_view stream_id,
                                  const json& profile) const;
    // Nothing when missing, unreadable or undecodable (a cache never fails its reader).
    std::optional<json> load_personality_profile(std::string_view session_id, std::string_view stream_id) const;
    void save_executive_report(std::string_view session_id, std::string_view stream_id, const json& report) const;
    std::optional<json> load_executive_report(std::string_view session_id, std::string_view stream_id) const;
    // privacy_mapping.json at session level; saving creates the session folder if needed.
    void save_privacy_mapping(std::string_view session_id, const json& mapping) const;
    std::optional<json> load_privacy_mapping(std::string_view session_id) const;
    // False when the file is missing or cannot be removed.
    bool delete_privacy_mapping(std::string_view session_id) const;

    // ---- Encryption
    // The envelope of a fresh token (random IV, now): equal inputs give different outputs.
    std::string encrypt(std::string_view plain) const;
    // Plain data unchanged; an envelope decrypted. Throws EnvelopeError ("Encrypted blob is truncated
    // (missing version byte)", "Unknown storage envelope version <n>; this build only understands
    // 0x01", "Encrypted blob cannot be decrypted with the current master key — ..."), and
    // StorageUnavailable only for envelopes (plain data needs no key).
    std::string decrypt(std::string_view data) const;
    // Creates the folder, encrypts and writes atomically. With `keep_record`, the plain text is a
    // JSON record whose parsed form is kept for the next read.
    void atomic_write_encrypted_bytes(const std::filesystem::path& path, std::string_view plain,
                                      bool keep_record = false) const;
    // The whole file, decrypted. Throws RecordNotFound when it does not exist.
    std::string read_decrypted_bytes(const std::filesystem::path& path) const;
    // The same bytes, meant as UTF-8 text (not re-validated here; JSON parsing checks it).
    std::string read_decrypted_text(const std::filesystem::path& path) const;
    // A record as pretty JSON, encrypted and written atomically; and read back (nothing when the
    // file is missing; StorageDecodeError when it is not JSON).
    void write_json_encrypted(const std::filesystem::path& path, const json& record) const;
    // write_json_encrypted that also keeps the parsed form of what it wrote for the next read.
    void write_record_kept(const std::filesystem::path& path, const json& record) const;
    // write_json_encrypted on the writer thread; an unavailable key throws here.
    void queue_write_json_encrypted(std::filesystem::path path, json record, WriteDone done) const;
    std::optional<json> read_json_decrypted(const std::filesystem::path& path) const;
    // A journal anywhere in the data folder (e.g. self_test_audit.jsonl): append one entry, read all.
    void append_jsonl_file(const std::filesystem::path& path, const json& entry) const;
    std::vector<json> read_jsonl_file(const std::filesystem::path& path) const;
    // The master key (throws StorageUnavailable) and where it came from ("keychain", "file",
    // "generated-keychain", "generated-file", or "unavailable"; never throws).
    std::string get_master_key() const;
    std::string master_key_source() const;

private:
    // The plain content of `stored`, the bytes just read from `path`: from the cache of opened files
    // when those bytes are the ones last read or written there, else decrypted (and remembered).
    std::string open_stored(const std::filesystem::path& path, std::string stored) const;
    // What `parse` makes of the plain content of `stored`, kept with the cache entry of `path` so
    // that the same stored bytes are parsed once.
    template <typename T, typename Parse>
    std::shared_ptr<const T> open_parsed(const std::filesystem::path& path, std::string stored, Parse parse) const;
    // read_json_decrypted without the copy: the record kept for the stored bytes, or null when the
    // file is missing.
    std::shared_ptr<const json> read_json_shared(const std::filesystem::path& path) const;
    // Hands `job`, which writes `path` encrypted, to the writer; an unavailable key throws here
    // rather than in the writer.
    void queue_encrypted_write(std::filesystem::path path, std::function<void()> job, WriteDone done) const;
    std::filesystem::path message_path(std::string_view session_id, std::string_view stream_id, int round,
                                       const Message& message) const;
    std::filesystem::path journal_path(std::string_view session_id, std::string_view stream_id,
                                       std::string_view file_name) const;
    // The writes themselves, run by the writer (or inline when nothing is queued).
    void write_message(const std::filesystem::path& path, const Message& message,
                       const std::shared_ptr<const Fernet>& key) const;
    void append_line(const std::filesystem::path& path, std::string_view line) const;
    std::filesystem::path phase1_position_path(std::string_view session_id, std::string_view member_name) const;
    void write_phase1_position(const std::filesystem::path& path, std::string_view member_name,
                               const Message& message, const std::shared_ptr<const Fernet>& key) const;

    // The root joined with plain names, checked by the caller.
    std::filesystem::path under_root(std::initializer_list<std::string_view> names) const;
    // Throw SessionNotFound / StreamNotFound for ids that are not plain names.
    void require_session_id(std::string_view session_id) const;
    void require_stream_ids(std::string_view session_id, std::string_view stream_id) const;

    std::filesystem::path icloud_dir_;
    std::string root_prefix_;  // the root's text ending in one separator (empty for an empty root)
};

}  // namespace qv

// The session file store: records, journals, sealed positions, messages, and the ids-as-names rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/storage/atomic_file.hpp"
#include "backend/storage/envelope.hpp"
#include "support.hpp"

namespace qv {
namespace {

using testing_support::all_files;
using testing_support::read_bytes;
using testing_support::StoreTest;
using testing_support::write_bytes;

namespace fs = std::filesystem;

class Store : public StoreTest {
protected:
    static Message message(std::string id, std::string timestamp, std::string model = "claude") {
        return Message::from_dict(json{{"id", std::move(id)},
                                       {"timestamp", std::move(timestamp)},
                                       {"phase", 3},
                                       {"round", 1},
                                       {"model_name", std::move(model)},
                                       {"role", "critique"},
                                       {"stream_id", "main"},
                                       {"session_id", "S1"},
                                       {"content_full", "Ünïcode text"}});
    }
    // The decrypted content of a stored file.
    std::string plain(const fs::path& p) const { return store().decrypt(read_bytes(p)); }
};

TEST_F(Store, SessionRecordRoundTripEncryptedAndMerged) {
    const json record = {{"id", "S1"}, {"title", "Titel"}, {"topic", "Größe"}, {"status", "briefed"},
                         {"future_key", {{"kept", true}}}};
    const fs::path dir = store().create_session(record);
    EXPECT_EQ(dir, data() / "sessions" / "S1");
    const std::string raw = read_bytes(dir / "session.json");
    ASSERT_TRUE(raw.starts_with(std::string("QRVN\x01", 5)));
    EXPECT_EQ(raw.find("Titel"), std::string::npos);
    EXPECT_EQ(plain(dir / "session.json"), dump_pretty(record));
    EXPECT_EQ(store().load_session("S1"), record);

    const json updated = store().update_session("S1", {{"status", "phase1"}, {"updated_at", "t"}});
    // Replaced keys keep their place, new keys go last, unknown keys survive.
    const json expected = {{"id", "S1"}, {"title", "Titel"}, {"topic", "Größe"}, {"status", "phase1"},
                           {"future_key", {{"kept", true}}}, {"updated_at", "t"}};
    EXPECT_EQ(updated, expected);
    EXPECT_EQ(store().load_session("S1").dump(), expected.dump());
    EXPECT_TRUE(store().session_exists("S1"));
    EXPECT_EQ(all_files(dir), std::vector<std::string>{"session.json"});  // no temporary files left
}

TEST_F(Store, SessionErrorsCarryTheirMessages) {
    store().create_session({{"id", "S1"}});
    const std::string sessions = (data() / "sessions").string();
    struct Case {
        const char* desc;
        std::function<void()> op;
        std::string_view kind;
        std::string message;
    };
    const Case cases[] = {
        {"create again", [&] { store().create_session({{"id", "S1"}, {"title", "other"}}); }, "AlreadyExists",
         "Session S1 already exists at " + sessions + "/S1"},
        {"create without id", [&] { store().create_session({{"title", "x"}}); }, "InvalidRecord",
         "session dict must contain 'id'"},
        {"create with empty id", [&] { store().create_session({{"id", ""}}); }, "InvalidRecord",
         "session dict must contain 'id'"},
        {"load missing", [&] { store().load_session("S2"); }, "SessionNotFound",
         "Session S2 not found at " + sessions + "/S2/session.json"},
        {"update missing", [&] { store().update_session("S2", {{"a", 1}}); }, "SessionNotFound",
         "Session S2 not found at " + sessions + "/S2/session.json"},
        {"stream without id", [&] { store().create_stream("S1", {{"status", "idle"}}); }, "InvalidRecord",
         "stream dict must contain 'id' or 'name'"},
        {"load missing stream", [&] { store().load_stream("S1", "side"); }, "StreamNotFound",
         "Stream side not found at " + sessions + "/S1/streams/side/stream.json"},
    };
    for (const auto& c : cases) {
        try {
            c.op();
            ADD_FAILURE() << c.desc << ": no error";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.name(), c.kind) << c.desc;
            EXPECT_EQ(e.what(), c.message) << c.desc;
        }
    }
    EXPECT_EQ(store().load_session("S1"), (json{{"id", "S1"}}));  // the refused create changed nothing
}

TEST_F(Store, PlainRecordIsReadThenEncryptedOnUpdate) {
    write_bytes(data() / "sessions/S1/session.json", "{\n  \"id\": \"S1\",\n  \"title\": \"alt\"\n}");
    EXPECT_EQ(store().load_session("S1"), (json{{"id", "S1"}, {"title", "alt"}}));
    store().update_session("S1", {{"title", "neu"}});
    const std::string raw = read_bytes(data() / "sessions/S1/session.json");
    EXPECT_TRUE(raw.starts_with(std::string("QRVN\x01", 5)));
    EXPECT_EQ(store().load_session("S1"), (json{{"id", "S1"}, {"title", "neu"}}));
}

TEST_F(Store, EnvelopeErrors) {
    store().get_master_key();  // made before any foreign envelope lands in the folder
    const std::string other_key_blob = seal_envelope(Fernet(Fernet::generate_key()), "{}");
    const std::pair<std::string, std::string> cases[] = {
        {"QRVN", "Encrypted blob is truncated (missing version byte)"},
        {std::string("QRVN\x02", 5) + "gAAAA", "Unknown storage envelope version 2; this build only understands 0x01"},
        {std::string("QRVN\x01", 5) + "not a token",
         "Encrypted blob cannot be decrypted with the current master key — either the key was rotated or the file "
         "is corrupt"},
        {other_key_blob,
         "Encrypted blob cannot be decrypted with the current master key — either the key was rotated or the file "
         "is corrupt"},
    };
    for (const auto& [blob, message] : cases) {
        try {
            store().decrypt(blob);
            ADD_FAILURE() << message;
        } catch (const EnvelopeError& e) {
            EXPECT_EQ(e.what(), message);
            EXPECT_EQ(e.name(), "EnvelopeError");
        }
        write_bytes(data() / "sessions/S1/session.json", blob);
        EXPECT_THROW(store().load_session("S1"), EnvelopeError);
    }
    // Anything not starting with the magic passes through untouched, binary included.
    for (const std::string& raw : {std::string(), std::string("QRV"), std::string("\x00\xffQRVN", 6)})
        EXPECT_EQ(store().decrypt(raw), raw);
}

TEST_F(Store, FilesChangedBehindTheStoreAreNeverServedFromWhatItReadBefore) {
    // The store keeps what it last read or wrote per file; each case changes the file by other means
    // after the store has read it, and the next read must see the change.
    store().create_session({{"id", "S1"}, {"title", "first"}});
    store().create_stream("S1", {{"id", "main"}});
    const fs::path session = data() / "sessions/S1/session.json";
    const fs::path journal = store().stream_dir("S1", "main") / "short_tails.jsonl";
    ASSERT_EQ(store().load_session("S1")["title"], "first");

    // Another valid record of exactly the same size, written in place.
    write_bytes(session, store().encrypt(dump_pretty(json{{"id", "S1"}, {"title", "other"}})));
    EXPECT_EQ(store().load_session("S1")["title"], "other");

    // One byte of the stored token flipped in place: the size and name stay, the content fails.
    std::string bytes = read_bytes(session);
    bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'A' ? 'B' : 'A';
    write_bytes(session, bytes);
    EXPECT_THROW(store().load_session("S1"), EnvelopeError);

    // A journal appended to, then replaced by a shorter one: the next append builds on the new file.
    store().append_short_tail("S1", "main", {{"n", 1}});
    store().append_short_tail("S1", "main", {{"n", 2}});
    write_bytes(journal, store().encrypt(dump_line(json{{"n", 9}}) + "\n"));
    store().append_short_tail("S1", "main", {{"n", 3}});
    EXPECT_EQ(store().read_jsonl("S1", "main", "short_tails.jsonl"), (std::vector<json>{{{"n", 9}}, {{"n", 3}}}));
}

TEST_F(Store, EncryptingTwiceGivesDifferentBlobsForTheSameRecord) {
    const std::string a = store().encrypt("same"), b = store().encrypt("same");
    EXPECT_NE(a, b);
    EXPECT_EQ(store().decrypt(a), "same");
    EXPECT_EQ(store().decrypt(b), "same");
}

TEST_F(Store, AtomicWriteUsesPidTemporaryAndLeavesNone) {
    EXPECT_EQ(temporary_path_for(data() / "sessions/S1/session.json"),
              data() / ("sessions/S1/session.json." + std::to_string(::getpid()) + ".tmp"));
    // An orphan from an interrupted write of this pid is replaced, not reused.
    const fs::path target = data() / "sessions/S1/streams/main/result.json";
    write_bytes(temporary_path_for(target), "stale");
    store().write_result("S1", "main", {{"exit_reason", "consensus"}});
    EXPECT_EQ(all_files(target.parent_path()), std::vector<std::string>{"result.json"});
    EXPECT_EQ(store().load_result("S1", "main"), (json{{"exit_reason", "consensus"}}));
}

TEST_F(Store, SealingIsExclusiveAndLeavesTheFirstFileAlone) {
    const mode_t old_umask = ::umask(022);
    const Message first = message("01JFIRST000000000000000000", "2026-03-01T09:00:00.000Z");
    const fs::path path = store().seal_phase1_position("S1", "claude", first);
    EXPECT_EQ(path, data() / "sessions/S1/phase1/claude.json");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::umask(old_umask);
    const std::string before = read_bytes(path);
    EXPECT_EQ(store().decrypt(before), dump_pretty(first.as_dict()));

    try {
        store().seal_phase1_position("S1", "claude", message("01JSECOND00000000000000000", "2026-03-01T09:00:01.000Z"));
        FAIL() << "second seal succeeded";
    } catch (const PositionAlreadySealed& e) {
        EXPECT_EQ(std::string(e.what()), "Phase 1 position for claude already sealed at " + path.string() +
                                             ". Refusing to overwrite — the isolation invariant is absolute.");
    }
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(all_files(path.parent_path()), std::vector<std::string>{"claude.json"});
    EXPECT_EQ(store().load_phase1_position("S1", "claude"), first);
    EXPECT_EQ(store().load_phase1_position("S1", "gpt"), std::nullopt);
}

TEST_F(Store, InterruptedSealNeverBlocksTheSeat) {
    // A crash while writing leaves at most a temporary file, never a short file under the final name.
    const fs::path final_name = data() / "sessions/S1/phase1/gemini.json";
    write_bytes(temporary_path_for(final_name), "");
    // A seal that fails before writing (no key) leaves the seat free.
    write_bytes(data() / "sessions/S0/session.json", seal_envelope(Fernet(Fernet::generate_key()), "{}"));
    use_keychain(make_unavailable_keychain());
    const Message m = message("01JGEMINI00000000000000000", "2026-03-01T09:00:00.000Z", "gemini");
    EXPECT_THROW(store().seal_phase1_position("S1", "gemini", m), StorageUnavailable);
    EXPECT_FALSE(fs::exists(final_name));

    use_keychain(make_memory_keychain());
    fs::remove_all(data() / "sessions/S0");
    store().seal_phase1_position("S1", "gemini", m);
    EXPECT_EQ(store().list_phase1_positions("S1"), std::vector<Message>{m});
}

TEST_F(Store, Phase1PositionsListInFileNameOrder) {
    const Message a = message("01JA00000000000000000000AA", "2026-03-01T09:00:02.000Z", "anthropic");
    const Message m = message("01JM00000000000000000000MM", "2026-03-01T09:00:01.000Z", "mistral");
    store().seal_phase1_position("S1", "mistral", m);
    store().seal_phase1_position("S1", "anthropic", a);
    write_bytes(data() / "sessions/S1/phase1/notes.txt", "ignored");
    EXPECT_EQ(store().list_phase1_positions("S1"), (std::vector<Message>{a, m}));
    EXPECT_TRUE(store().list_phase1_positions("S2").empty());
}

TEST_F(Store, MessagesAreImmutableAndOrderedByTimestamp) {
    // File-name order is c, a, b by id; timestamps put b first; a and c tie and keep file-name order.
    const Message a = message("01JB0000000000000000000000", "2026-03-01T09:00:05.000Z");
    const Message b = message("01JC0000000000000000000000", "2026-03-01T09:00:01.000Z");
    const Message c = message("01JA0000000000000000000000", "2026-03-01T09:00:05.000Z");
    for (const auto& m : {a, b, c}) store().append_message("S1", "main", 1, m);
    const fs::path path = data() / "sessions/S1/streams/main/rounds/round_001/01JB0000000000000000000000.json";
    EXPECT_TRUE(fs::exists(path));
    const std::string before = read_bytes(path);
    try {
        store().append_message("S1", "main", 1, a);
        FAIL() << "duplicate append succeeded";
    } catch (const AlreadyExists& e) {
        EXPECT_EQ(std::string(e.what()), "Message 01JB0000000000000000000000 already exists — messages are immutable");
    }
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(store().list_round_messages("S1", "main", 1), (std::vector<Message>{b, c, a}));
    EXPECT_TRUE(store().list_round_messages("S1", "main", 2).empty());
}

TEST_F(Store, ListRoundsReadsRoundFolders) {
    const fs::path rounds = data() / "sessions/S1/streams/main/rounds";
    for (const char* d : {"round_002", "round_001", "round_x", "round_", "rounds_old", "round_12a"})
        fs::create_directories(rounds / d);
    write_bytes(rounds / "round_003", "a plain file");
    EXPECT_EQ(store().list_rounds("S1", "main"), (std::vector<int>{1, 2}));
    EXPECT_EQ(store().round_dir("S1", "main", 7), rounds / "round_007");
    EXPECT_EQ(store().round_dir("S1", "main", 1234), rounds / "round_1234");
    EXPECT_TRUE(store().list_rounds("S1", "other").empty());
}

TEST_F(Store, ListSessionIdsNeedsSessionJson) {
    EXPECT_TRUE(store().list_session_ids().empty());
    store().create_session({{"id", "01JB"}});
    store().create_session({{"id", "01JA"}});
    fs::create_directories(data() / "sessions/01JC/streams");  // a folder without session.json
    write_bytes(data() / "sessions/stray.json", "{}");
    EXPECT_EQ(store().list_session_ids(), (std::vector<std::string>{"01JA", "01JB"}));
    EXPECT_FALSE(store().session_exists("01JC"));
    EXPECT_TRUE(store().delete_session("01JA"));
    EXPECT_FALSE(fs::exists(data() / "sessions/01JA"));
    EXPECT_FALSE(store().delete_session("01JA"));
    EXPECT_EQ(store().list_session_ids(), std::vector<std::string>{"01JB"});
}

TEST_F(Store, StreamsCreateListUpdate) {
    const fs::path dir = store().create_stream("S1", {{"id", ""}, {"name", "side"}, {"status", "idle"}});
    EXPECT_EQ(dir, data() / "sessions/S1/streams/side");
    store().create_stream("S1", {{"id", "main"}, {"name", "main"}, {"parent_stream_id", nullptr}});
    fs::create_directories(data() / "sessions/S1/streams/empty");
    EXPECT_EQ(store().list_stream_ids("S1"), (std::vector<std::string>{"main", "side"}));
    try {
        store().create_stream("S1", {{"name", "side"}});
        FAIL() << "duplicate stream created";
    } catch (const AlreadyExists& e) {
        EXPECT_EQ(std::string(e.what()), "Stream side already exists at " + dir.string());
    }
    EXPECT_EQ(store().update_stream("S1", "side", {{"status", "x"}, {"extra", 1}}),
              (json{{"id", ""}, {"name", "side"}, {"status", "x"}, {"extra", 1}}));
    EXPECT_EQ(store().load_stream("S1", "side")["extra"], 1);
}

TEST_F(Store, JournalsAppendSingleLinesAndSkipBlankLines) {
    store().append_short_tail("S1", "main", {{"model", "gpt"}, {"text", "Kurz — gut"}});
    store().append_short_tail("S1", "main", {{"n", 2}, {"list", {1, 2}}, {"obj", {{"a", nullptr}}}});
    const fs::path file = data() / "sessions/S1/streams/main/short_tails.jsonl";
    EXPECT_EQ(plain(file),
              "{\"model\": \"gpt\", \"text\": \"Kurz — gut\"}\n{\"n\": 2, \"list\": [1, 2], \"obj\": {\"a\": null}}\n");
    EXPECT_EQ(store().read_jsonl("S1", "main", "short_tails.jsonl").size(), 2u);

    struct Journal {
        void (Persistence::*append)(std::string_view, std::string_view, const json&) const;
        const char* file;
    };
    for (const auto& j : {Journal{&Persistence::append_consensus_snapshot, "consensus_snapshots.jsonl"},
                          Journal{&Persistence::append_interrupt, "interrupts.jsonl"},
                          Journal{&Persistence::append_role_history, "role_history.jsonl"}}) {
        (store().*j.append)("S1", "main", {{"k", j.file}});
        EXPECT_EQ(store().read_jsonl("S1", "main", j.file), (std::vector<json>{json{{"k", j.file}}}));
    }

    // A plain journal with blank lines and no final line feed: entries only; the next append
    // starts a new line and encrypts the whole body.
    const fs::path interrupts = data() / "sessions/S1/streams/side/interrupts.jsonl";
    write_bytes(interrupts, "\n{\"a\": 1}\n\n   \n{\"b\": 2}");
    EXPECT_EQ(store().read_jsonl("S1", "side", "interrupts.jsonl"), (std::vector<json>{{{"a", 1}}, {{"b", 2}}}));
    store().append_interrupt("S1", "side", {{"c", 3}});
    EXPECT_TRUE(read_bytes(interrupts).starts_with("QRVN"));
    EXPECT_EQ(store().read_jsonl("S1", "side", "interrupts.jsonl"),
              (std::vector<json>{{{"a", 1}}, {{"b", 2}}, {{"c", 3}}}));

    EXPECT_TRUE(store().read_jsonl("S1", "main", "missing.jsonl").empty());
    write_bytes(interrupts, "{\"a\": 1}\nnot json\n");
    EXPECT_THROW(store().read_jsonl("S1", "side", "interrupts.jsonl"), StorageDecodeError);
}

TEST_F(Store, ResultThrowsOnUndecodableWhileCachesGiveNothing) {
    EXPECT_EQ(store().load_result("S1", "main"), std::nullopt);
    EXPECT_EQ(store().load_executive_report("S1", "main"), std::nullopt);
    store().save_executive_report("S1", "main", {{"headline", "h"}});
    store().save_personality_profile("S1", "main", {{"claude", "calm"}});
    EXPECT_EQ(store().load_executive_report("S1", "main"), (json{{"headline", "h"}}));
    EXPECT_EQ(store().load_personality_profile("S1", "main"), (json{{"claude", "calm"}}));

    for (const std::string& bad : {std::string("{not json"), store().encrypt("{not json"), std::string("QRVN\x07", 5)}) {
        write_bytes(store().result_path("S1", "main"), bad);
        write_bytes(store().executive_report_path("S1", "main"), bad);
        write_bytes(store().personality_profile_path("S1", "main"), bad);
        EXPECT_THROW(store().load_result("S1", "main"), StorageError);
        EXPECT_EQ(store().load_executive_report("S1", "main"), std::nullopt);
        EXPECT_EQ(store().load_personality_profile("S1", "main"), std::nullopt);
    }
    write_bytes(store().result_path("S1", "main"), store().encrypt("{not json"));
    EXPECT_THROW(store().load_result("S1", "main"), StorageDecodeError);
}

TEST_F(Store, PrivacyMappingLifecycle) {
    EXPECT_EQ(store().load_privacy_mapping("S9"), std::nullopt);
    EXPECT_FALSE(store().delete_privacy_mapping("S9"));
    store().save_privacy_mapping("S9", {{"PERSON_01", "Anna"}});
    EXPECT_TRUE(fs::is_directory(data() / "sessions/S9"));
    EXPECT_EQ(store().load_privacy_mapping("S9"), (json{{"PERSON_01", "Anna"}}));
    EXPECT_TRUE(store().delete_privacy_mapping("S9"));
    EXPECT_FALSE(store().delete_privacy_mapping("S9"));
}

// Ids that are not one plain name must name nothing: no read finds anything, no write lands
// anywhere, inside or outside the data folder.
// The write queue and the read cache key files by their path text, so every way of naming a file
// must give the same text as joining its parts with the path operator, whatever the root looks like.
TEST(StorePaths, NamesMatchThePathOperatorForEveryFormOfRoot) {
    for (const std::string root : {"/data/q", "/data/q/", "/data/q//", "relative/q", "/"}) {
        SCOPED_TRACE("root '" + root + "'");
        const Persistence store{fs::path(root)};
        const fs::path session = fs::path(root) / "sessions" / "S1";
        const fs::path stream = session / "streams" / "main";
        EXPECT_EQ(store.sessions_root().native(), (fs::path(root) / "sessions").native());
        EXPECT_EQ(store.session_dir("S1").native(), session.native());
        EXPECT_EQ(store.session_json_path("S1").native(), (session / "session.json").native());
        EXPECT_EQ(store.privacy_mapping_path("S1").native(), (session / "privacy_mapping.json").native());
        EXPECT_EQ(store.streams_root("S1").native(), (session / "streams").native());
        EXPECT_EQ(store.stream_dir("S1", "main").native(), stream.native());
        EXPECT_EQ(store.stream_json_path("S1", "main").native(), (stream / "stream.json").native());
        EXPECT_EQ(store.round_dir("S1", "main", 7).native(), (stream / "rounds" / "round_007").native());
    }
    const Persistence store{fs::path("/data/q")};
    EXPECT_THROW(store.stream_json_path("", "main"), SessionNotFound);
    EXPECT_THROW(store.round_dir("S1", "..", 1), StreamNotFound);
}

TEST_F(Store, BadIdsNameNothing) {
    store().create_session({{"id", "S1"}, {"title", "real"}});
    store().create_stream("S1", {{"id", "main"}});
    write_bytes(data() / "sessions/session.json", "{\"id\": \"decoy\"}");  // what ".." + "/sessions" would hit
    const auto before_root = all_files(root());
    const Message m = message("01JM0000000000000000000000", "2026-03-01T09:00:00.000Z");
    const std::string bad_ids[] = {"..", ".", "", "a/b", "a\\b", "../S1", std::string("S1\0x", 4)};

    for (const std::string& bad : bad_ids) {
        SCOPED_TRACE("id '" + bad + "'");
        // Reads.
        EXPECT_THROW(store().load_session(bad), SessionNotFound);
        EXPECT_FALSE(store().session_exists(bad));
        EXPECT_FALSE(store().delete_session(bad));
        EXPECT_TRUE(store().list_stream_ids(bad).empty());
        EXPECT_THROW(store().load_stream(bad, "main"), StreamNotFound);
        EXPECT_THROW(store().load_stream("S1", bad), StreamNotFound);
        EXPECT_TRUE(store().read_jsonl(bad, "main", "interrupts.jsonl").empty());
        EXPECT_TRUE(store().read_jsonl("S1", bad, "interrupts.jsonl").empty());
        EXPECT_TRUE(store().read_jsonl("S1", "main", bad).empty());
        EXPECT_EQ(store().load_result(bad, "main"), std::nullopt);
        EXPECT_EQ(store().load_result("S1", bad), std::nullopt);
        EXPECT_EQ(store().load_executive_report("S1", bad), std::nullopt);
        EXPECT_EQ(store().load_privacy_mapping(bad), std::nullopt);
        EXPECT_FALSE(store().delete_privacy_mapping(bad));
        EXPECT_EQ(store().load_phase1_position(bad, "claude"), std::nullopt);
        EXPECT_EQ(store().load_phase1_position("S1", bad), std::nullopt);
        EXPECT_TRUE(store().list_phase1_positions(bad).empty());
        EXPECT_TRUE(store().list_rounds("S1", bad).empty());
        EXPECT_TRUE(store().list_round_messages(bad, "main", 1).empty());
        EXPECT_THROW(store().session_dir(bad), SessionNotFound);
        EXPECT_THROW(store().stream_dir("S1", bad), StreamNotFound);

        // Writes: each fails with a not-found kind.
        Message bad_message = m;
        bad_message.id = bad;
        const std::function<void()> writes[] = {
            [&] { store().create_session({{"id", bad}}); },
            [&] { store().update_session(bad, {{"title", "x"}}); },
            [&] { store().create_stream(bad, {{"id", "main"}}); },
            [&] { store().create_stream("S1", {{"id", bad}, {"name", bad}}); },
            [&] { store().update_stream("S1", bad, {{"status", "x"}}); },
            [&] { store().seal_phase1_position(bad, "claude", m); },
            [&] { store().seal_phase1_position("S1", bad, m); },
            [&] { store().append_message(bad, "main", 1, m); },
            [&] { store().append_message("S1", bad, 1, m); },
            [&] { store().append_message("S1", "main", 1, bad_message); },
            [&] { store().append_interrupt(bad, "main", {{"a", 1}}); },
            [&] { store().append_short_tail("S1", bad, {{"a", 1}}); },
            [&] { store().append_jsonl("S1", "main", bad, {{"a", 1}}); },
            [&] { store().write_result(bad, "main", json::object()); },
            [&] { store().write_result("S1", bad, json::object()); },
            [&] { store().save_executive_report("S1", bad, json::object()); },
            [&] { store().save_personality_profile(bad, "main", json::object()); },
            [&] { store().save_privacy_mapping(bad, json::object()); },
        };
        for (std::size_t i = 0; i < std::size(writes); ++i) {
            if (bad.empty() && i == 0) {
                // An empty id is a missing id for create_session.
                EXPECT_THROW(writes[i](), InvalidRecord);
                continue;
            }
            if (bad.empty() && i == 3) {
                EXPECT_THROW(writes[i](), InvalidRecord);
                continue;
            }
            EXPECT_THROW(writes[i](), RecordNotFound) << "write #" << i;
        }
    }
    EXPECT_EQ(all_files(root()), before_root);
    EXPECT_EQ(store().load_session("S1")["title"], "real");
}

}  // namespace
}  // namespace qv

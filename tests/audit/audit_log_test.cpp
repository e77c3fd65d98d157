// The audit trail: chaining, tamper detection, a byte-stable canonical form, ordered names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "backend/audit/audit_log.hpp"
#include "tests/storage/support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::StoreTest;
using testing_support::write_bytes;

// StoreTest supplies the store and the data folder. Every test here works in the one session S1.
class Audit : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The session is created first because append writes nothing for a session that has no
        // folder.
        store().create_session({{"id", "S1"}, {"title", "t"}});
    }

public:  // the tamper cases reach these
    using StoreTest::store;
    // Each call builds a new AuditLog, so every append and read starts from what is on disk. A
    // chain therefore has to continue across instances.
    AuditLog log() const { return AuditLog(store()); }
    fs::path dir() const { return data() / "sessions" / "S1" / "audit"; }
    // Collects only the .json files of the audit folder.
    std::vector<fs::path> entry_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().extension() == ".json") out.push_back(e.path());
        // directory_iterator gives no order, and the names sort in append order. The tamper cases
        // rely on this when they index entries by position.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The second entry carries client_ip and user_agent. The third carries actor system and no
    // data.
    void write_three() const {
        log().append("S1", audit_event::SESSION_CREATED, {.data = {{"title", "Budget"}}});
        log().append("S1", audit_event::SESSION_UPDATED,
                     {.data = {{"changed_fields", {"title"}}}, .client_ip = "127.0.0.1", .user_agent = "curl/8"});
        log().append("S1", audit_event::RUN_STARTED, {.actor = "system"});
    }
};

TEST_F(Audit, EntriesChainAndAnUntouchedTrailVerifies) {
    write_three();
    const std::vector<json> entries = log().read("S1");
    ASSERT_EQ(entries.size(), 3u);
    std::vector<std::string> keys;
    // A stored entry keeps this fixed key order, with prev_hash and hash last.
    for (auto it = entries[1].begin(); it != entries[1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "event_type", "actor", "data", "client_ip", "user_agent",
                                              "prev_hash", "hash"}));
    // The first entry has an empty prev_hash. Each later entry holds the hash of the entry before
    // it.
    EXPECT_EQ(entries[0]["prev_hash"], "");
    EXPECT_EQ(entries[1]["prev_hash"], entries[0]["hash"]);
    EXPECT_EQ(entries[2]["prev_hash"], entries[1]["hash"]);
    // A field that is not given is stored as null, and data that is not given is stored as an
    // empty object.
    EXPECT_EQ(entries[0]["client_ip"], nullptr);
    EXPECT_EQ(entries[1]["user_agent"], "curl/8");
    EXPECT_EQ(entries[2]["actor"], "system");
    EXPECT_EQ(entries[2]["data"], json::object());
    for (const json& e : entries) {
        // The stored hash must equal a hash recomputed from the entry itself.
        EXPECT_EQ(e["hash"], audit_entry_hash(e));
        EXPECT_EQ(e["hash"].get<std::string>().size(), 64u);
    }
    // Stored encrypted, names in the documented form.
    for (const fs::path& p : entry_files()) {
        // Entries are encrypted on disk and start with QRVN instead of plain JSON.
        EXPECT_TRUE(read_bytes(p).starts_with("QRVN"));
        const std::string name = p.filename().string();
        // 20 + 1 + 8 + 1 + 8 + 5 = 43 characters: groups of 20, 8 and 8 characters joined by
        // underscores at positions 20 and 29, then .json.
        ASSERT_EQ(name.size(), 20 + 1 + 8 + 1 + 8 + 5u) << name;
        EXPECT_EQ(name[20], '_');
        EXPECT_EQ(name[29], '_');
    }
    const ChainVerification v = log().verify_chain("S1");
    EXPECT_TRUE(v.ok);
    EXPECT_TRUE(v.issues.empty()) << v.issues.front();
    // A session with no trail verifies as ok.
    EXPECT_TRUE(log().verify_chain("no-such-session").ok);
}

TEST_F(Audit, TimestampHasMicroseconds) {
    using namespace std::chrono;
    const auto t = system_clock::time_point(seconds(1'700'000'000) + microseconds(123'456));
    // The fraction is kept to six digits, and the zone is written as Z.
    EXPECT_EQ(format_audit_timestamp(t), "2023-11-14T22:13:20.123456Z");
    log().append("S1", "x");
    // 19 characters of date and time, a dot, six digits and Z make 27.
    EXPECT_EQ(log().read("S1")[0]["ts"].get<std::string>().size(), 27u);
}

// Each way of tampering with the files on disk must be caught.
struct Tamper {
    const char* name;
    std::function<void(Audit&)> apply;
    // The case passes if any reported issue contains this piece.
    const char* expected_issue;  // a piece of one of the issue texts
};

TEST_F(Audit, TamperedTrailsFailVerification) {
    const std::vector<Tamper> cases = {
        {"edited value", [](Audit& t) {
             // The entry is decrypted, edited and encrypted again with the store's key. The file
             // still reads fine, so only its hash can reveal the edit.
             const fs::path p = t.entry_files()[1];
             json e = parse_json(t.store().read_decrypted_text(p));
             e["data"]["changed_fields"] = json::array({"goal"});
             t.store().write_json_encrypted(p, e);
         }, "entry 1 (session.updated): hash mismatch"},
        {"middle entry removed", [](Audit& t) { fs::remove(t.entry_files()[1]); },
         "entry 1 (run.started): broken chain (expected prev_hash='"},
        {"last entry removed", [](Audit& t) { fs::remove(t.entry_files()[2]); }, "trail truncated"},
        {"file cut short", [](Audit& t) {
             // With the file cut in half, entry 1 cannot be read. run.started then becomes entry
             // 1, and its prev_hash points at the lost entry.
             const fs::path p = t.entry_files()[1];
             const std::string bytes = read_bytes(p);
             write_bytes(p, bytes.substr(0, bytes.size() / 2));
         }, "entry 1 (run.started): broken chain"},
        {"entries reordered", [](Audit& t) {
             // The swap goes through tmp so that neither rename overwrites a file. Afterwards
             // session.updated is read first, with a non-empty prev_hash.
             const auto files = t.entry_files();
             fs::rename(files[0], t.dir() / "tmp");
             fs::rename(files[1], files[0]);
             fs::rename(t.dir() / "tmp", files[1]);
         }, "entry 0 (session.updated): broken chain"},
        {"chain head removed", [](Audit& t) { fs::remove(t.dir() / AUDIT_CHAIN_HEAD_NAME); }, "chain head missing"},
        {"entry added after the head", [](Audit& t) {
             // Encrypted with the right key and chained to the newest entry: only the head can tell.
             json forged = t.log().read("S1").back();
             // The fields follow the stored order, and prev_hash is taken from the newest real
             // entry, so the chain links up.
             forged = {{"ts", forged["ts"]}, {"event_type", "session.deleted"}, {"actor", "user"},
                       {"data", json::object()}, {"client_ip", nullptr}, {"user_agent", nullptr},
                       {"prev_hash", forged["hash"]}};
             // With the hash recomputed, the forged entry passes its own hash check as well.
             forged["hash"] = audit_entry_hash(forged);
             // The all-nines name sorts after every real entry, so the forgery becomes entry 3.
             t.store().write_json_encrypted(t.dir() / "99999999999999999999_00000000_00000000.json", forged);
         }, "entry 3 (session.deleted): added after the chain head"},
        {"plain entry replaces one", [](Audit& t) {
             // Same content and hash, written without the key: plain text passes decryption unchanged.
             const fs::path p = t.entry_files()[2];
             // The entry is decrypted and written back as plain text, with its content and hash
             // unchanged.
             write_bytes(p, dump_pretty(parse_json(t.store().read_decrypted_text(p))));
         }, "refused entry "},
        {"plain entry appended", [](Audit& t) {
             json forged = t.log().read("S1").back();
             forged = {{"ts", forged["ts"]}, {"event_type", "x"}, {"actor", "user"}, {"data", json::object()},
                       {"client_ip", nullptr}, {"user_agent", nullptr}, {"prev_hash", forged["hash"]}};
             forged["hash"] = audit_entry_hash(forged);
             // A plain forged entry is written under the all-nines name.
             write_bytes(t.dir() / "99999999999999999999_00000000_00000000.json", dump_pretty(forged));
             // A plain head naming it, as a forger without the key would have to write it.
             write_bytes(t.dir() / AUDIT_CHAIN_HEAD_NAME,
                         dump_pretty(json{{"last_entry", "99999999999999999999_00000000_00000000.json"},
                                          {"hash", forged["hash"]}}));
         }, "chain head unreadable"},
    };
    // Each case starts from an empty audit folder and a fresh trail that verifies, so the failure
    // comes from that case's tampering alone.
    for (const Tamper& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        write_three();
        ASSERT_TRUE(log().verify_chain("S1").ok);
        c.apply(*this);
        const ChainVerification v = log().verify_chain("S1");
        EXPECT_FALSE(v.ok);
        ASSERT_FALSE(v.issues.empty());
        // Several issues may be reported, and matching any one of them is enough.
        const bool named = std::any_of(v.issues.begin(), v.issues.end(),
                                       [&](const std::string& i) { return i.find(c.expected_issue) != std::string::npos; });
        EXPECT_TRUE(named) << v.issues.front();
    }
}

TEST_F(Audit, EditedEntryIsTheOnlyOneReported) {
    write_three();
    // Only the actor of entry 0 is changed, and its stored hash field is left alone. Entry 1's
    // prev_hash still matches that field, so only the mismatch is reported.
    const fs::path p = entry_files()[0];
    json e = parse_json(store().read_decrypted_text(p));
    e["actor"] = "system";
    store().write_json_encrypted(p, e);
    const auto v = log().verify_chain("S1");
    ASSERT_EQ(v.issues.size(), 1u) << v.issues.back();
    EXPECT_TRUE(v.issues[0].starts_with("entry 0 (session.created): hash mismatch (stored="));
}

TEST_F(Audit, HeadRemovedThenAppendStaysFlagged) {
    write_three();
    // The last entry and the head are removed before the next append. The append must not make the
    // shortened trail look whole again.
    fs::remove(entry_files()[2]);
    fs::remove(dir() / AUDIT_CHAIN_HEAD_NAME);
    log().append("S1", "later");
    const auto v = log().verify_chain("S1");
    ASSERT_FALSE(v.ok);
    // The last issue states that the head was missing or unreadable.
    EXPECT_NE(v.issues.back().find("chain head was missing or unreadable"), std::string::npos);
}

TEST_F(Audit, CanonicalFormSortsKeysAndEscapesEverythingOutsideAscii) {
    // The input has keys out of order, escapes, control characters, a character outside the BMP,
    // floats and a non-ASCII key.
    const json value = {{"b", 1},
                        {"a", "é😀\n\t\"\\/\x01\x7f"},
                        {"c", {{"z", nullptr}, {"y", true}}},
                        {"d", json::array({1.5, -2, 0.1})},
                        {"Ä", json::object()}};
    EXPECT_EQ(audit_canonical_form(value),
              R"({"a": "\u00e9\ud83d\ude00\n\t\"\\/\u0001\u007f", "b": 1, "c": {"y": true, "z": null}, )"
              R"("d": [1.5, -2, 0.1], "\u00c4": {}})");
}

TEST_F(Audit, NonBmpTextAndFloatsVerifyAfterStorage) {
    // These values are easy to lose in a round trip: characters outside the BMP, 1/3, -0.0, 1e300,
    // the largest uint64, and a negative integer just past 2^53 in size.
    const json data = {{"title", "Grüße 😀 𝄞 中文"},
                       {"floats", json::array({0.1, 1e-7, 1e300, 2.0, -0.0, 123456789.123456789, 1.0 / 3.0})},
                       {"ints", json::array({std::uint64_t{18446744073709551615ull}, std::int64_t{-9007199254740993}})},
                       {"nested", {{"zeta", 1}, {"alpha", {{"ö", "\u2028"}}}}}};
    log().append("S1", audit_event::SESSION_CREATED, {.data = data});
    // 0.30000000000000004 needs all 17 significant digits to read back equal.
    log().append("S1", audit_event::SESSION_UPDATED, {.data = {{"x", 0.30000000000000004}}});
    const auto v = log().verify_chain("S1");
    // The chain verifies, so the hash made at append time matches the one recomputed from the
    // stored, decrypted text.
    EXPECT_TRUE(v.ok) << (v.issues.empty() ? "" : v.issues.front());
    const json stored = log().read("S1")[0];
    EXPECT_EQ(stored["data"]["title"], "Grüße 😀 𝄞 中文");
    EXPECT_EQ(stored["hash"], audit_entry_hash(stored));
    // The stored text keeps non-ASCII characters as they are.
    EXPECT_NE(store().read_decrypted_text(entry_files()[0]).find("😀"), std::string::npos);
}

TEST_F(Audit, NamesStayOrderedWhenTheClockStepsBack) {
    using namespace std::chrono;
    // The clock runs forward, jumps back a billion seconds, repeats that time, then moves halfway
    // forward again.
    std::vector<system_clock::time_point> times = {
        system_clock::time_point(seconds(2'000'000'000)), system_clock::time_point(seconds(1'000'000'000)),
        system_clock::time_point(seconds(1'000'000'000)), system_clock::time_point(seconds(1'500'000'000))};
    std::size_t next = 0;
    // The injected clock hands out the next time on each call.
    const AuditLog stepping(store(), [&] { return times[next++]; });
    for (int i = 0; i < 4; ++i) stepping.append("S1", "e" + std::to_string(i));
    const auto entries = log().read("S1");
    ASSERT_EQ(entries.size(), 4u);
    // Entries read back in append order even though their timestamps go backwards, so the names do
    // not follow the clock alone.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entries[i]["event_type"], "e" + std::to_string(i));
    EXPECT_TRUE(log().verify_chain("S1").ok);

    // A name made after an existing newer one (another process, an earlier run) sorts after it too.
    const std::string later = "09000000000000000000_00000000_00000000.json";
    // The next name still sorts after an existing newer name that it is given.
    EXPECT_GT(next_audit_entry_name(5, later), later);
}

TEST_F(Audit, AppendNeverFailsTheCaller) {
    // A file where the audit folder should be: the entry is lost, the caller is not disturbed.
    write_bytes(data() / "sessions" / "S1" / "audit", "not a folder");
    // The audit folder's path is a file, so the write fails, and append swallows the failure.
    EXPECT_NO_THROW(log().append("S1", "x"));
    // The lost entry is not written anywhere else.
    EXPECT_TRUE(log().read("S1").empty());
    // No session folder: nothing is created for it.
    EXPECT_NO_THROW(log().append("ghost", "x"));
    // Appending for a session that has no folder creates nothing.
    EXPECT_FALSE(fs::exists(data() / "sessions" / "ghost"));
    // An id that climbs out of sessions writes nothing outside the data folder.
    EXPECT_NO_THROW(log().append("../escape", "x"));
    EXPECT_FALSE(fs::exists(data() / "escape"));
}

TEST_F(Audit, UnreadableLastEntryRestartsTheChainAndIsFlagged) {
    log().append("S1", "a");
    // The bytes keep the QRVN start but cannot be read as an entry.
    write_bytes(entry_files()[0], "QRVN\x01garbage");
    log().append("S1", "b");
    const auto entries = log().read("S1");
    // Only the new entry reads back. With its predecessor unreadable, it starts a fresh chain with
    // an empty prev_hash.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["prev_hash"], "");
    const auto v = log().verify_chain("S1");
    ASSERT_FALSE(v.ok);
    // The unreadable file is the first issue reported.
    EXPECT_TRUE(v.issues.front().starts_with("unreadable entry ")) << v.issues.front();
}

TEST_F(Audit, PlainEntriesAreRefusedOnceTheTrailIsEncrypted) {
    write_three();
    const fs::path p = entry_files()[1];
    write_bytes(p, dump_pretty(parse_json(store().read_decrypted_text(p))));
    // Not read as part of the trail, and flagged; the chain past it is then broken as well.
    const auto entries = log().read("S1");
    // The plain entry is skipped, so run.started follows session.created directly, and its
    // prev_hash no longer matches.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["event_type"], "run.started");
    const auto v = log().verify_chain("S1");
    EXPECT_FALSE(v.ok);
    // The issue names the refused file and gives the reason in full.
    EXPECT_NE(std::find(v.issues.begin(), v.issues.end(),
                        "refused entry " + p.filename().string() + ": not encrypted while the rest of the trail is"),
              v.issues.end());
}

TEST_F(Audit, AWhollyPlainTrailOfAnEncryptedSessionIsRefused) {
    write_three();
    // Every entry and the head swapped for plain copies: the session record is still encrypted.
    for (const fs::path& p : entry_files()) write_bytes(p, dump_pretty(parse_json(store().read_decrypted_text(p))));
    const fs::path head = dir() / AUDIT_CHAIN_HEAD_NAME;
    write_bytes(head, dump_pretty(parse_json(store().read_decrypted_text(head))));
    // Because session.json is still encrypted, none of the plain entries is accepted.
    EXPECT_TRUE(log().read("S1").empty());
    EXPECT_FALSE(log().verify_chain("S1").ok);
}

TEST_F(Audit, APlainTrailOfAPlainSessionStillVerifies) {
    // Data written before encryption at rest: plain throughout, and read as it is.
    write_three();
    for (const fs::path& p : entry_files()) write_bytes(p, dump_pretty(parse_json(store().read_decrypted_text(p))));
    const fs::path head = dir() / AUDIT_CHAIN_HEAD_NAME;
    write_bytes(head, dump_pretty(parse_json(store().read_decrypted_text(head))));
    // Once session.json is plain too, the session counts as unencrypted, and its plain trail is
    // read and verified.
    const fs::path session = data() / "sessions" / "S1" / "session.json";
    write_bytes(session, store().read_decrypted_text(session));
    EXPECT_EQ(log().read("S1").size(), 3u);
    const auto v = log().verify_chain("S1");
    EXPECT_TRUE(v.ok) << (v.issues.empty() ? "" : v.issues.front());
}

TEST_F(Audit, AnAppendAfterARefusedPlainEntryKeepsTheTrailFlagged) {
    write_three();
    const fs::path p = entry_files()[2];
    // The newest entry is swapped for a plain copy before the next append.
    write_bytes(p, dump_pretty(parse_json(store().read_decrypted_text(p))));
    log().append("S1", "later");
    const auto entries = log().read("S1");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2]["prev_hash"], "");  // the refused entry was not chained to
    EXPECT_FALSE(log().verify_chain("S1").ok);
}

TEST_F(Audit, DiffFields) {
    const json before = {{"title", "A"}, {"goal", "g"}, {"extra", 1}, {"m", {{"a", 1}, {"b", 2}}}};
    const json after = {{"title", "B"}, {"goal", "g"}, {"extra", 2}, {"constraints", "c"}, {"m", {{"b", 2}, {"a", 1}}}};
    // Only the listed fields are compared. goal is equal in both, so nothing is reported.
    EXPECT_EQ(AuditLog::diff_fields(before, after, {"goal"}), json::object());
    // extra differs but is not listed, and m differs only in key order, which counts as equal.
    // constraints, missing before, is reported as null.
    const json d = AuditLog::diff_fields(before, after, {"title", "goal", "constraints", "m"});
    EXPECT_EQ(d, (json{{"title", {{"before", "A"}, {"after", "B"}}},
                       {"constraints", {{"before", nullptr}, {"after", "c"}}}}));
}

}  // namespace
}  // namespace qv

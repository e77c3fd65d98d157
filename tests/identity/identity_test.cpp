// ULIDs and Message records: generation, decoding, building, serialising and reading back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "backend/identity/message.hpp"
#include "backend/identity/ulid.hpp"
#include "backend/util/time.hpp"

namespace qv {
namespace {

using namespace std::chrono;

// 2000 ids made between two clock reads must be distinct, 26 characters long, drawn from the
// listed alphabet, stamped inside that window, and strictly increasing as text.
TEST(Ulid, FreshIdsAreCanonicalDistinctAndOrdered) {
    const std::int64_t before = now_unix_ms();
    std::vector<std::string> ids;
    for (int i = 0; i < 2000; ++i) ids.push_back(new_id());
    const std::int64_t after = now_unix_ms();
    // The set drops duplicates, so equal sizes mean every id is distinct.
    std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& id = ids[i];
        ASSERT_EQ(id.size(), 26u);
        // The alphabet has no I, L, O or U, and freshly made ids use upper case only.
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
        EXPECT_TRUE(is_valid_ulid(id));
        // The embedded time must fall between the two clock reads taken around the loop.
        EXPECT_GE(ulid_timestamp_ms(id), before);
        EXPECT_LE(ulid_timestamp_ms(id), after);
        // Many ids share a millisecond; text order must still be creation order.
        if (i > 0) {
            EXPECT_LT(ids[i - 1], id);
        }
    }
}

// Random bytes are drawn ahead for several ids; a forked child must draw its own, or parent and
// child would hand out the same random parts.
TEST(Ulid, AForkedChildDoesNotRepeatItsParentsIds) {
    (void)new_id();  // the parent has bytes drawn ahead now
    // Past that id's millisecond: ids within one millisecond count up from the last one, in a child too.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // The pipe carries the child's id back to the parent.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so the forked copy of the test process does not run the test
    // framework's exit handlers, and its exit status reports only whether all 26 bytes were
    // written.
    if (child == 0) {
        const std::string id = new_id();
        const ssize_t written = ::write(pipe_fds[1], id.data(), id.size());
        ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // The parent draws its id after the fork, a few milliseconds after its first id, so the parent
    // and the child each take their next drawn bytes.
    const std::string parent_id = new_id();
    std::string child_id(26, '\0');
    ASSERT_EQ(::read(pipe_fds[0], child_id.data(), child_id.size()), 26);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A status of 0 shows the child wrote the whole id, so the 26 bytes read above are its id.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Characters 10 on are the random part (a millisecond apart, both take their next drawn bytes).
    EXPECT_NE(parent_id.substr(10), child_id.substr(10)) << parent_id << " " << child_id;
}

// The all-zero id decodes to 0, and "7" followed by Z's gives 2^48 - 1, the largest 48-bit
// timestamp. The lower-case case must decode exactly like its upper-case form.
TEST(Ulid, DecodesKnownValues) {
    struct Case {
        const char* ulid;
        std::int64_t ms;
    };
    const Case cases[] = {
        {"00000000000000000000000000", 0},
        {"01ARZ3NDEKTSV4RRFFQ69G5FAV", 1469922850259},  // the published format's own example
        {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", (std::int64_t{1} << 48) - 1},
        {"01arz3ndektsv4rrffq69g5fav", 1469922850259},  // Crockford decoding ignores case
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(is_valid_ulid(c.ulid)) << c.ulid;
        EXPECT_EQ(ulid_timestamp_ms(c.ulid), c.ms) << c.ulid;
        // ulid_time must give the same instant as ulid_timestamp_ms, as a system_clock point.
        EXPECT_EQ(ulid_time(c.ulid), system_clock::time_point(milliseconds(c.ms)));
    }
    // format_timestamp renders UTC with three fraction digits and a trailing Z.
    EXPECT_EQ(format_timestamp(ulid_time("01ARZ3NDEKTSV4RRFFQ69G5FAV")), "2016-07-30T23:54:10.259Z");
}

// 26 characters of 5 bits each make 130 bits, so a valid first character is at most 7. "8" sets a
// bit above 128.
TEST(Ulid, RefusesTextThatIsNoUlid) {
    const char* bad[] = {
        "",
        "01ARZ3NDEKTSV4RRFFQ69G5FA",    // 25 characters
        "01ARZ3NDEKTSV4RRFFQ69G5FAVX",  // 27 characters
        "81ARZ3NDEKTSV4RRFFQ69G5FAV",   // overflows 128 bits
        "01ARZ3NDEKTSV4RRFFQ69G5FAU",   // U is not a digit
        "01ARZ3NDEKTSV4RRFFQ69G5FA!",
        "main",
    };
    // Validation and decoding must agree: each case is invalid, and each one throws InvalidUlid
    // when decoded.
    for (const char* b : bad) {
        EXPECT_FALSE(is_valid_ulid(b)) << b;
        EXPECT_THROW(ulid_timestamp_ms(b), InvalidUlid) << b;
    }
}

// A fraction of 999.5 ms must print as .999; rounding would give 1.000 and carry into the next
// second.
TEST(Timestamp, TruncatesMillisecondsNeverRoundsUp) {
    // 2026-03-01T12:00:00.9995Z
    const auto t = system_clock::time_point(seconds(1772366400)) + microseconds(999500);
    EXPECT_EQ(format_timestamp(t), "2026-03-01T12:00:00.999Z");
}

// The three claims vary evidence and speculation: the second has no speculation key and the third
// uses 0. One reference targets a claim id (".c02"), the other a message, and the empty message_id
// asks for a fresh id.
MessageArgs sample_args() {
    return {.phase = 3,
            .round = 2,
            .model_name = "claude",
            .role = "critique",
            .stream_id = "main",
            .session_id = "01JSESSION0000000000000000",
            .content_full = "Full text — with ümlauts",
            .content_short = "short",
            .claims = {json{{"text", "first"}, {"evidence", {"doi:1", "pmid:2"}}, {"speculation", true}},
                       json{{"text", "second"}},
                       json{{"text", "third"}, {"speculation", 0}}},
            .parent_id = "01JPARENT00000000000000000",
            .references = {{"01JOTHER000000000000000000.c02", "agrees_with"}, {"01JOTHER000000000000000000", "cites"}},
            .message_id = ""};
}

// Claims get the message id plus ".c" and a two-digit count starting at 01. Missing evidence
// becomes empty, and a missing or 0 speculation becomes false.
TEST(BuildMessage, NumbersClaimsAndCopiesFields) {
    const Message m = build_message(sample_args());
    EXPECT_TRUE(is_valid_ulid(m.id));
    ASSERT_EQ(m.claims.size(), 3u);
    EXPECT_EQ(m.claims[0], (Claim{m.id + ".c01", "first", {"doi:1", "pmid:2"}, true}));
    EXPECT_EQ(m.claims[1], (Claim{m.id + ".c02", "second", {}, false}));
    EXPECT_EQ(m.claims[2], (Claim{m.id + ".c03", "third", {}, false}));
    EXPECT_EQ(m.round, 2);
    EXPECT_EQ(m.parent_id, "01JPARENT00000000000000000");
    EXPECT_EQ(m.references, sample_args().references);
    // The timestamp is "now" in the stored form.
    ASSERT_EQ(m.timestamp.size(), 24u);
    EXPECT_EQ(m.timestamp.back(), 'Z');
    EXPECT_EQ(m.timestamp.substr(0, 10), now_timestamp().substr(0, 10));
}

// Two digits is a minimum, not a cap: the hundredth claim gets ".c100".
TEST(BuildMessage, ClaimIdsGrowPastTwoDigits) {
    MessageArgs args = sample_args();
    args.claims.assign(100, json{{"text", "x"}});
    const Message m = build_message(args);
    ASSERT_EQ(m.claims.size(), 100u);
    EXPECT_EQ(m.claims[8].id, m.id + ".c09");
    EXPECT_EQ(m.claims[98].id, m.id + ".c99");
    EXPECT_EQ(m.claims[99].id, m.id + ".c100");
}

// A given id is used as is, for the message and as the claim prefix. An empty one gets a new ULID
// on each call, so two builds differ.
TEST(BuildMessage, MessageIdGivenOrFresh) {
    MessageArgs args = sample_args();
    args.message_id = "01JGIVEN000000000000000000";
    EXPECT_EQ(build_message(args).id, "01JGIVEN000000000000000000");
    EXPECT_EQ(build_message(args).claims[0].id, "01JGIVEN000000000000000000.c01");
    args.message_id = "";
    const Message fresh = build_message(args);
    EXPECT_TRUE(is_valid_ulid(fresh.id));
    EXPECT_NE(fresh.id, build_message(args).id);
}

// Speculation follows JSON truthiness: true, nonzero numbers and non-empty strings count as true,
// while false, 0, "" and null count as false.
TEST(BuildMessage, SpeculationIsReadAsTruthValue) {
    const std::pair<json, bool> cases[] = {
        {true, true}, {false, false}, {1, true}, {0, false}, {"yes", true}, {"", false}, {nullptr, false},
    };
    for (const auto& [flag, expected] : cases) {
        MessageArgs args = sample_args();
        args.claims = {json{{"text", "t"}, {"speculation", flag}}};
        EXPECT_EQ(build_message(args).claims[0].speculation, expected) << flag.dump();
    }
}

// The second raw claim has no text, so building must throw MissingKeyError naming "text".
TEST(BuildMessage, RawClaimWithoutTextFails) {
    MessageArgs args = sample_args();
    args.claims = {json{{"text", "ok"}}, json{{"evidence", json::array()}}};
    try {
        build_message(args);
        FAIL() << "expected MissingKeyError";
    } catch (const MissingKeyError& e) {
        EXPECT_EQ(e.key(), "text");
        EXPECT_EQ(e.name(), "MissingKeyError");
    }
}

// Keys are read in iteration order, so as_dict must keep exactly this order. References turn from
// pairs into objects with target_id and kind.
TEST(MessageDict, KeysInExactOrder) {
    const json d = build_message(sample_args()).as_dict();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "phase", "round", "model_name", "role", "stream_id",
                                              "session_id", "parent_id", "references", "content_full",
                                              "content_short", "claims"}));
    std::vector<std::string> claim_keys;
    for (const auto& [k, v] : d["claims"][0].items()) claim_keys.push_back(k);
    EXPECT_EQ(claim_keys, (std::vector<std::string>{"id", "text", "evidence", "speculation"}));
    std::vector<std::string> ref_keys;
    for (const auto& [k, v] : d["references"][0].items()) ref_keys.push_back(k);
    EXPECT_EQ(ref_keys, (std::vector<std::string>{"target_id", "kind"}));
}

// In a bare message, unset optionals become null and empty lists become empty arrays. Both
// messages must survive from_dict directly and also through the pretty-printed text form.
TEST(MessageDict, RoundTripsEveryShape) {
    MessageArgs bare{.phase = 1,
                     .round = std::nullopt,
                     .model_name = "gpt",
                     .role = "phase1_position",
                     .stream_id = "main",
                     .session_id = "s",
                     .content_full = "",
                     .content_short = std::nullopt,
                     .claims = {},
                     .parent_id = std::nullopt,
                     .references = {},
                     .message_id = ""};
    const Message plain = build_message(bare);
    const json d = plain.as_dict();
    EXPECT_TRUE(d["round"].is_null());
    EXPECT_TRUE(d["parent_id"].is_null());
    EXPECT_TRUE(d["content_short"].is_null());
    EXPECT_EQ(d["claims"], json::array());
    EXPECT_EQ(d["references"], json::array());
    for (const Message& m : {plain, build_message(sample_args())}) {
        EXPECT_EQ(Message::from_dict(m.as_dict()), m);
        // Through the stored text form too.
        EXPECT_EQ(Message::from_dict(parse_json(dump_pretty(m.as_dict()))), m);
    }
}

// The stored record lacks round, parent_id, content_short and references, and its claim lacks
// evidence and speculation; all of these take defaults. The claim id ".c07" is kept as stored, not
// renumbered.
TEST(MessageDict, OptionalKeysDefault) {
    const json stored = {{"id", "01JX0000000000000000000000"}, {"timestamp", "2026-03-01T09:05:07.042Z"},
                         {"phase", 3},  {"model_name", "m"}, {"role", "critique"}, {"stream_id", "main"},
                         {"session_id", "s"}, {"content_full", "text"},
                         {"claims", {{{"id", "01JX0000000000000000000000.c07"}, {"text", "kept as stored"}}}}};
    const Message m = Message::from_dict(stored);
    EXPECT_EQ(m.round, std::nullopt);
    EXPECT_EQ(m.parent_id, std::nullopt);
    EXPECT_EQ(m.content_short, std::nullopt);
    EXPECT_TRUE(m.references.empty());
    ASSERT_EQ(m.claims.size(), 1u);
    EXPECT_EQ(m.claims[0], (Claim{"01JX0000000000000000000000.c07", "kept as stored", {}, false}));

    // A record without a claims key reads as having no claims.
    json no_lists = stored;
    no_lists.erase("claims");
    EXPECT_TRUE(Message::from_dict(no_lists).claims.empty());
}

// Each required key is removed in turn. The error must name it through key() and also quote it in
// single quotes in what().
TEST(MessageDict, MissingRequiredKeyIsNamed) {
    const json full = build_message(sample_args()).as_dict();
    for (const char* key :
         {"id", "timestamp", "phase", "model_name", "role", "stream_id", "session_id", "content_full"}) {
        json d = full;
        d.erase(key);
        try {
            Message::from_dict(d);
            ADD_FAILURE() << "no error without " << key;
        } catch (const MissingKeyError& e) {
            EXPECT_EQ(e.key(), key);
            EXPECT_NE(std::string(e.what()).find(std::string("'") + key + "'"), std::string::npos) << e.what();
        }
    }
    // Keys inside the first claim and the first reference are required too, and each must be named
    // when missing.
    const std::pair<const char*, const char*> nested[] = {
        {"claims", "id"}, {"claims", "text"}, {"references", "target_id"}, {"references", "kind"}};
    for (const auto& [list, key] : nested) {
        json d = full;
        d[list][0].erase(key);
        try {
            Message::from_dict(d);
            ADD_FAILURE() << "no error without " << list << "." << key;
        } catch (const MissingKeyError& e) {
            EXPECT_EQ(e.key(), key);
        }
    }
}

// Present keys with wrong types, such as round given as the string "2", and a top level that is
// not an object, all throw MessageFormatError rather than MissingKeyError.
TEST(MessageDict, WrongTypesAreRefused) {
    const json full = build_message(sample_args()).as_dict();
    const std::pair<const char*, json> cases[] = {
        {"phase", "three"}, {"round", "2"}, {"content_full", nullptr}, {"claims", "x"}, {"references", 5}};
    for (const auto& [key, value] : cases) {
        json d = full;
        d[key] = value;
        EXPECT_THROW(Message::from_dict(d), MessageFormatError) << key;
    }
    EXPECT_THROW(Message::from_dict(json::array()), MessageFormatError);
}

}  // namespace
}  // namespace qv

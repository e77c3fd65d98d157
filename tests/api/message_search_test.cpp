// Message search through the application: messages of a real debate are found live, after a restart
// with the same index and after one that lost its index (rebuilt from the store at start-up); the index
// file never holds their words; a privacy-mode session's originals never reach it; hostile queries
// are refused or find nothing, never break the route.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include <fstream>
#include <iterator>
#include <set>

#include "backend/panel/retry_wait.hpp"
#include "backend/session/message_terms.hpp"
#include "backend/util/crypto.hpp"
#include "backend/session/session_index.hpp"
#include "backend/util/text.hpp"
#include "backend/ws/broker.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/debate_rig.hpp"
#include "tests/support/scoped_env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;

const std::string USER_SETTINGS = std::string(test::RIG_PANEL_YAML) + R"(consensus:
  max_rounds: 1
  threshold: 1.0
  saturation_window: 0
)";

constexpr auto SILENCE_LIMIT = std::chrono::seconds(30);

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string url_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// A data folder and an index file that outlive the applications started on them.
class MessageSearchApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }
    void SetUp() override {
        char pattern[] = "/tmp/qv-search-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        index_env_.emplace("QUORVANE_LOCAL_INDEX", index_path().string());
    }
    void TearDown() override {
        index_env_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path index_path() const { return root_ / "local" / "index.db"; }
    test::HarnessOptions options() const {
        test::HarnessOptions o = test::with_user_settings(USER_SETTINGS);
        o.adjust_options = [data = root_ / "data"](AppOptions& a) { a.data_dir = data; };
        return o;
    }
    static std::vector<json> hits(AppHarness& h, std::string_view query) {
        const auto answer = h.get("/sessions/search?q=" + url_encode(query));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.is_array() ? answer.json.get<std::vector<json>>() : std::vector<json>{};
    }

    test::DebateRig rig;
    fs::path root_;
    std::optional<test::ScopedEnv> index_env_;
};

TEST_F(MessageSearchApp, FindsADebatesMessagesLiveAndAfterRestarts) {
    std::string session_id;
    json message;
    std::string query;
    {
        AppHarness h(options());
        const auto created = h.post("/sessions", {{"title", "Bridge"}, {"topic", "Should the city build the bridge?"},
                                                  {"goal", "Decide"}});
        ASSERT_EQ(created.status, 200) << created.body;
        session_id = created.json["id"];
        auto phase = h.websocket("/ws/" + session_id + "/phase");
        ASSERT_EQ(h.post("/sessions/" + session_id + "/run").json["started"], true);
        for (;;) {
            const auto text = phase->read_text(SILENCE_LIMIT);
            ASSERT_TRUE(text) << "the run went silent";
            const json event = json::parse(*text);
            if (!event.contains("kind") && event.value("status", "") == "concluded") break;
        }
        const auto rounds = h.get("/sessions/" + session_id + "/streams/main/rounds");
        ASSERT_EQ(rounds.status, 200);
        message = rounds.json["messages"]["1"].at(0);
        // The first six words of the message: a query only it (and its like) can answer.
        const auto words = message_words(message["content_full"].get<std::string>());
        ASSERT_GE(words.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) query += words[i] + " ";
    }
    const json expected{{"session_id", session_id},
                        {"stream_id", "main"},
                        {"message_id", message["id"]},
                        {"preview", std::string(text::utf8_prefix(message["content_full"].get<std::string>(), 200))}};
    const auto found = [&](AppHarness& h) {
        const auto answer = hits(h, query);
        return std::find(answer.begin(), answer.end(), expected) != answer.end();
    };

    {
        AppHarness h(options());  // the same index: found without a rebuild
        EXPECT_TRUE(found(h));
        // Positions of the first phase are searchable too.
        const auto positions = h.get("/sessions/" + session_id + "/phase1").json;
        ASSERT_FALSE(positions.empty());
        const auto words = message_words(positions[0]["content_full"].get<std::string>());
        std::string position_query;
        for (std::size_t i = 0; i < std::min<std::size_t>(words.size(), 6); ++i) position_query += words[i] + " ";
        const auto answer = hits(h, position_query);
        EXPECT_TRUE(std::any_of(answer.begin(), answer.end(), [&](const json& hit) { return hit["message_id"] == positions[0]["id"]; }));
    }
    // Seat names are kept (a hit of the first phase is found by its seat), and the schema names its
    // columns; no other word of the text is in the file.
    std::set<std::string> seats;
    {
        AppHarness h(options());
        for (const json& seat : h.get("/sessions/" + session_id).json["panel_snapshot"])
            for (const std::string& word : message_words(seat.value("name", ""))) seats.insert(word);
    }
    const std::string empty_index = file_bytes(SessionIndex(root_ / "empty" / "index.db").path());
    const std::string bytes = file_bytes(index_path());
    for (const std::string& word : message_words(query))
        if (word.size() >= 4 && !seats.contains(word) && empty_index.find(word) == std::string::npos)
            EXPECT_EQ(bytes.find(word), std::string::npos) << word;

    fs::remove(index_path());
    {
        AppHarness h(options());  // index lost: rebuilt from the store before the first search answers
        EXPECT_TRUE(found(h));
        const auto deleted = h.del("/sessions/" + session_id + "?confirm=" +
                                   h.get("/sessions/" + session_id).json["short_id"].get<std::string>());
        ASSERT_EQ(deleted.status, 204) << deleted.body;
        EXPECT_FALSE(found(h));
    }
}

TEST_F(MessageSearchApp, PrivacyModeSessionsAreFoundByOriginalAndPlaceholderYetIndexOnlyPlaceholders) {
    AppHarness h(options());
    // Two privacy-mode sessions whose tables give the same person different placeholders: the query is
    // mapped through each session's own table.
    const auto message = [](const std::string& session, const std::string& id, const std::string& text) {
        return json{{"id", id},           {"timestamp", "2025-01-01T00:00:00.000Z"},
                    {"phase", 3},         {"round", 1},
                    {"model_name", "Skeptic"}, {"role", "critic"},
                    {"stream_id", "main"},     {"session_id", session},
                    {"parent_id", nullptr},    {"references", json::array()},
                    {"content_full", text},    {"content_short", nullptr},
                    {"claims", json::array()}};
    };
    const std::string first = "01J0000000000000000000PRIV";
    const std::string second = "01J0000000000000000000PRI2";
    const json first_message = message(first, "01J0000000000000000000MSG1", "Frau Henrike Abendroth signed for PERSON_02 yesterday");
    const json second_message = message(second, "01J0000000000000000000MSG2", "PERSON_01 wrote to Henrike about the lease");
    const auto add = [&](const std::string& id, const json& entities, const json& m) {
        Persistence& store = *h.app().state().store;
        store.create_session(json{{"id", id}, {"title", "T"}, {"topic", "Q"}, {"goal", "G"}, {"status", "phase3"},
                                  {"created_at", "2025-01-01T00:00:00.000Z"}, {"updated_at", "2025-01-01T00:00:00.000Z"},
                                  {"mandatsmodus", true}});
        json reverse = json::object();
        for (auto& [original, placeholder] : entities.items()) reverse[placeholder.get<std::string>()] = original;
        store.save_privacy_mapping(id, json{{"version", 1}, {"entities", entities}, {"reverse", reverse},
                                            {"warnings", json::array()}, {"created_at", "2025-01-01T00:00:00.000Z"},
                                            {"updated_at", "2025-01-01T00:00:00.000Z"}});
        store.append_message(id, "main", 1, Message::from_dict(m));
        h.app().state().broker->publish_main(id, m);  // what the run does after storing it
    };
    h.on_loop([&] {
        add(first, json{{"Henrike Abendroth", "PERSON_01"}}, first_message);
        add(second, json{{"Otto Kranz", "PERSON_01"}, {"Henrike Abendroth", "PERSON_02"}}, second_message);
    });

    struct Case {
        std::string query;
        std::vector<json> found;  // message ids, in index order
    };
    const json a = first_message["id"];
    const json b = second_message["id"];
    const std::vector<Case> cases = {
        {"Henrike Abendroth", {a}},          // the second session's PERSON_01 is another person
        {"henrike ABENDROTH signed", {a}},   // any case, with other words
        {"frau PERSON_01 signed", {a}},      // the placeholder itself
        {"Otto Kranz wrote", {b}},
        {"PERSON_01", {a, b}},
        {"person_02", {a}},                  // the first session's text named it; the second's never did
        {"Henrike Abendroth lease", {}},     // every word is still needed
        {"Abendroth", {}},                   // only a whole original stands for its placeholder
        {"Henrike", {b}},                    // a bare first name was never replaced, so it is indexed
    };
    for (const Case& c : cases) {
        std::vector<json> ids;
        for (const json& hit : hits(h, c.query)) ids.push_back(hit["message_id"]);
        EXPECT_EQ(ids, c.found) << c.query;
    }

    // Neither the original nor an unkeyed hash of it is in the index files.
    std::string bytes;
    for (const char* suffix : {"", "-wal", "-journal", "-shm"})
        bytes += text::lower(file_bytes(index_path().string() + suffix));
    for (const std::string word : {"henrike abendroth", "henrike", "abendroth", "otto kranz", "kranz", "otto"}) {
        EXPECT_EQ(bytes.find(word), std::string::npos) << word;
        const std::string plain_hash = sha256_hex(word);
        EXPECT_EQ(bytes.find(plain_hash.substr(0, 32)), std::string::npos) << word;
    }
}

TEST_F(MessageSearchApp, HostileQueriesAreRefusedOrFindNothing) {
    AppHarness h(options());
    // A session, so that every query goes through the index rather than the empty-store shortcut.
    ASSERT_EQ(h.post("/sessions", {{"title", "T"}, {"topic", "Q"}, {"goal", "G"}}).status, 200);
    struct Case {
        std::string query_string;
        int status;
    };
    const std::vector<Case> cases = {
        {"", 400},
        {"q=", 400},
        {"q=%20%09", 400},
        {"q=" + std::string(1001, 'a'), 400},
        {"q=a&limit=0", 400},
        {"q=a&limit=201", 400},
        {"q=a&limit=ten", 400},
        {"q=%25", 200},
        {"q=_%25_", 200},
        {"q=%27%22%3B%20DROP%20TABLE%20sessions%3B%20--", 200},
        {"q=%FF%FE%00", 200},
        {"q=%E2%80%AE%F0%9F%92%A5", 200},
        {"q=a%5C", 200},
        {"q=a&q=b", 200},
    };
    for (const auto& c : cases) {
        const auto answer = h.get("/sessions/search?" + c.query_string, AppHarness::lan()) ;
        EXPECT_EQ(answer.status, 401) << "a LAN caller needs the token: " << c.query_string;
        const auto local = h.get("/api/sessions/search?" + c.query_string);
        EXPECT_EQ(local.status, c.status) << c.query_string << " " << local.body;
        if (c.status == 200) EXPECT_EQ(local.json, json::array()) << c.query_string;
        else EXPECT_TRUE(local.json.contains("detail")) << c.query_string;
    }
    // A browser asking for the address gets the answer, not the page.
    EXPECT_EQ(h.get("/sessions/search?q=x", {{"Accept", "text/html"}}).json, json::array());
    EXPECT_EQ(h.get("/sessions").status, 200);
}

}  // namespace
}  // namespace qv

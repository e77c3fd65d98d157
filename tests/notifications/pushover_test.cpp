// Pushover messages: the texts of the four kinds, and sending them to the loopback messages fake
// with the credentials the user stored (none, half, both), through the service's refusals, errors
// and silence.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/notifications/pushover.hpp"
#include "backend/runtime/links.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"
#include "tests/fakes/pushover_fake.hpp"
#include "tests/support/run_awaitable.hpp"
#include "backend/util/env.hpp"

namespace qv::notifications {
namespace {

using namespace std::chrono_literals;

constexpr const char* TOKEN = "azGDORePK8gMaC0QOYAMyEEuzJnyUi";
constexpr const char* USER = "uQiRzpo4DXghDmr9QzzfQu27cmVRsG";

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

struct EndedCase {
    const char* name;
    std::optional<double> confidence;
    std::optional<std::string> preview;
    std::optional<std::string> error;
    const char* title;
    const char* message;
};

TEST(PushoverTexts, SessionEndedTellsSuccessFromFailure) {
    const EndedCase cases[] = {
        {"truncated percent", 0.857, "Take plan B.", std::nullopt, "\u2705 Bridge", "Take plan B. (85%)"},
        {"binary fraction", 0.29, "Take plan B.", std::nullopt, "\u2705 Bridge", "Take plan B. (29%)"},
        {"another binary fraction", 0.57, "Take plan B.", std::nullopt, "\u2705 Bridge", "Take plan B. (57%)"},
        {"zero confidence", 0.0, "Take plan B.", std::nullopt, "\u2705 Bridge", "Take plan B."},
        {"heading markers removed", std::nullopt, "## Empfehlung\n\nDie Therapie A ist vorzuziehen.", std::nullopt,
         "\u2705 Bridge", "Empfehlung"},
        {"title line skipped", std::nullopt, "# Titel\n\n  Body line  \nmore", std::nullopt, "\u2705 Bridge",
         "Body line"},
        {"no preview", 0.5, std::nullopt, std::nullopt, "\u2705 Bridge", "Exit: consensus (50%)"},
        {"error wins", 0.9, "Take plan B.", "ModelError: boom", "\u274C Bridge", "Session failed: ModelError: boom"},
    };
    for (const auto& c : cases) {
        const PushoverMessage m = session_ended_message("S1", "Bridge", "consensus", c.confidence, c.preview, c.error);
        EXPECT_EQ(m.title, c.title) << c.name;
        EXPECT_EQ(m.message, c.message) << c.name;
        EXPECT_EQ(m.url_title, "Open session") << c.name;
        EXPECT_EQ(m.priority, 0) << c.name;
        EXPECT_FALSE(m.retry.has_value()) << c.name;
    }
}

TEST(PushoverTexts, TurnNoticesAreQuietAndRoundTheDelayDown) {
    runtime::set_lan_probe([](std::chrono::milliseconds) { return std::optional<std::string>("192.168.1.20"); });
    const std::pair<int, const char*> delays[] = {{30, "1 min"}, {59, "1 min"}, {150, "2 min"}, {600, "10 min"}};
    for (const auto& [seconds, minutes] : delays) {
        const PushoverMessage m = turn_retry_message("S1", "Bridge", "Skeptic", 2, 3, seconds, "overloaded");
        EXPECT_EQ(m.title, "\u26A0\uFE0F Bridge");
        EXPECT_EQ(m.message, std::string("Retrying Skeptic (attempt 2/3) in ") + minutes + ". Reason: overloaded");
        EXPECT_EQ(m.priority, -1);
    }
    const PushoverMessage skip = permanent_skip_message("S1", "Bridge", "Skeptic", "401 invalid key");
    EXPECT_EQ(skip.title, "\u23ED Bridge");
    EXPECT_EQ(skip.message,
              "Skeptic skipped this round — 401 invalid key. Will rejoin next round if the condition clears.");
    EXPECT_EQ(skip.priority, -1);
    EXPECT_EQ(skip.url, "http://192.168.1.20:5173/m/sessions/S1");
    runtime::set_lan_probe({});
}

TEST(PushoverTexts, AClarificationPauseListsFiveQuestionsAndAsksForAcknowledgement) {
    std::vector<std::string> questions;
    for (int i = 1; i <= 7; ++i) questions.push_back("Question " + std::to_string(i) + "?");
    const PushoverMessage m = clarification_pause_message("S1", "Bridge", questions);
    EXPECT_EQ(m.title, "\u23F8\uFE0F Bridge");
    EXPECT_EQ(m.message,
              "Panel paused — clarification needed:\n\n1. Question 1?\n2. Question 2?\n3. Question 3?\n"
              "4. Question 4?\n5. Question 5?");
    EXPECT_EQ(m.url_title, "Answer & resume");
    EXPECT_EQ(m.priority, 1);
    EXPECT_EQ(m.retry, 60);
    EXPECT_EQ(m.expire, 3600);
}

class PushoverSending : public ::testing::Test {
protected:
    void SetUp() override {
        qv::set_env("QUORVANE_PUSHOVER_BASE_URL", fake.base_url());
        fake.expect_credentials(TOKEN, USER);
        delete_key("pushover_token");
        delete_key("pushover_user");
    }
    void TearDown() override { set_send_timeout(std::nullopt); }

    void store_both() {
        set_key("pushover_token", TOKEN);
        set_key("pushover_user", USER);
    }
    void send_ended(std::optional<std::string> error = std::nullopt) {
        test::run(notify_session_ended("S1", "Bridge", "consensus", 0.857, std::string("Take plan B."), error));
    }

    fakes::PushoverMessagesFake fake;
};

TEST_F(PushoverSending, NothingIsSentWithoutBothCredentials) {
    send_ended();
    set_key("pushover_token", TOKEN);
    send_ended();
    test::run(notify_clarification_pause("S1", "Bridge", {"Which budget?"}));
    EXPECT_TRUE(fake.requests().empty());

    set_key("pushover_user", USER);
    send_ended();
    ASSERT_EQ(fake.forms().size(), 1u);
    const auto form = fake.forms().front();
    EXPECT_EQ(form.at("token"), TOKEN);
    EXPECT_EQ(form.at("user"), USER);
    EXPECT_EQ(form.at("title"), "\u2705 Bridge");
    EXPECT_EQ(form.at("message"), "Take plan B. (85%)");
    EXPECT_EQ(form.at("priority"), "0");
    EXPECT_TRUE(form.at("url").ends_with("/m/sessions/S1"));
    EXPECT_EQ(form.count("retry"), 0u);
}

TEST_F(PushoverSending, LongEmojiTextsAreCutByCodePointsAndTheServiceAcceptsThem) {
    store_both();
    const std::string title = repeat("\u26A0\uFE0F\u00e9", 200);    // 600 code points
    const std::string error = repeat("\U0001F525", 3000);            // 3000 four-byte code points
    std::vector<std::string> questions(5, repeat("\u00fc\U0001F914", 200));
    test::run(notify_clarification_pause("S1", title, questions));
    test::run(notify_session_ended("S1", title, "error", std::nullopt, std::nullopt, error));
    ASSERT_EQ(fake.forms().size(), 2u);
    for (const auto& form : fake.forms()) {
        EXPECT_EQ(text::utf8_length(form.at("title")), TITLE_MAX_CHARS);
        EXPECT_LE(text::utf8_length(form.at("message")), MESSAGE_MAX_CHARS);
    }
    EXPECT_EQ(text::utf8_length(fake.forms()[0].at("message")), MESSAGE_MAX_CHARS);
    EXPECT_EQ(fake.forms()[0].at("retry"), "60");
    EXPECT_EQ(fake.forms()[0].at("expire"), "3600");
    // The fake refuses invalid UTF-8 and over-long fields, as the service does: both were taken, so
    // no cut split a character.
    EXPECT_EQ(fake.accepted(), 2u);
}

TEST_F(PushoverSending, FailuresAreSwallowedAndTheLogNeverNamesACredential) {
    const std::filesystem::path log_file = std::filesystem::temp_directory_path() / "qv-pushover-test.log";
    std::filesystem::remove(log_file);
    configure_logging(LogLevel::debug, log_file);
    set_send_timeout(300ms);
    store_both();

    fake.push(fakes::FakeReply::json(500, std::string("{\"echo\":\"") + TOKEN + "/" + USER + "\"}"));
    EXPECT_NO_THROW(send_ended());
    fake.push(fakes::FakeReply::hang());
    EXPECT_NO_THROW(test::run(notify_turn_retry("S1", "Bridge", "Skeptic", 1, 3, 30, "overloaded")));
    fake.expect_credentials("another-token-000000000000000", USER);  // the stored token is refused
    EXPECT_NO_THROW(test::run(notify_turn_permanent_skip("S1", "Bridge", "Skeptic", "gone")));
    EXPECT_EQ(fake.requests().size(), 3u);

    set_log_level(LogLevel::critical);
    std::ifstream in(log_file);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("Pushover returned 500"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("Pushover turn-retry notification failed"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("Pushover permanent-skip returned 400"), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find(TOKEN), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find(USER), std::string::npos) << log.str();
}

}  // namespace
}  // namespace qv::notifications

// Tests of the log filters behind the debug stream and the support bundle: noise, levels, redaction,
// the history window, the follower and the support tail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/shell/diagnostics.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(LogNoise, PollingAndChatterAreNoiseWarningsAndApplicationLinesAreNot) {
    struct Case {
        const char* line;
        bool noise;
    };
    const Case cases[] = {
        {R"(INFO:     127.0.0.1:5000 - "GET /sessions/ABC HTTP/1.1" 200 OK)", true},
        {R"(INFO:     127.0.0.1:5000 - "GET /sessions/ABC/result HTTP/1.1" 200 OK)", false},
        {R"(INFO:     127.0.0.1:5000 - "GET /sessions/ABC?x=1 HTTP/1.1" 200 OK)", false},
        {R"(INFO:     127.0.0.1:5000 - "GET /health HTTP/1.1" 200 OK)", true},
        {R"(INFO:     127.0.0.1:5000 - "GET /sessions/ABC/run/status HTTP/1.1" 200 OK)", true},
        {R"(INFO:     127.0.0.1:5000 - "GET /presets/roles HTTP/1.1" 200 OK)", true},
        {R"(INFO:     127.0.0.1:5000 - "WebSocket /ws/ABC/main" [accepted])", true},
        {R"(INFO:     127.0.0.1:5000 - "POST /sessions/ABC/run HTTP/1.1" 200 OK)", false},
        {"INFO:     connection open", true},
        {"WARNING: connection open", false},
        {"INFO:backend.main:Mounted built frontend at /: /x", false},
        {"INFO:server:Server running on http://0.0.0.0:8000 (press Ctrl+C to quit)", true},
        {R"(ERROR:     127.0.0.1:5000 - "GET /health HTTP/1.1" 500)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::is_noise(c.line), c.noise) << c.line;
}

TEST(LogNoise, LevelIsTheLeadingWordElseAGuess) {
    struct Case {
        const char* line;
        const char* level;
    };
    const Case cases[] = {
        {"ERROR: boom", "ERROR"},
        {"CRITICAL: x", "CRITICAL"},
        {"WARNING:backend:slow", "WARN"},
        {"DEBUG:x:y", "DEBUG"},
        {"Retrying OpenAI in 5 s", "WARN"},
        {"Traceback (most recent call last)", "ERROR"},
        {"INFORMATION only", "INFO"},
        {"ERRORS: not a level word", "ERROR"},
        {"the debug panel opened", "DEBUG"},
        {"plain", "INFO"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::line_level(c.line), c.level) << c.line;
}

TEST(Redaction, StoredSecretsGoFirstAndWholeThenEveryKnownForm) {
    const std::string stored = "my-very-own-mistral-key-123";
    const std::string app_token = "Xq3vN0aZ-_k9LmPqRsTuVwXyZ0123456789abcdEFGH";
    shell::SecretRedactor redactor({stored, app_token, "short"});
    struct Case {
        std::string line;
        std::string expected;
    };
    const Case cases[] = {
        {"key " + stored + " rejected", "key [REDACTED] rejected"},
        {"paired http://192.168.1.5:5173/?pair=" + app_token, "paired http://192.168.1.5:5173/?pair=[REDACTED]"},
        {"GET /ws/a/main?token=abcdefghijklmnop", "GET /ws/a/main?tok…[REDACTED]…nop"},
        {"GET /ws/a/main?token=abc", "GET /ws/a/main[REDACTED]"},
        {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: Bear…[REDACTED]…jkl"},
        {"openai sk-ABCDEFGHIJKLMNOPQRSTUVWX1234 bad", "openai sk-A…[REDACTED]…234 bad"},
        {"anthropic sk-ant-api03-ABCDEFGHIJKLMNOPQRSTUV", "anthropic sk-a…[REDACTED]…TUV"},
        {"google AIzaSyABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", "google AIza…[REDACTED]…456"},
        {"GET /v1/models?key=AIzaShortButSecret&alt=json", "GET /v1/models?key=…[REDACTED]…ret&alt=json"},
        {"url ?api_key=zzzzzzzzzzzz", "url ?api_…[REDACTED]…zzz"},
        {"a short word stays", "a short word stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactor.redact(c.line), c.expected) << c.line;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        file_ = root_ / "backend.log";
    }
    void TearDown() override { fs::remove_all(root_); }
    void append(const std::string& text) { std::ofstream(file_, std::ios::app | std::ios::binary) << text; }

    fs::path root_;
    fs::path file_;
};

TEST_F(LogFileTest, TheWindowDropsItsCutFirstLineAndLeavesAnUnfinishedLineToTheFollower) {
    append("first line that the window cuts\nsecond\nthird\nunfinish");
    auto window = shell::read_log_window(file_, 25);
    EXPECT_TRUE(window.cut);
    EXPECT_EQ(window.lines, (std::vector<std::string>{"second", "third"}));
    shell::LogFollower follower(file_, window.end_offset);
    EXPECT_TRUE(follower.read_new_lines().empty());
    append("ed\nlive \xff byte\n");
    EXPECT_EQ(follower.read_new_lines(), (std::vector<std::string>{"unfinished", "live \xEF\xBF\xBD byte"}));
    EXPECT_TRUE(follower.read_new_lines().empty());
    // A rotated file is followed from its start.
    std::ofstream(file_, std::ios::trunc) << "new\n";
    EXPECT_EQ(follower.read_new_lines(), (std::vector<std::string>{"new"}));
}

TEST_F(LogFileTest, SupportTailKeepsTheLastRedactedApplicationLines) {
    shell::SecretRedactor redactor({"the-stored-secret-value"});
    for (int i = 0; i < 10; ++i) append("INFO:x:line " + std::to_string(i) + "\n");
    append("\n");
    append(R"(INFO:     127.0.0.1:1 - "GET /health HTTP/1.1" 200 OK)"
           "\n");
    append("WARNING:x:leaked the-stored-secret-value\n");
    EXPECT_EQ(shell::support_log_tail(file_, 3, redactor),
              (std::vector<std::string>{"INFO:x:line 8", "INFO:x:line 9", "WARNING:x:leaked [REDACTED]"}));
    EXPECT_TRUE(shell::support_log_tail(file_, 0, redactor).empty());
    EXPECT_TRUE(shell::support_log_tail(root_ / "missing.log", 5, redactor).empty());
}

}  // namespace
}  // namespace qv

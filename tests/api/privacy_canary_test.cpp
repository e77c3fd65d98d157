// Privacy mode end to end: a debate whose every user text (topic, goal, an interrupt, a follow-up, a
// text document and a scanned image) names a person. Only the pseudonymiser and the OCR step may ever
// see those names; every other outside request, every file the program wrote (data folder, session
// index, log) must hold placeholders instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "backend/panel/retry_wait.hpp"
#include "tests/api/runs_support.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/pseudonymizer_fake.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/debate_rig.hpp"
#include "tests/support/scoped_env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::HttpResult;

constexpr std::string_view BOUNDARY = "qvCanaryBoundary42";

// One seeded name per place a user's text enters the system.
const std::vector<std::string> CANARIES = {"Anna Roth", "Bernd Kurz", "Clara Vogt", "Dieter Lang", "Emil Frey",
                                           "Frieda Hahn"};

std::string form(std::string_view filename, std::string_view mime, std::string_view data) {
    return "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           std::string(filename) + "\"\r\nContent-Type: " + std::string(mime) + "\r\n\r\n" + std::string(data) +
           "\r\n--" + std::string(BOUNDARY) + "--\r\n";
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The canaries `text` holds.
std::vector<std::string> leaks_in(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& canary : CANARIES)
        if (text.find(canary) != std::string_view::npos) found.push_back(canary);
    return found;
}

class PrivacyCanary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }

    PrivacyCanary() {
        for (std::size_t i = 0; i < CANARIES.size(); ++i) pseudonymizer.seed(CANARIES[i], "PERSON");
        pseudonymizer.seed_image(SCAN, "Befund von Frieda Hahn, Station 3.");
        test::use_keys({"anthropic", "openai", "mistral"});
        // With a Mistral key the panel's Mistral seat takes part too; it answers from the script.
        pseudonymizer.set_other_responder([this](const fakes::VendorRequest& request) {
            return std::optional(fakes::vendor_script(rig.panel.respond(request.system, request.user)));
        });
    }

    std::string path(const std::string& id, const std::string& rest) { return "/sessions/" + id + rest; }
    HttpResult upload(const std::string& id, const std::string& body) {
        return h.request("POST", path(id, "/documents"), body,
                         {{"Content-Type", "multipart/form-data; boundary=" + std::string(BOUNDARY)}});
    }
    void wait_finished(const std::string& id, const std::string& stream) {
        h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, stream); });
    }

    const std::string SCAN = "\x89PNG canary scan bytes";
    test::DebateRig rig;
    fakes::PseudonymizerFake pseudonymizer;
    test::ScopedEnv mistral_url{"QUORVANE_MISTRAL_BASE_URL", pseudonymizer.base_url()};
    // The most talkative log, so that a leak through any log line shows.
    test::ScopedEnv log_level{"QUORVANE_LOG_LEVEL", "DEBUG"};
    test::AppHarness h{test::with_user_settings(std::string(test::RIG_PANEL_YAML) +
                                                "consensus:\n  max_rounds: 2\n  threshold: 1.0\n  saturation_window: 0\n")};
};

TEST_F(PrivacyCanary, NoOriginalLeavesThroughAnyRequestFileIndexOrLog) {
    // The page pseudonymises the brief first and creates the session with the texts and the table.
    const HttpResult preview = h.post("/privacy/preview", {{"fields",
                                                           {{"topic", "Soll Anna Roth das Haus verkaufen?"},
                                                            {"goal", "Eine Empfehlung an Bernd Kurz"}}}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    const json& fields = preview.json["sanitized_fields"];
    ASSERT_TRUE(leaks_in(preview.json.dump()).size() > 0) << "the preview answers the table to the page";
    const HttpResult created = h.post("/sessions", {{"title", "Hausverkauf"},
                                                    {"topic", fields["topic"]},
                                                    {"goal", fields["goal"]},
                                                    {"mandatsmodus", true},
                                                    {"privacy_mapping", preview.json["mapping"]}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];

    ASSERT_EQ(upload(id, form("Notiz Emil Frey.txt", "text/plain", "Emil Frey hat das Gutachten erstellt.")).status, 200);
    ASSERT_EQ(upload(id, form("scan.png", "image/png", SCAN)).status, 200);
    ASSERT_EQ(h.post(path(id, "/interrupt"), {{"content", "Bitte Clara Vogt als Maklerin bedenken."}}).status, 200);

    ASSERT_EQ(h.post(path(id, "/run")).json["started"], true);
    wait_finished(id, "main");
    ASSERT_EQ(h.get(path(id, "/run/status")).json["session_status"], "concluded");

    const HttpResult follow = h.post(path(id, "/followup"), {{"note", "Und was meint Dieter Lang dazu?"}});
    ASSERT_EQ(follow.status, 200) << follow.body;
    wait_finished(id, follow.json["stream"]["id"].get<std::string>());

    // Every original reached the pseudonymiser or the OCR step, so each place was really exercised.
    std::string seen_by_pseudonymizer;
    for (const auto& text : pseudonymizer.texts()) seen_by_pseudonymizer += text + "\n";
    for (const auto& canary : CANARIES) {
        if (canary == "Frieda Hahn") continue;  // reaches it as OCR text, checked below
        EXPECT_NE(seen_by_pseudonymizer.find(canary), std::string::npos) << canary;
    }
    EXPECT_NE(seen_by_pseudonymizer.find("Frieda Hahn"), std::string::npos) << "the scan's text is pseudonymised";

    // No other outside request carries an original.
    std::size_t requests = 0;
    auto check_requests = [&](const std::vector<fakes::VendorRequest>& recorded, std::string_view vendor) {
        for (const auto& r : recorded) {
            ++requests;
            EXPECT_EQ(leaks_in(r.body_text), std::vector<std::string>{}) << vendor << " " << r.path;
            EXPECT_EQ(leaks_in(r.system + r.user), std::vector<std::string>{}) << vendor << " " << r.path;
        }
    };
    check_requests(rig.anthropic.requests(), "anthropic");
    check_requests(rig.openai.requests(), "openai");
    std::vector<fakes::VendorRequest> mistral_seat;
    for (const auto& r : pseudonymizer.mistral().requests())
        if (!fakes::PseudonymizerFake::is_pseudonymiser_request(r)) mistral_seat.push_back(r);
    EXPECT_FALSE(mistral_seat.empty());
    check_requests(mistral_seat, "mistral seat");
    EXPECT_GT(requests, 10u);
    // The placeholders did travel: the panel saw the pseudonymised brief and the interrupt.
    bool placeholder_sent = false;
    for (const auto& r : rig.anthropic.requests()) placeholder_sent |= r.user.find("PERSON_") != std::string::npos;
    EXPECT_TRUE(placeholder_sent);

    // No file the program wrote holds one in clear: data folder, session index, home, log.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(h.root())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(leaks_in(read_all(entry.path())), std::vector<std::string>{}) << entry.path();
        EXPECT_EQ(leaks_in(entry.path().filename().string()), std::vector<std::string>{}) << entry.path();
    }
    EXPECT_GT(files, 5u);
    // The process attaches its log file once, for the first app it makes; run alone (as ctest runs
    // each test), this app's log is that file and was part of the scan above.
    std::error_code ec;
    if (fs::exists(h.log_file(), ec)) EXPECT_GT(fs::file_size(h.log_file(), ec), 0u);
}

}  // namespace
}  // namespace qv

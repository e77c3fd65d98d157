// What the runner hands its notification hooks at the end of a run: a success carries the
// recommendation's start and no error, a Phase 1 failure and a crash carry an error and no preview,
// a clarification pause its questions; scripted runs stand in for the orchestrator.
#include <gtest/gtest.h>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/util/keychain.hpp"
#include "tests/api/runs_support.hpp"

namespace qv {
namespace {

using test::LaunchScript;
using test::LauncherState;

// One record per call of the session-ended hook, keeping its last four arguments; the title goes
// to the separate `titles` vector and the first argument is dropped.
struct Notice {
    std::string exit_reason;
    std::optional<double> confidence;
    std::optional<std::string> preview;
    std::optional<std::string> error;
};

// Each test owns a harness whose runner is swapped, before the app starts, for one that launches
// through the scripted launcher and reports to hooks that only record what they are given.
class RunnerNotices : public ::testing::Test {
protected:
    RunnerNotices() {
        test::use_keys({"anthropic", "openai", "google"});
        test::HarnessOptions options;
        // Runs with the app before it starts, so the runner built here is the one `run` later
        // takes from the app state; the launcher is handed the app's store first.
        options.before_start = [this](App& app) {
            launcher->store = *app.state().store;
            RunnerHooks hooks;
            // Records and completes at once with `co_return`, so the runner's await on the hook
            // never suspends.
            hooks.notify_session_ended = [this](std::string, std::string title, std::string exit_reason,
                                                std::optional<double> confidence, std::optional<std::string> preview,
                                                std::optional<std::string> error) -> awaitable<void> {
                titles.push_back(title);
                notices.push_back({exit_reason, confidence, preview, error});
                co_return;
            };
            hooks.notify_clarification = [this](std::string, std::string,
                                                std::vector<ClarificationPauseRequested::Question> questions)
                -> awaitable<void> {
                // Only the question texts are kept, so the test compares plain strings.
                for (const auto& q : questions) asked.push_back(q.question);
                co_return;
            };
            app.state().runner = std::make_shared<OrchestratorRunner>(
                app.io_context().get_executor(), *app.state().broker, *app.state().store,
                RunnerSettings{.config_data_dir = app.options().data_dir,
                               .log_file = "/tmp/backend.log",
                               .hooks = std::move(hooks),
                               .launcher = test::scripted_launcher(launcher)});
        };
        // Members are destroyed in reverse declaration order, so `h` goes before the vectors its
        // hooks capture through `this`.
        h.emplace(options);
    }
    ~RunnerNotices() override { set_system_keychain(nullptr); }

    // Writes a briefed session and its idle `main` stream straight to the data folder, then starts
    // the run and waits for it on the app's loop; the test reads `notices` only after this
    // returns.
    void run(LaunchScript script, const std::string& id) {
        // Set before the start so this run follows the new script; the launcher reads it through
        // the shared state.
        launcher->script = script;
        Persistence store(h->data_dir());
        store.create_session(json{{"id", id}, {"topic", "Which plan?"}, {"goal", "Decide"}, {"status", "briefed"}});
        store.create_stream(id, json{{"id", "main"}, {"name", "main"}, {"parent_stream_id", nullptr}, {"status", "idle"}});
        RunRequest request{.session_id = id, .stream_id = "main", .topic = "Which plan?", .goal = "Decide",
                           .constraints = std::nullopt, .config = test::three_seat_config(), .options = {}};
        OrchestratorRunner& runner = *h->app().state().runner;
        h->await_on_loop([&] { return runner.start(request); });
        h->await_on_loop([&] { return runner.wait_finished(id, "main"); });
    }

    std::shared_ptr<LauncherState> launcher = std::make_shared<LauncherState>();
    std::vector<Notice> notices;
    std::vector<std::string> titles;
    std::vector<std::string> asked;
    std::optional<test::AppHarness> h;
};

TEST_F(RunnerNotices, SuccessAndFailureAreToldApart) {
    const struct {
        LaunchScript script;
        const char* exit_reason;
        std::optional<std::string> preview;
        const char* error_start;  // nullptr: no error
    } cases[] = {
        {LaunchScript::succeed, "consensus", "Take plan B.", nullptr},
        {LaunchScript::phase1_failed, "phase1_failed", std::nullopt, "Phase 1 failed"},
        {LaunchScript::crash, "error", std::nullopt,
         "ModelError: All panel members failed as synthesisers. Aborting Phase 5."},
    };
    // Each run gets a fresh session id (S1, S2, S3), and after each one `notices` must have grown
    // by exactly one.
    int n = 0;
    for (const auto& c : cases) {
        run(c.script, "S" + std::to_string(++n));
        ASSERT_EQ(notices.size(), static_cast<std::size_t>(n)) << c.exit_reason;
        const Notice& got = notices.back();
        EXPECT_EQ(got.exit_reason, c.exit_reason);
        EXPECT_EQ(got.preview, c.preview) << c.exit_reason;
        EXPECT_EQ(got.error.has_value(), c.error_start != nullptr) << c.exit_reason;
        if (c.error_start) {
            // Only the start of the error is compared, so text after that prefix may vary.
            EXPECT_TRUE(got.error->starts_with(c.error_start)) << *got.error;
        }
        EXPECT_EQ(titles.back(), "Which plan?");
    }
    // Only the success case carries a confidence; the `optional<double>` is compared with 0.8.
    EXPECT_EQ(notices[0].confidence, 0.8);

    // The clarification run adds no notice, so the count stays at three, and its single question
    // reaches `asked`.
    run(LaunchScript::clarification, "S9");
    EXPECT_EQ(notices.size(), 3u);  // a pause is not an end
    EXPECT_EQ(asked, std::vector<std::string>{"Which budget?"});
}

}  // namespace
}  // namespace qv

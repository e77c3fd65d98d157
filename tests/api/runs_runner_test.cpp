// The orchestrator runner: its rules (custom-role labels, fingerprint, suggestions, provider lookup,
// role overrides) and its behaviour on the loop with a scripted launcher (key filter, fast mode, tools,
// stale Phase 1 positions, double start, cancellation, and the events of each outcome).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "tests/api/runs_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::LaunchScript;
using test::LauncherState;

// ---- Rules

TEST(RunnerRules, CustomRoleLabels) {
    // Each pair is a role text and the label expected for it. A leading "You are", with or without
    // "a" or "an", is dropped whatever its case and after any leading whitespace. The label then
    // ends at the first period. Blank text gives "Custom role", and "You are a ." keeps "a". Long
    // labels are cut to 60 characters, not bytes: the German line is exactly 60 characters up to
    // "der" but longer in UTF-8 bytes, so a byte cut would end elsewhere.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"You are a cautious epidemiologist. You check every number.", "cautious epidemiologist"},
        {"\n  \nYOU ARE AN Economist. More", "Economist"},
        {"you are Ada", "Ada"},
        {"Devil's advocate", "Devil's advocate"},
        {"   \n\t\n", "Custom role"},
        {"You are a .", "a"},
        {std::string(70, 'x') + " end", std::string(60, 'x')},
        {"Ärztin für Öffentliche Gesundheit mit sehr langem Titel, der weit über sechzig Zeichen geht",
         "Ärztin für Öffentliche Gesundheit mit sehr langem Titel, der"},
    };
    // The role text is streamed into the failure message so a failing case can be identified.
    for (const auto& [role, label] : cases) EXPECT_EQ(derive_custom_role_label(role), label) << role;
}

// The fingerprint is the first 16 hex digits of the SHA-256 of topic, goal and constraints joined
// with "|".
TEST(RunnerRules, FingerprintIsTheStartOfTheDigest) {
    // sha256("Which plan?|Decide|Cheap") and sha256("t|g|"), computed independently.
    EXPECT_EQ(phase1_context_fingerprint("Which plan?", "Decide", std::string("Cheap")), "d9ca3d29e699afe7");
    // Missing constraints hash as an empty last field, so they match an empty string, as the next
    // line shows.
    EXPECT_EQ(phase1_context_fingerprint("t", "g", std::nullopt), "61143ac53d94c4b1");
    EXPECT_EQ(phase1_context_fingerprint("t", "g", std::string("")), "61143ac53d94c4b1");
}

// Each case lists (member, error kind, error text) failures and the prefix the suggestion must
// start with. The rules come in a fixed order: a token-limit text on A beats B's schema error.
// Some rules name only the first matching member, while the schema, configuration and timeout
// rules name every failing member. The last case falls through to the generic text.
TEST(RunnerRules, Phase1Suggestions) {
    using F = Phase1Failed::Failure;
    const struct {
        std::vector<F> failures;
        std::string starts_with;
    } cases[] = {
        {{}, ""},
        {{{"A", "ModelAuthError", "rejected"}}, "One or more API keys are invalid"},
        {{{"A", "ModelError", "HTTP 403 forbidden"}}, "One or more API keys are invalid"},
        {{{"A", "ModelError", "429 Too Many Requests"}}, "Rate limited by a provider."},
        {{{"A", "ModelError", "Accelerated shutdown"}}, "Rate limited by a provider."},  // "rate" inside a word
        {{{"A", "ModelError", "insufficient_quota"}}, "A provider has no remaining credits"},
        {{{"A", "ModelError", "Overloaded"}}, "A provider is experiencing an outage"},
        {{{"A", "ModelConfigError", "answer truncated at max_tokens"}, {"B", "ModelSchemaError", "bad"}},
         "A hit the output token limit"},
        {{{"A", "ModelConfigError", "exceeded the tool iterations budget"}}, "A exhausted the tool-use iteration budget"},
        {{{"A", "ModelSchemaError", "Phase1Output: key_claims missing"}, {"B", "ModelSchemaError", "JSON schema"}},
         "A, B returned JSON that didn't match the expected schema."},
        {{{"A", "ModelConfigError", "unknown model"}, {"B", "ModelError", "boom"}},
         "A, B failed with a configuration error."},
        {{{"A", "ModelError", "Request timed out"}, {"B", "ModelError", "x"}}, "A, B timed out"},
        {{{"A", "ModelError", "boom"}, {"B", "Exception", "bang"}}, "Member A, B failed. See per-member errors"},
    };
    // Only the start of each suggestion is checked, because the full texts go on with
    // member-specific detail.
    for (const auto& c : cases) {
        const std::string s = suggestion_for_phase1_failures(c.failures);
        EXPECT_TRUE(s.starts_with(c.starts_with)) << s;
        // An empty prefix matches any string, so the empty-input case needs an exact check that no
        // suggestion is produced.
        if (c.starts_with.empty()) {
            EXPECT_EQ(s, "");
        }
    }
    // The schema-kind rules look at the first 200 characters of each text only.
    const std::string late = std::string(250, 'x') + " truncated";
    EXPECT_TRUE(suggestion_for_phase1_failures({{"A", "ModelConfigError", late}}).starts_with("A failed with a "
                                                                                              "configuration error"));
}

// Embedding failures of every listed kind yield no suggestion. Model errors are matched on their
// text to a user-facing German hint, and an unknown kind gets "<kind>: …" followed by the log
// path.
TEST(RunnerRules, GeneralSuggestions) {
    // The log path only appears in the fallback text, as the StorageIOError case shows.
    const fs::path log = "/var/log/qv/backend.log";
    const struct {
        std::string kind;
        std::string text;
        std::string want;
    } cases[] = {
        {"LocalEmbeddingsError", "timed out", ""},
        {"EmbeddingsError", "BGE-M3 weights missing", ""},
        {"VoyageEmbeddingsAuthError", "401", ""},
        {"ModelError", "Read timeout", "Der Anbieter hat zu lange gebraucht. Drück auf Warmstart — das Zeitlimit wurde erhöht."},
        {"ModelError", "HTTP 429", "Rate-Limit beim Anbieter erreicht. Eine Minute warten und erneut versuchen."},
        {"ModelError", "Unauthorized", "Ein API-Schlüssel ist ungültig. Einstellungen → Erweitert → API-Schlüssel."},
        {"ModelError", "insufficient funds",
         "Einem deiner Anbieter ist das Guthaben ausgegangen. Billing im Provider-Dashboard aufladen oder den Schlüssel "
         "in den Einstellungen entfernen."},
        {"ModelConfigError", "stop_reason max_tokens",
         "Ausgabe wurde abgeschnitten. Token-Budget wurde erhöht — Warmstart drücken."},
        {"ToolLoopError", "tool loop ran dry", "Die Tool-Recherche hat das Iterations-Budget aufgebraucht. Warmstart drücken."},
        {"StorageIOError", "disk full", "StorageIOError: Details im Backend-Log: /var/log/qv/backend.log"},
    };
    // Kind and text are both printed on failure, because the same kind maps to different hints by
    // text.
    for (const auto& c : cases) EXPECT_EQ(suggestion_for_error(c.kind, c.text, log), c.want) << c.kind << " " << c.text;
}

// Lookup returns the provider as its lowercase name: first by exact member name, then by the name
// with its "-N" suffix removed, then by a seat whose name begins with that base. If nothing
// matches, it returns "?".
TEST(RunnerRules, ProviderLookup) {
    const PanelMembers panel = {test::seat("Strategist", Provider::anthropic, "m"),
                                test::seat("Analyst", Provider::openai, "m"),
                                test::seat("Analyst-2", Provider::mistral, "m")};
    EXPECT_EQ(provider_for_member(panel, "Analyst-2"), "mistral");      // exact name wins
    EXPECT_EQ(provider_for_member(panel, "Strategist-3"), "anthropic");  // base name
    EXPECT_EQ(provider_for_member(panel, "Strat-x"), "anthropic");       // a name that begins with the base
    EXPECT_EQ(provider_for_member(panel, "Nobody"), "?");
}

// Overrides are matched to seats by index. Preset ids are trimmed before lookup, so " epi " finds
// "epi".
TEST(RunnerRules, RoleOverridesByPosition) {
    const PanelMembers panel = {test::seat("A", Provider::anthropic, "m"), test::seat("B", Provider::openai, "m"),
                                test::seat("C", Provider::google, "m")};
    // The preset callback returns the role text and display name, or nullopt for an unknown id.
    const auto presets = [](std::string_view id) -> std::optional<RolePresetRef> {
        if (id == "epi") return RolePresetRef{"You model outbreaks.", "Epidemiologist"};
        return std::nullopt;
    };
    // Seat B gets both a preset and a custom text, and seat C an id the callback does not know.
    const PanelMembers out =
        apply_role_overrides(panel, {" epi ", "epi", "unknown"}, {"", "You are a skeptic. Always.", ""}, presets);
    EXPECT_EQ(out[0].role, "You model outbreaks.");
    EXPECT_EQ(out[0].role_display_name, "Epidemiologist");
    EXPECT_EQ(out[0].role_preset_id, "epi");
    EXPECT_EQ(out[1].role, "You are a skeptic. Always.");  // the custom role wins over the preset
    // The display name of a custom role comes from the same label rule as
    // derive_custom_role_label.
    EXPECT_EQ(out[1].role_display_name, "skeptic");
    EXPECT_EQ(out[1].role_preset_id, std::nullopt);
    // The seats built by test::seat carry the role "r", so this shows seat C kept its own role.
    EXPECT_EQ(out[2].role, "r");  // unknown preset: unchanged
    // Lists shorter than the panel leave the remaining seats as they were instead of failing.
    EXPECT_EQ(apply_role_overrides(panel, {"epi"}, {}, presets)[2].role, "r");  // short lists
}

// ---- The runner on the loop

class Runner : public ::testing::Test {
protected:
    // Every runner case starts with keys for the three panel providers, and individual cases
    // narrow or widen them.
    void SetUp() override { test::use_keys({"anthropic", "openai", "google"}); }
    // Clearing the keychain keeps one case's keys from leaking into the next.
    void TearDown() override { set_system_keychain(nullptr); }

    // Shared state of the scripted launcher: the runs it received, how many are blocked now, and
    // the script for the next launch. It is declared before h because members are initialised in
    // declaration order and the harness captures it.
    std::shared_ptr<LauncherState> launcher = std::make_shared<LauncherState>();
    std::shared_ptr<OrchestratorRunner> runner;
    // The harness builds the app with the scripted runner and stores the runner it creates through
    // &runner.
    AppHarness h{test::with_scripted_runner(launcher, &runner)};

    // A fresh Persistence over the harness data folder each call, so reads see what the runner
    // wrote.
    Persistence store() { return Persistence(h.data_dir()); }

    // Each session starts "briefed" with a single idle, parentless "main" stream, which the runner
    // needs before a start.
    void add_session(const std::string& id, const std::string& goal = "Decide") {
        store().create_session(json{{"id", id}, {"topic", "Which plan?"}, {"goal", goal}, {"status", "briefed"}});
        store().create_stream(id, json{{"id", "main"}, {"name", "main"}, {"parent_stream_id", nullptr},
                                       {"status", "idle"}});
    }

    // Constraints are always nullopt, so the stored hash equals phase1_context_fingerprint(topic,
    // goal, {}).
    RunRequest request(const std::string& id, const std::string& goal = "Decide", RunOptions options = {}) {
        return RunRequest{.session_id = id, .stream_id = "main", .topic = "Which plan?", .goal = goal,
                          .constraints = std::nullopt, .config = test::three_seat_config(), .options = options};
    }

    // Runs start() on the loop and returns whether it was accepted; a RunStartError thrown there
    // reaches the caller.
    bool start(RunRequest r) {
        return h.await_on_loop([&] { return runner->start(r); });
    }
    // Returns once the run on the given stream has ended, so the store and events can be checked
    // afterwards.
    void wait(const std::string& id, const std::string& stream = "main") {
        h.await_on_loop([&] { return runner->wait_finished(id, stream); });
    }
    // Subscribe before starting a run; otherwise its events would be missed.
    std::shared_ptr<Subscription> subscribe(const std::string& id, const std::string& channel) {
        return h.on_loop([&] { return h.app().state().broker->subscribe(id, channel); });
    }
    // Drains only the events queued so far, so a second call sees only later ones.
    std::vector<json> events(const std::shared_ptr<Subscription>& s) {
        return h.await_on_loop([s] { return test::take_pending(s); });
    }
    // Blocks until the scripted launcher holds `n` runs waiting.
    void until_blocked(int n) {
        while (h.on_loop([&] { return launcher->blocked_now; }) < n) std::this_thread::yield();
    }
    // Strategist's sealed Phase 1 file, written by test::write_sealed, shows whether the positions
    // survived.
    std::string phase1_file(const std::string& id) { return (store().phase1_dir(id) / "Strategist.json").string(); }
};

// Without a google key, the Gemini seat is dropped. The first context event explains the drop, and
// the session record and the launched config both hold only the two remaining seats.
TEST_F(Runner, KeyFilterNarrowsThePanelAndSaysSo) {
    test::use_keys({"anthropic", "openai"});
    add_session("S1");
    const auto context = subscribe("S1", "context");
    EXPECT_TRUE(start(request("S1")));
    wait("S1");
    const std::vector<json> seen = events(context);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0]["kind"], "panel_filtered");
    EXPECT_EQ(seen[0]["message"],
              "Running with reduced panel: 2/3 members. Skipped (no API key): Gemini (google)");
    EXPECT_EQ(seen[0]["filtered_out"], json::array({"Gemini (google)"}));
    EXPECT_EQ(seen[0]["active"], json::array({"Strategist", "Analyst"}));
    const json session = store().load_session("S1");
    EXPECT_EQ(session["panel_size"], 2);
    EXPECT_EQ(session["panel_snapshot"][1]["name"], "Analyst");
    ASSERT_EQ(launcher->runs.size(), 1u);
    EXPECT_EQ(launcher->runs[0].config.panel.size(), 2u);
    EXPECT_EQ(launcher->runs[0].topic, "Which plan?");
}

// Having no usable key is an error thrown from start, not a refused start returning false, and
// nothing is launched.
TEST_F(Runner, NoKeysRefusesBeforeAnythingStarts) {
    test::use_keys({});
    add_session("S1");
    try {
        start(request("S1"));
        ADD_FAILURE() << "started without keys";
    } catch (const RunStartError& e) {
        EXPECT_STREQ(e.what(),
                     "No panel members have API keys configured. Go to Settings → API keys and add at least one "
                     "provider.");
    }
    EXPECT_FALSE(h.on_loop([&] { return runner->is_running("S1", "main"); }));
    EXPECT_TRUE(launcher->runs.empty());
}

// Fast mode swaps in the cheaper models. When deep reasoning is also set, it wins, and run 1 gets
// the larger models. Tools are only enabled once a tavily or voyage key exists.
TEST_F(Runner, FastModeAndToolsFollowTheirRules) {
    add_session("S1");
    RunOptions fast{.fast_mode = true};
    start(request("S1", "Decide", fast));
    wait("S1");
    RunOptions both{.fast_mode = true, .deep_reasoning = true, .enable_tools = true};
    start(request("S1", "Decide", both));
    wait("S1");
    test::use_keys({"anthropic", "openai", "google", "tavily", "voyage"});
    start(request("S1", "Decide", RunOptions{.enable_tools = true}));
    wait("S1");
    ASSERT_EQ(launcher->runs.size(), 3u);
    // Collects the model of each seat of run i, in seat order.
    const auto models = [&](int i) {
        std::vector<std::string> out;
        for (const auto& m : launcher->runs[i].config.panel) out.push_back(m.model);
        return out;
    };
    EXPECT_EQ(models(0), (std::vector<std::string>{"claude-sonnet-4-6", "gpt-5-mini", "gemini-2.5-flash"}));
    EXPECT_EQ(models(1), (std::vector<std::string>{"claude-opus-4-7", "gpt-5", "gemini-2.5-pro"}));
    EXPECT_FALSE(launcher->runs[1].tools_enabled);  // tools asked for, but no tavily or voyage key
    EXPECT_TRUE(launcher->runs[2].tools_enabled);
}

// A second start on a busy stream returns false and leaves the session record unchanged. Cancel
// ends the blocked run and emits exactly one cancelled event, and the stream can be started again.
TEST_F(Runner, DoubleStartIsRefusedAndCancelStopsTheRun) {
    launcher->script = LaunchScript::block;
    add_session("S1");
    const auto context = subscribe("S1", "context");
    EXPECT_TRUE(start(request("S1")));
    until_blocked(1);
    const json before = store().load_session("S1");
    EXPECT_FALSE(start(request("S1", "Another goal")));
    EXPECT_EQ(store().load_session("S1"), before);  // the refused start changed nothing
    EXPECT_EQ(launcher->runs.size(), 1u);
    EXPECT_TRUE(h.on_loop([&] { return runner->is_running("S1", "main"); }));
    // any_stream_running returns the id of a busy stream of the session, not a bool.
    EXPECT_EQ(h.on_loop([&] { return runner->any_stream_running("S1"); }), "main");
    const json listed = h.on_loop([&] { return runner->list_running(); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["stream_id"], "main");
    EXPECT_EQ(listed[0]["done"], false);

    // Cancel reports whether it stopped something: true here, false for an already cancelled run
    // or an unknown session.
    EXPECT_TRUE(h.await_on_loop([&] { return runner->cancel("S1", "main"); }));
    EXPECT_FALSE(h.on_loop([&] { return runner->is_running("S1", "main"); }));
    // No run is left blocked in the launcher after the cancel.
    EXPECT_EQ(launcher->blocked_now, 0);
    const std::vector<json> seen = events(context);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (json{{"kind", "orchestrator_cancelled"},
                             {"stream_id", "main"},
                             {"message", "Session cancelled by user or system."}}));
    EXPECT_FALSE(h.await_on_loop([&] { return runner->cancel("S1", "main"); }));
    EXPECT_FALSE(h.await_on_loop([&] { return runner->cancel("S9", "main"); }));

    launcher->script = LaunchScript::succeed;
    EXPECT_TRUE(start(request("S1")));  // accepted again once the first run has ended
    wait("S1");
}

// The start waits for its writes to the session record; a second start of the stream meanwhile is
// refused like one of a running stream, and only one run is launched.
TEST_F(Runner, AStartWhileAnotherWaitsForItsWritesIsRefused) {
    launcher->script = LaunchScript::block;
    add_session("S1");
    // Both started from one handler: the second begins while the first waits for its writes.
    std::promise<bool> first_started;
    std::promise<bool> second_started;
    // Builds a completion handler for co_spawn. It holds the promise by reference, and both
    // promises outlive the gets below.
    const auto settle = [](std::promise<bool>& promise) {
        return [&promise](std::exception_ptr error, bool started) {
            if (error) promise.set_exception(error);
            else promise.set_value(started);
        };
    };
    // Both starts are spawned inside one handler, so neither runs before it returns, and the first
    // is queued first.
    h.on_loop([&] {
        asio::co_spawn(h.app().io_context(), runner->start(request("S1")), settle(first_started));
        asio::co_spawn(h.app().io_context(), runner->start(request("S1", "Another goal")), settle(second_started));
        return 0;
    });
    // get() rethrows an exception from a start, so a throwing start fails here and is not read as
    // refused.
    const bool first = first_started.get_future().get();
    const bool second = second_started.get_future().get();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    until_blocked(1);
    EXPECT_EQ(launcher->runs.size(), 1u);
    // Only the first request's goal reached the launcher, so the refused start launched nothing.
    EXPECT_EQ(launcher->runs[0].goal, "Decide");
    // Cancelling releases the blocked run so it does not outlive the fixture.
    EXPECT_TRUE(h.await_on_loop([&] { return runner->cancel("S1", "main"); }));
}

// Runs are tracked per stream. A branch stream of the same session starts while main is busy, and
// cancelling main leaves the branch running.
TEST_F(Runner, StreamsOfOneSessionRunSideBySide) {
    launcher->script = LaunchScript::block;
    add_session("S1");
    store().create_stream("S1", json{{"id", "B"}, {"name", "B"}, {"parent_stream_id", "main"}});
    start(request("S1"));
    RunRequest branch = request("S1");
    branch.stream_id = "B";
    EXPECT_TRUE(start(branch));
    until_blocked(2);
    EXPECT_TRUE(h.await_on_loop([&] { return runner->cancel("S1", "main"); }));
    EXPECT_EQ(h.on_loop([&] { return runner->any_stream_running("S1"); }), "B");
    // cancel_all stops the remaining branch run, after which no run is counted.
    h.on_loop([&] { runner->cancel_all(); });
    wait("S1", "B");
    EXPECT_EQ(h.on_loop([&] { return runner->running_count(); }), 0u);
}

// After a run, the session stores the brief's fingerprint. A start with the same brief keeps the
// sealed positions, and a changed goal removes the whole Phase 1 folder and stores the new
// fingerprint.
TEST_F(Runner, StalePhase1PositionsGoWhenTheBriefChanges) {
    add_session("S1");
    start(request("S1"));
    wait("S1");
    EXPECT_EQ(store().load_session("S1")["phase1_context_hash"], phase1_context_fingerprint("Which plan?", "Decide", {}));
    test::write_sealed(store(), "S1");
    start(request("S1"));  // same brief: the positions stay
    wait("S1");
    EXPECT_TRUE(fs::exists(phase1_file("S1")));
    start(request("S1", "A new goal"));
    wait("S1");
    EXPECT_FALSE(fs::exists(store().phase1_dir("S1")));
    EXPECT_EQ(store().load_session("S1")["phase1_context_hash"],
              phase1_context_fingerprint("Which plan?", "A new goal", {}));
}

// Makes a folder immutable for the scope (as root, permissions alone do not stop a removal).
class ImmutableFolder {
public:
    // Opens the folder and reads its inode flags. If either step fails, the lock stays inactive
    // and the destructor changes nothing.
    explicit ImmutableFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
        int locked = flags_ | FS_IMMUTABLE_FL;
        // Active only if the immutable flag was actually set; the caller checks this and skips
        // when it was not.
        active_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &locked) == 0;
    }
    ~ImmutableFolder() {
        // Restores the flags read at construction, and only when this object set the immutable
        // flag.
        if (active_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool active() const { return active_; }

private:
    // Holds -1 when the open failed, so the destructor closes only a real descriptor.
    int fd_;
    int flags_ = 0;
    bool active_ = false;
};

// While the Phase 1 folder cannot be removed, a start with a new brief throws. Nothing is
// launched, the positions stay, and the old fingerprint is kept, so the removal is tried again on
// the next start.
TEST_F(Runner, FingerprintIsKeptUntilTheStalePositionsAreReallyGone) {
    add_session("S1");
    start(request("S1"));
    wait("S1");
    test::write_sealed(store(), "S1");
    {
        ImmutableFolder lock(store().phase1_dir("S1"));
        if (!lock.active()) GTEST_SKIP() << "this file system cannot make a folder immutable";
        // The failed removal makes start throw RunStartError rather than return false.
        EXPECT_THROW(start(request("S1", "A new goal")), RunStartError);
        EXPECT_EQ(launcher->runs.size(), 1u);  // nothing started
        EXPECT_TRUE(fs::exists(phase1_file("S1")));
        // The old fingerprint stays, so the next start tries the removal again.
        EXPECT_EQ(store().load_session("S1")["phase1_context_hash"],
                  phase1_context_fingerprint("Which plan?", "Decide", {}));
    }
    // The lock's scope has ended and the flags are restored, so this start removes the stale
    // folder.
    start(request("S1", "A new goal"));
    wait("S1");
    EXPECT_FALSE(fs::exists(store().phase1_dir("S1")));
}

// A start on a branch stream with a changed goal leaves both the sealed positions and the stored
// fingerprint of main's brief untouched.
TEST_F(Runner, BranchStartsNeverTouchThePositions) {
    add_session("S1");
    start(request("S1"));
    wait("S1");
    test::write_sealed(store(), "S1");
    store().create_stream("S1", json{{"id", "B"}, {"name", "B"}, {"parent_stream_id", "main"}, {"status", "idle"}});
    RunRequest branch = request("S1", "A new goal");
    branch.stream_id = "B";
    start(branch);
    wait("S1", "B");
    EXPECT_TRUE(fs::exists(phase1_file("S1")));
    EXPECT_EQ(store().load_session("S1")["phase1_context_hash"],
              phase1_context_fingerprint("Which plan?", "Decide", {}));
}

// A successful run marks both the stream and the session "concluded".
TEST_F(Runner, SuccessMarksTheStreamConcluded) {
    add_session("S1");
    start(request("S1"));
    wait("S1");
    const json stream = store().load_stream("S1", "main");
    EXPECT_EQ(stream["status"], "concluded");
    EXPECT_EQ(store().load_session("S1")["status"], "concluded");
}

// A Phase 1 failure becomes one orchestrator_error event. It carries a per-member list (member,
// provider, kind, message, and kind("message") as full_repr) and a suggestion built from those
// failures, and the stream goes back to "idle".
TEST_F(Runner, Phase1FailureIsReportedPerMember) {
    launcher->script = LaunchScript::phase1_failed;
    add_session("S1");
    const auto context = subscribe("S1", "context");
    start(request("S1"));
    wait("S1");
    const std::vector<json> seen = events(context);
    ASSERT_EQ(seen.size(), 1u);
    const json& e = seen[0];
    EXPECT_EQ(e["kind"], "orchestrator_error");
    EXPECT_EQ(e["stream_id"], "main");
    EXPECT_EQ(e["error_type"], "Phase1Failed");
    // The count in the message is the number of failed members, which is also the size of
    // per_member_errors.
    EXPECT_EQ(e["message"], "Phase 1 failed — 2 members did not produce a sealed position. See per-member details "
                            "below.");
    EXPECT_TRUE(e["suggestion"].get<std::string>().starts_with("One or more API keys are invalid"));
    ASSERT_EQ(e["per_member_errors"].size(), 2u);
    EXPECT_EQ(e["per_member_errors"][0],
              (json{{"member", "Strategist"},
                    {"provider", "anthropic"},
                    {"error_type", "ModelAuthError"},
                    {"message", "401 invalid x-api-key"},
                    {"full_repr", "ModelAuthError(\"401 invalid x-api-key\")"}}));
    EXPECT_EQ(e["per_member_errors"][1]["provider"], "openai");  // "Analyst-2" found through its base name
    EXPECT_EQ(store().load_stream("S1", "main")["status"], "idle");
}

// A clarification outcome only sets the session status to "clarification_pause" and emits no
// event. A crash emits one error event whose suggestion is the generic kind-plus-log-path text,
// with no per-member list.
TEST_F(Runner, OtherOutcomesBecomeStatusOrErrorEvents) {
    add_session("S1");
    const auto context = subscribe("S1", "context");
    launcher->script = LaunchScript::clarification;
    start(request("S1"));
    wait("S1");
    EXPECT_EQ(store().load_session("S1")["status"], "clarification_pause");
    EXPECT_TRUE(events(context).empty());

    launcher->script = LaunchScript::crash;
    start(request("S1"));
    wait("S1");
    const std::vector<json> seen = events(context);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (json{{"kind", "orchestrator_error"},
                             {"stream_id", "main"},
                             {"error_type", "ModelError"},
                             {"message", "All panel members failed as synthesisers. Aborting Phase 5."},
                             {"suggestion", "ModelError: Details im Backend-Log: /tmp/backend.log"}}));
}

}  // namespace
}  // namespace qv

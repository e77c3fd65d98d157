// Shared pieces of the runner and run-route tests: a scripted run launcher that stands in for the
// orchestrator, an in-memory keychain holding chosen keys, and readers of the broker's queues.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/system/system_error.hpp>
#include <memory>
#include <string>
#include <vector>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/main.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/time.hpp"
#include "backend/ws/broker.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/debate_rig.hpp"

namespace qv::test {

// What the scripted launcher does with the next run.
enum class LaunchScript { succeed, block, phase1_failed, clarification, crash };

struct LauncherState {
    LaunchScript script = LaunchScript::succeed;
    std::vector<PreparedRun> runs;  // every run it was given, in order (touched on the loop only)
    int blocked_now = 0;            // runs waiting in `block`
    Persistence store;
};

// Plays one run: `succeed` walks the session through the statuses, writes a result and returns it;
// `block` waits until cancelled; the others throw what the orchestrator would.
inline awaitable<Phase5Output> play_run(std::shared_ptr<LauncherState> state, PreparedRun run) {
    state->runs.push_back(run);
    switch (state->script) {
        case LaunchScript::block: {
            ++state->blocked_now;
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            try {
                co_await forever.async_wait(asio::use_awaitable);
            } catch (...) {
                --state->blocked_now;
                throw;
            }
            break;
        }
        case LaunchScript::phase1_failed:
            throw Phase1Failed({{"Strategist", "ModelAuthError", "401 invalid x-api-key"},
                                {"Analyst-2", "ModelError", "connection reset"}});
        case LaunchScript::clarification:
            throw ClarificationPauseRequested({{"Which budget?", {"Strategist", "Analyst"}}}, "phase1_5");
        case LaunchScript::crash:
            throw ModelError("All panel members failed as synthesisers. Aborting Phase 5.");
        case LaunchScript::succeed:
            break;
    }
    Phase5Output output;
    output.recommendation = "Take plan B.";
    output.confidence = 0.8;
    output.exit_reason = ExitReason::consensus;
    for (const char* status : {"phase1", "phase2", "phase3", "phase4", "phase5", "concluded"})
        state->store.update_session(run.session_id, json{{"status", status}, {"updated_at", now_timestamp()}});
    state->store.write_result(run.session_id, run.stream_id,
                              json{{"synthesiser", run.config.panel.front().name},
                                   {"exit_reason", "consensus"},
                                   {"output", to_json(output)}});
    co_return output;
}

inline RunLauncher scripted_launcher(std::shared_ptr<LauncherState> state) {
    return [state](PreparedRun run) { return play_run(state, std::move(run)); };
}

inline PanelMemberConfig seat(std::string name, Provider provider, std::string model) {
    PanelMemberConfig member;
    member.name = std::move(name);
    member.provider = provider;
    member.model = std::move(model);
    member.role = "r";
    return member;
}

// Three seats of three vendors.
inline AppConfig three_seat_config() {
    AppConfig config;
    config.panel = {seat("Strategist", Provider::anthropic, "claude-opus-4-7"),
                    seat("Analyst", Provider::openai, "gpt-5"), seat("Gemini", Provider::google, "gemini-2.5-pro")};
    return config;
}

// Seals a Phase 1 position of the seat "Strategist" for the session.
inline void write_sealed(const Persistence& store, const std::string& session_id) {
    MessageArgs args;
    args.phase = 1;
    args.model_name = "Strategist";
    args.role = std::string(message_role::PHASE1_POSITION);
    args.stream_id = "main";
    args.session_id = session_id;
    args.content_full = "Plan B.";
    store.seal_phase1_position(session_id, "Strategist", build_message(args));
}

// The events waiting in a subscription, taken off its queue (run on the loop).
inline awaitable<std::vector<json>> take_pending(std::shared_ptr<Subscription> subscription) {
    std::vector<json> events;
    while (subscription->pending() > 0) events.push_back(*co_await subscription->receive());
    co_return events;
}

// A harness whose application runner plays runs from `state`.
inline HarnessOptions with_scripted_runner(std::shared_ptr<LauncherState> state,
                                           std::shared_ptr<OrchestratorRunner>* runner = nullptr) {
    HarnessOptions options;
    options.before_start = [state, runner](App& app) {
        state->store = *app.state().store;
        RunnerSettings settings{.config_data_dir = app.options().data_dir,
                                .log_file = "/tmp/backend.log",
                                .hooks = {},
                                .launcher = scripted_launcher(state)};
        app.state().runner = std::make_shared<OrchestratorRunner>(app.io_context().get_executor(),
                                                                  *app.state().broker, *app.state().store,
                                                                  std::move(settings));
        if (runner != nullptr) *runner = app.state().runner;
    };
    return options;
}

}  // namespace qv::test

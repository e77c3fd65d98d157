// Shared pieces of the engine tests: a private data folder with an Anthropic key, a stand-in local
// encoder, the scripted panel wired to the engine's seams, and a debate harness that runs an
// orchestrator on a test loop with every live channel recorded.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/consensus/nli_judge.hpp"
#include "backend/engine/orchestrator.hpp"
#include "tests/fakes/scripted_panel.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv::testing_support {

using ::qv::test::run;

// The panel's answers as the engine's model client would return them: prompts built by the real
// builders, answers parsed and validated by the real extraction, failures turned into the model
// client's error kinds.
class ScriptedModel : public PanelModel {
public:
    explicit ScriptedModel(fakes::ScriptedPanel& panel) : panel_(panel) {}

    awaitable<PanelAnswer<Phase1Output>> analyse(const PanelMemberConfig& seat, Phase1PromptInput input,
                                                 ToolRegistry* tools) override;
    awaitable<PanelAnswer<CritiqueOutput>> critique(const PanelMemberConfig& seat, CritiquePromptInput input,
                                                    ToolRegistry* tools) override;
    awaitable<PanelAnswer<Phase5Output>> synthesise(const PanelMemberConfig& seat, SynthesisPromptInput input) override;

    // Calls that began and have not ended (a cancelled call ends at once).
    int in_flight() const { return in_flight_; }

private:
    template <typename Record>
    awaitable<PanelAnswer<Record>> ask(PromptPair prompt);

    fakes::ScriptedPanel& panel_;
    int in_flight_ = 0;
};

// The seams of the side calls, answered by the panel.
ModeratorCall moderator_call(fakes::ScriptedPanel& panel);
context::DigestCall digest_call(fakes::ScriptedPanel& panel);
NliModelCall nli_call(fakes::ScriptedPanel& panel);

// A consensus scorer over the local embeddings stand-in and an NLI judge answering through `call`.
std::shared_ptr<const ConsensusScorer> make_scorer(const AppConfig& config, NliModelCall call);

// A seat of the test panel: anthropic, model "claude-sonnet-4-6" unless given.
PanelMemberConfig seat(std::string name, Provider provider = Provider::anthropic,
                       std::string model = "claude-sonnet-4-6");

// A configuration for `names` where only explicit exits end the debate: threshold 1.0, plateau rule
// off, `max_rounds` rounds.
AppConfig debate_config(const std::vector<std::string>& names, int max_rounds = 4);

// Events of one channel as recorded.
using Events = std::vector<json>;

struct RunOutcome {
    std::optional<Phase5Output> output;
    std::exception_ptr error;

    // Rethrows the error as `E` and returns it; fails the test when there is none or another kind.
    template <typename E>
    E error_as() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        throw std::runtime_error("the run did not end with the expected error");
    }
    bool cancelled() const;
};

// One session on a temporary data folder, a broker on a test loop, the scripted panel, and the
// orchestrators built over them. Every channel of the session is recorded from the start.
class DebateHarness {
public:
    explicit DebateHarness(AppConfig config);
    ~DebateHarness();

    fakes::ScriptedPanel& panel() { return panel_; }
    ScriptedModel& model() { return *model_; }
    Persistence& store() { return store_; }
    WebSocketBroker& broker() { return broker_; }
    asio::io_context& ioc() { return ioc_; }
    AppConfig& config() { return config_; }
    const std::string& session_id() const { return session_id_; }

    // A new orchestrator for `stream_id` with the harness's collaborators.
    std::unique_ptr<StreamOrchestrator> orchestrator(const std::string& stream_id = "main");

    // Runs a new orchestrator to its end. `cancel_when` is asked after every scripted call (on the
    // loop); when it says true the run's task is cancelled.
    RunOutcome run(const std::string& stream_id = "main",
                   std::function<bool(const fakes::ScriptedCall&)> cancel_when = {});

    // Events recorded on a channel so far (all runs together), and those of one kind.
    const Events& events(const std::string& channel) const;
    Events events(const std::string& channel, std::string_view kind) const;
    // The statuses published on the phase channel, in order.
    std::vector<std::string> statuses() const;
    void clear_events();

    // Appends a user interrupt to the stream's log.
    void interrupt(const json& record, const std::string& stream_id = "main");

    // Every stored Phase 3 message of the stream, rounds ascending.
    std::vector<Message> stored_messages(const std::string& stream_id = "main") const;
    json session_record() const;

private:
    void drain();

    AppConfig config_;
    std::filesystem::path dir_;
    Persistence store_;
    asio::io_context ioc_{1};
    WebSocketBroker broker_;
    fakes::ScriptedPanel panel_;
    std::shared_ptr<ScriptedModel> model_;
    std::shared_ptr<const ConsensusScorer> scorer_;
    std::shared_ptr<ShortTailSummariser> summariser_;
    std::string session_id_;
    std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;
    std::map<std::string, Events> events_;
};

}  // namespace qv::testing_support

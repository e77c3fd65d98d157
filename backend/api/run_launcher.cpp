// The engine launcher: wires the vendor clients, the consensus scorer and the summariser of one
// prepared run into a StreamOrchestrator and runs it.
#include "backend/api/run_launcher.hpp"

#include <chrono>
#include <memory>

#include "backend/consensus/consensus_scorer.hpp"
#include "backend/consensus/embeddings.hpp"
#include "backend/consensus/nli_judge.hpp"
#include "backend/constants.hpp"
#include "backend/engine/orchestrator.hpp"
#include "backend/panel/model_client.hpp"
#include "backend/panel/vendor_api.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/summary/short_tail.hpp"

namespace qv {

namespace {

// The model client as the orchestrator asks it. No tool registry exists yet, so seats run without
// tools.
class ModelClientPanel : public PanelModel {
public:
    explicit ModelClientPanel(const Phase1Config& phase1) : client_(phase1) {}

    awaitable<PanelAnswer<Phase1Output>> analyse(const PanelMemberConfig& seat, Phase1PromptInput input,
                                                 ToolRegistry*) override {
        co_return answer(co_await client_.analyse(seat, std::move(input)));
    }
    awaitable<PanelAnswer<CritiqueOutput>> critique(const PanelMemberConfig& seat, CritiquePromptInput input,
                                                    ToolRegistry*) override {
        co_return answer(co_await client_.critique(seat, std::move(input)));
    }
    awaitable<PanelAnswer<Phase5Output>> synthesise(const PanelMemberConfig& seat,
                                                    SynthesisPromptInput input) override {
        co_return answer(co_await client_.synthesise(seat, std::move(input)));
    }

private:
    template <typename Record>
    static PanelAnswer<Record> answer(CallResult<Record> result) {
        return PanelAnswer<Record>{std::move(result.output), result.duration_ms, result.raw_response_chars};
    }

    ModelClient client_;
};

// One Anthropic Messages request and the texts of its answer. The key is looked up afresh by the
// vendor call itself.
awaitable<std::vector<std::string>> anthropic_texts(std::string model, std::string system, std::string user,
                                                    int max_tokens, double temperature, SystemPromptForm form) {
    ChatRequest request;
    request.provider = Provider::anthropic;
    request.model = std::move(model);
    request.system = std::move(system);
    request.user = std::move(user);
    request.max_tokens = max_tokens;
    request.temperature = temperature;
    request.anthropic_system = form;
    const ChatAnswer answer = co_await call_vendor(std::move(request));
    co_return answer.text_parts;
}

ModeratorCall moderator_vendor_call() {
    return [](ModeratorRequest r) {
        return anthropic_texts(std::move(r.model), std::move(r.system), std::move(r.user), r.max_tokens, r.temperature,
                               SystemPromptForm::cached);
    };
}

context::DigestCall digest_vendor_call() {
    return [](context::DigestRequest r) {
        return anthropic_texts(std::move(r.model), std::move(r.system), std::move(r.user), r.max_tokens, r.temperature,
                               SystemPromptForm::plain);
    };
}

NliModelCall nli_vendor_call(const NliJudgeConfig& config) {
    TextCallSpec spec;
    spec.provider = Provider::anthropic;
    spec.model = config.model;
    spec.max_tokens = MaxTokens::NLI_JUDGE;
    spec.temperature = Temperatures::NLI_JUDGE;
    spec.anthropic_system = SystemPromptForm::plain;
    spec.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(Timeouts::NLI_JUDGE_SECONDS * 1000));
    // The judge decides from the status whether to retry.
    return make_text_call(spec, [](const VendorError& e) { throw NliVendorError(e.status(), e.what()); });
}

awaitable<Phase5Output> run_orchestrator(Persistence store, WebSocketBroker* broker, PreparedRun run) {
    const AppConfig& config = run.config;
    auto scorer = std::make_shared<const ConsensusScorer>(
        EmbeddingsClient(config.embeddings),
        std::make_shared<NliJudge>(config.nli_judge, nli_vendor_call(config.nli_judge)));
    auto summariser = std::make_shared<const ShortTailSummariser>(config.summariser, digest_vendor_call(), get_key);
    auto input = std::make_shared<const Phase1Input>(Phase1Input{run.session_id, run.stream_id, run.topic, run.goal,
                                                                 run.constraints, run.document_text,
                                                                 run.moderator_rules});
    StreamOrchestrator orchestrator(OrchestratorArgs{.session_id = run.session_id,
                                                     .stream_id = run.stream_id,
                                                     .config = config,
                                                     .persistence = std::move(store),
                                                     .model_client = std::make_shared<ModelClientPanel>(config.phase1),
                                                     .scorer = std::move(scorer),
                                                     .phase1_input = std::move(input),
                                                     .broker = broker,
                                                     .summariser = std::move(summariser),
                                                     .tool_registry = nullptr,
                                                     .language = run.language,
                                                     .moderator_call = moderator_vendor_call(),
                                                     .digest_call = digest_vendor_call(),
                                                     .key_lookup = get_key,
                                                     .notifier = {},
                                                     .phase1_options = {}});
    co_return co_await orchestrator.run();
}

}  // namespace

RunLauncher make_engine_launcher(Persistence store, WebSocketBroker& broker) {
    return [store = std::move(store), broker = &broker](PreparedRun run) {
        return run_orchestrator(store, broker, std::move(run));
    };
}

}  // namespace qv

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
#include "backend/privacy/run_binding.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/summary/short_tail.hpp"
#include "backend/tools/tool_registry.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace {

const LogChannel& log() {
    static const LogChannel channel("api.orchestrator_runner");
    return channel;
}

// The model client as the orchestrator asks it. A call the orchestrator gives the run's registry
// goes through the seat's tool loop over that registry; others run without tools.
class ModelClientPanel : public PanelModel {
public:
    ModelClientPanel(const Phase1Config& phase1, OutboundGuard guard, std::shared_ptr<ToolLoopRunner> tool_loop)
        : client_(phase1, options(std::move(guard))), tool_loop_(std::move(tool_loop)) {}

    awaitable<PanelAnswer<Phase1Output>> analyse(const PanelMemberConfig& seat, Phase1PromptInput input,
                                                 ToolRegistry* tools) override {
        // A named pointer, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
        std::shared_ptr<ToolLoopRunner> loop = tools ? tool_loop_ : nullptr;
        co_return answer(co_await client_.analyse(seat, std::move(input), std::move(loop)));
    }
    awaitable<PanelAnswer<CritiqueOutput>> critique(const PanelMemberConfig& seat, CritiquePromptInput input,
                                                    ToolRegistry* tools) override {
        std::shared_ptr<ToolLoopRunner> loop = tools ? tool_loop_ : nullptr;
        co_return answer(co_await client_.critique(seat, std::move(input), std::move(loop)));
    }
    awaitable<PanelAnswer<Phase5Output>> synthesise(const PanelMemberConfig& seat,
                                                    SynthesisPromptInput input) override {
        co_return answer(co_await client_.synthesise(seat, std::move(input)));
    }

private:
    static ModelClientOptions options(OutboundGuard guard) {
        ModelClientOptions out;
        out.guard = std::move(guard);
        return out;
    }

    template <typename Record>
    static PanelAnswer<Record> answer(CallResult<Record> result) {
        return PanelAnswer<Record>{std::move(result.output), result.duration_ms, result.raw_response_chars};
    }

    ModelClient client_;
    std::shared_ptr<ToolLoopRunner> tool_loop_;
};

// One Anthropic Messages request and the texts of its answer. The key is looked up afresh by the
// vendor call itself.
awaitable<std::vector<std::string>> anthropic_texts(std::string model, std::string system, std::string user,
                                                    int max_tokens, double temperature, SystemPromptForm form,
                                                    std::function<void(const json&)> before_send = {}) {
    ChatRequest request;
    request.provider = Provider::anthropic;
    request.model = std::move(model);
    request.system = std::move(system);
    request.user = std::move(user);
    request.max_tokens = max_tokens;
    request.temperature = temperature;
    request.anthropic_system = form;
    request.before_send = std::move(before_send);
    const ChatAnswer answer = co_await call_vendor(std::move(request));
    co_return answer.text_parts;
}

// The moderator gets the privacy clause and the full gate, like a panel call.
ModeratorCall moderator_vendor_call(const privacy::RunPrivacy& privacy) {
    return [guard = privacy.guard](ModeratorRequest r) {
        std::string system = guard.decorate_system(std::move(r.system));
        auto scan = [scan = guard.scan, label = r.gate_label](const json& payload) { scan(payload, label); };
        return anthropic_texts(std::move(r.model), std::move(system), std::move(r.user), r.max_tokens, r.temperature,
                               SystemPromptForm::cached, std::move(scan));
    };
}

// Summaries and compression digests quote the debate; a registered original in them fails the call,
// which those aids survive by degrading.
context::DigestCall digest_vendor_call(const privacy::RunPrivacy& privacy) {
    return [check = privacy.literal_check](context::DigestRequest r) {
        auto scan = [check](const json& payload) { check(payload, "digest"); };
        return anthropic_texts(std::move(r.model), std::move(r.system), std::move(r.user), r.max_tokens, r.temperature,
                               SystemPromptForm::plain, std::move(scan));
    };
}

NliModelCall nli_vendor_call(const NliJudgeConfig& config);

// The NLI judge's claims get the literal check too; a hit is a refused request, so the judge does not
// retry it and degrades to neutral.
NliModelCall nli_vendor_call(const NliJudgeConfig& config, const privacy::RunPrivacy& privacy) {
    NliModelCall call = nli_vendor_call(config);
    return [call, check = privacy.literal_check](std::string system, std::string user) -> awaitable<std::string> {
        try {
            check(json{{"system", system}, {"user", user}}, "nli_judge");
        } catch (const Error& e) {
            throw NliVendorError(400, e.what());
        }
        co_return co_await call(std::move(system), std::move(user));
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

// The run's tool registry: web search and fetch, the literature searches over the process's PubMed
// slot, and retrieval over the session's documents with the run's embedder.
std::shared_ptr<ToolRegistry> make_registry(const Persistence& store, WebSocketBroker* broker, const PreparedRun& run,
                                            const EngineLauncherOptions& options) {
    auto retrieval_embed = [client = EmbeddingsClient(run.config.embeddings)](std::vector<std::string> texts) {
        return client.embed(std::move(texts));
    };
    return std::make_shared<ToolRegistry>(ToolRegistryParts{
        .web = std::make_shared<const WebSearch>(run.config.web_search),
        .docs = std::make_shared<const DocRetrieval>(store, retrieval_embed),
        .session_id = run.session_id,
        .pubmed_throttle = options.pubmed_throttle,
        .url = std::make_shared<const UrlFetch>(options.url_fetch ? *options.url_fetch : UrlFetchOptions{}),
        .broker = broker});
}

awaitable<Phase5Output> run_orchestrator(Persistence store, WebSocketBroker* broker, EngineLauncherOptions options,
                                         PreparedRun run) {
    const AppConfig& config = run.config;
    // In privacy mode a stored brief that still holds personal data fails here, before any call.
    privacy::check_run_brief(store, run.session_id,
                             json{{"topic", run.topic},
                                  {"goal", run.goal},
                                  {"constraints", run.constraints ? json(*run.constraints) : json()},
                                  {"document_text", run.document_text}});
    const privacy::RunPrivacy privacy = privacy::bind_run_privacy(store, run.session_id);
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<ToolLoopRunner> tool_loop;
    if (run.tools_enabled) {
        registry = make_registry(store, broker, run, options);
        // The seats' tool loops are scanned by the run's privacy guard like every other panel call.
        ToolLoopOptions loop_options = options.tool_loop;
        loop_options.guard = privacy.guard;
        tool_loop = make_tool_loop_runner(registry, loop_options);
        log().info("Tool registry enabled for {}/{} (web_search + doc_retrieval)", run.session_id, run.stream_id);
    } else {
        log().info("Tool registry disabled for {}/{} (enable_tools=false)", run.session_id, run.stream_id);
    }
    auto scorer = std::make_shared<const ConsensusScorer>(
        EmbeddingsClient(config.embeddings),
        std::make_shared<NliJudge>(config.nli_judge, nli_vendor_call(config.nli_judge, privacy)));
    auto summariser =
        std::make_shared<const ShortTailSummariser>(config.summariser, digest_vendor_call(privacy), get_key);
    auto input = std::make_shared<const Phase1Input>(Phase1Input{run.session_id, run.stream_id, run.topic, run.goal,
                                                                 run.constraints, run.document_text,
                                                                 run.moderator_rules});
    StreamOrchestrator orchestrator(OrchestratorArgs{.session_id = run.session_id,
                                                     .stream_id = run.stream_id,
                                                     .config = config,
                                                     .persistence = std::move(store),
                                                     .model_client = std::make_shared<ModelClientPanel>(
                                                         config.phase1, privacy.guard, tool_loop),
                                                     .scorer = std::move(scorer),
                                                     .phase1_input = std::move(input),
                                                     .broker = broker,
                                                     .summariser = std::move(summariser),
                                                     .tool_registry = registry.get(),
                                                     .language = run.language,
                                                     .moderator_call = moderator_vendor_call(privacy),
                                                     .digest_call = digest_vendor_call(privacy),
                                                     .key_lookup = get_key,
                                                     .notifier = options.turn_notifier ? *options.turn_notifier
                                                                                       : TurnNotifier{},
                                                     .phase1_options = {}});
    // The registry lives in this frame until the orchestrator is done with it.
    co_return co_await orchestrator.run();
}

}  // namespace

RunLauncher make_engine_launcher(Persistence store, WebSocketBroker& broker, EngineLauncherOptions options) {
    if (!options.pubmed_throttle) options.pubmed_throttle = std::make_shared<PubMedThrottle>();
    return [store = std::move(store), broker = &broker, options = std::move(options)](PreparedRun run) {
        return run_orchestrator(store, broker, options, std::move(run));
    };
}

}  // namespace qv

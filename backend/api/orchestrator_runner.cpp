// The orchestrator runner: panel preparation, the registry of running tasks, and the translation of a
// run's outcome into events, statuses and notifications.
#include "backend/api/orchestrator_runner.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>

#include "backend/consensus/consensus_scorer.hpp"
#include "backend/consensus/embeddings.hpp"
#include "backend/consensus/nli_judge.hpp"
#include "backend/constants.hpp"
#include "backend/engine/orchestrator.hpp"
#include "backend/panel/model_client.hpp"
#include "backend/panel/text_util.hpp"
#include "backend/panel/vendor_api.hpp"
#include "backend/summary/short_tail.hpp"
#include "backend/session/record_fields.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

const LogChannel& log() {
    static const LogChannel channel("api.orchestrator_runner");
    return channel;
}

constexpr std::size_t TITLE_CHARS = 80;
constexpr std::size_t EVENT_TEXT_CHARS = 2000;
constexpr std::size_t NOTICE_ERROR_CHARS = 200;
constexpr std::size_t NOTICE_RECOMMENDATION_CHARS = 500;
constexpr std::size_t CUSTOM_LABEL_CHARS = 60;
constexpr std::size_t FINGERPRINT_DIGITS = 16;

// The fast-mode model of each provider (the session routes use the same table).
constexpr std::pair<Provider, std::string_view> FAST_MODELS[] = {
    {Provider::anthropic, "claude-sonnet-4-6"},
    {Provider::openai, "gpt-5-mini"},
    {Provider::google, "gemini-2.5-flash"},
    {Provider::mistral, "mistral-small-latest"},
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(haystack, n); });
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string prefix(std::string_view text, std::size_t chars) { return std::string(text::utf8_prefix(text, chars)); }

// The kind name users see: our own errors name themselves.
std::string kind_name(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return std::string(own->name());
    if (const auto* pause = dynamic_cast<const ClarificationPauseRequested*>(&error)) return std::string(pause->name());
    return "Exception";
}

// A technical rendering of a member's error: its kind and its full text, quoted.
std::string full_repr(const Phase1Failed::Failure& failure) {
    return fmt::format("{}({})", failure.error_name, dump_compact(json(failure.error_message)));
}

std::string member_label(const PanelMemberConfig& member) {
    return fmt::format("{} ({})", member.name, to_string(member.provider));
}

bool is_operation_aborted(const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
}

double unix_seconds_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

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

// ---- Rules

std::string derive_custom_role_label(std::string_view custom_role) {
    std::string_view line;
    std::size_t start = 0;
    while (start <= custom_role.size()) {
        const std::size_t end = std::min(custom_role.find('\n', start), custom_role.size());
        const std::string_view candidate = text::trim(custom_role.substr(start, end - start));
        if (!candidate.empty()) {
            line = candidate;
            break;
        }
        start = end + 1;
    }
    if (const auto dot = line.find('.'); dot != std::string_view::npos) line = line.substr(0, dot);
    line = text::trim(line);
    const std::string folded = lower(line);
    for (std::string_view lead : {"you are an ", "you are a ", "you are "}) {
        if (folded.starts_with(lead)) {
            line = line.substr(lead.size());
            break;
        }
    }
    const std::string label(text::trim(text::utf8_prefix(line, CUSTOM_LABEL_CHARS)));
    return label.empty() ? "Custom role" : label;
}

PanelMembers apply_role_overrides(PanelMembers panel, const std::vector<std::string>& role_preset_ids,
                                  const std::vector<std::string>& custom_roles,
                                  const std::function<std::optional<RolePresetRef>(std::string_view)>& find_preset) {
    for (std::size_t i = 0; i < panel.size(); ++i) {
        PanelMemberConfig& member = panel[i];
        if (i < custom_roles.size() && !text::trim(custom_roles[i]).empty()) {
            member.role = custom_roles[i];
            member.role_display_name = derive_custom_role_label(custom_roles[i]);
            member.role_preset_id = std::nullopt;
            continue;
        }
        if (i >= role_preset_ids.size() || !find_preset) continue;
        const std::string_view preset_id = text::trim(role_preset_ids[i]);
        if (preset_id.empty()) continue;
        if (auto preset = find_preset(preset_id)) {
            member.role = preset->prompt;
            member.role_display_name = preset->display_name;
            member.role_preset_id = std::string(preset_id);
        }
    }
    return panel;
}

std::string phase1_context_fingerprint(std::string_view topic, std::string_view goal,
                                       const std::optional<std::string>& constraints) {
    const std::string material = fmt::format("{}|{}|{}", topic, goal, constraints.value_or(""));
    return sha256_hex(material).substr(0, FINGERPRINT_DIGITS);
}

std::string suggestion_for_phase1_failures(const std::vector<Phase1Failed::Failure>& failures) {
    if (failures.empty()) return {};
    std::set<std::string> kinds;
    std::vector<std::string> texts;
    std::vector<std::string> names;
    for (const auto& f : failures) {
        kinds.insert(f.error_name);
        texts.push_back(lower(f.error_message));
        names.push_back(f.member_name);
    }
    const std::string all_text = join(texts, " ");
    const std::string all_names = join(names, ", ");

    if (kinds.contains("ModelAuthError") || contains_any(all_text, {"401", "403"}))
        return "One or more API keys are invalid or expired. Go to Settings → API keys, click Verify on each provider "
               "to see which one is failing, then update it.";
    if (contains_any(all_text, {"429", "rate", "too many"}))
        return "Rate limited by a provider. Wait ~1 minute then hit Retry. If it keeps happening, upgrade your tier or "
               "reduce the panel size in Settings.";
    if (contains_any(all_text, {"quota", "insufficient", "billing"}))
        return "A provider has no remaining credits / quota. Check their dashboard (Settings → API keys → Get key ↗) "
               "and add billing, or remove that provider's key to run with a reduced panel.";
    if (contains_any(all_text, {"overloaded", "503", "502"}))
        return "A provider is experiencing an outage or is overloaded. Check the Status page from Settings → API keys "
               "→ Status ↗ for that provider, then retry.";
    if (kinds.contains("ModelSchemaError") || kinds.contains("ModelConfigError")) {
        // Each member's text is judged by its opening only, where the model client names the cause.
        const auto members_matching = [&](auto matches) {
            std::vector<std::string> matching;
            for (const auto& f : failures)
                if (matches(prefix(f.error_message, NOTICE_ERROR_CHARS))) matching.push_back(f.member_name);
            return join(matching, ", ");
        };
        if (auto who = members_matching([](const std::string& t) { return contains(lower(t), "truncated"); });
            !who.empty())
            return who + " hit the output token limit during tool-use research. The budget has been increased — "
                         "press Retry.";
        if (auto who = members_matching(
                [](const std::string& t) { return contains_any(lower(t), {"tool iterations", "tool loop"}); });
            !who.empty())
            return who + " exhausted the tool-use iteration budget (too many research calls). The limit has been "
                         "raised — press Retry.";
        if (auto who = members_matching([](const std::string& t) {
                return contains(lower(t), "schema") || contains(t, "Phase1Output");
            });
            !who.empty())
            return who + " returned JSON that didn't match the expected schema. Press Retry to try again.";
        return all_names + " failed with a configuration error. See per-member details below. Press Retry.";
    }
    if (contains_any(all_text, {"timed out", "timeout", "interrupted"}))
        return all_names + " timed out — the provider took too long to respond. This often happens with tool-enabled "
                           "research on complex topics. Press Retry (the SDK timeout has been increased).";
    return "Member " + all_names + " failed" +
           ". See per-member errors below for details. Use Retry to try again (already-sealed positions are preserved).";
}

std::string suggestion_for_error(std::string_view kind, std::string_view text, const fs::path& log_file) {
    const std::string t = lower(text);
    // The local embedding stack's errors carry their own instructions.
    static constexpr std::string_view LOCAL_EMBEDDING_KINDS[] = {
        "LocalEmbeddingsError", "EncoderError", "ModelFormatError", "ModelDownloadError", "ModelVerificationError",
        "ModelCacheError"};
    if (std::find(std::begin(LOCAL_EMBEDDING_KINDS), std::end(LOCAL_EMBEDDING_KINDS), kind) !=
            std::end(LOCAL_EMBEDDING_KINDS) ||
        contains(t, "bge-m3"))
        return {};
    if (kind.starts_with("VoyageEmbeddings")) return {};
    if (contains_any(t, {"timed out", "timeout", "interrupted"}))
        return "Der Anbieter hat zu lange gebraucht. Drück auf Warmstart — das Zeitlimit wurde erhöht.";
    if (contains_any(t, {"rate limit", "429"}))
        return "Rate-Limit beim Anbieter erreicht. Eine Minute warten und erneut versuchen.";
    if (contains_any(t, {"unauthorized", "401", "403"}))
        return "Ein API-Schlüssel ist ungültig. Einstellungen → Erweitert → API-Schlüssel.";
    if (contains_any(t, {"quota", "insufficient"}))
        return "Einem deiner Anbieter ist das Guthaben ausgegangen. Billing im Provider-Dashboard aufladen oder den "
               "Schlüssel in den Einstellungen entfernen.";
    if (contains_any(t, {"truncated", "max_tokens"}))
        return "Ausgabe wurde abgeschnitten. Token-Budget wurde erhöht — Warmstart drücken.";
    if (contains_any(t, {"tool loop", "tool iterations"}))
        return "Die Tool-Recherche hat das Iterations-Budget aufgebraucht. Warmstart drücken.";
    return fmt::format("{}: Details im Backend-Log: {}", kind, log_file.string());
}

std::string provider_for_member(const PanelMembers& panel, std::string_view member_name) {
    for (const auto& member : panel)
        if (member.name == member_name) return std::string(to_string(member.provider));
    const auto dash = member_name.rfind('-');
    const std::string_view base = dash == std::string_view::npos ? member_name : member_name.substr(0, dash);
    for (const auto& member : panel)
        if (member.name == base || std::string_view(member.name).starts_with(base))
            return std::string(to_string(member.provider));
    return "?";
}

// ---- Registry

struct OrchestratorRunner::Task {
    Task(asio::any_io_executor executor, std::string session, std::string stream)
        : session_id(std::move(session)), stream_id(std::move(stream)), finished(executor) {
        finished.expires_at(asio::steady_timer::time_point::max());
    }

    std::string session_id;
    std::string stream_id;
    double started_at = unix_seconds_now();
    bool done = false;
    asio::cancellation_signal stop;
    // Never expires: finishing cancels it, which wakes every waiter.
    asio::steady_timer finished;
};

// Shared with each task's completion handler, so that a task finishing late never touches a runner
// that is gone.
struct OrchestratorRunner::Registry {
    std::vector<std::shared_ptr<Task>> tasks;  // start order

    void finish(const std::shared_ptr<Task>& task) {
        task->done = true;
        std::erase(tasks, task);
        task->finished.cancel();
    }
};

OrchestratorRunner::OrchestratorRunner(asio::any_io_executor executor, WebSocketBroker& broker, Persistence store,
                                       RunnerSettings settings)
    : executor_(std::move(executor)),
      broker_(broker),
      store_(std::move(store)),
      settings_(std::move(settings)),
      registry_(std::make_shared<Registry>()) {
    if (!settings_.launcher) throw std::invalid_argument("OrchestratorRunner needs a run launcher");
}

OrchestratorRunner::~OrchestratorRunner() = default;

std::shared_ptr<OrchestratorRunner::Task> OrchestratorRunner::find(std::string_view session_id,
                                                                   std::string_view stream_id) const {
    for (const auto& task : registry_->tasks)
        if (task->session_id == session_id && task->stream_id == stream_id && !task->done) return task;
    return nullptr;
}

bool OrchestratorRunner::is_running(std::string_view session_id, std::string_view stream_id) const {
    return find(session_id, stream_id) != nullptr;
}

std::optional<std::string> OrchestratorRunner::any_stream_running(std::string_view session_id) const {
    for (const auto& task : registry_->tasks)
        if (task->session_id == session_id && !task->done) return task->stream_id;
    return std::nullopt;
}

json OrchestratorRunner::list_running() const {
    json out = json::array();
    for (const auto& task : registry_->tasks)
        out.push_back(json{{"session_id", task->session_id},
                           {"stream_id", task->stream_id},
                           {"started_at", task->started_at},
                           {"done", task->done}});
    return out;
}

std::size_t OrchestratorRunner::running_count() const { return registry_->tasks.size(); }

awaitable<void> OrchestratorRunner::wait_finished(std::string session_id, std::string stream_id) {
    const auto task = find(session_id, stream_id);
    if (!task) co_return;
    while (!task->done) co_await task->finished.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<bool> OrchestratorRunner::cancel(std::string session_id, std::string stream_id) {
    const auto task = find(session_id, stream_id);
    if (!task) co_return false;
    task->stop.emit(asio::cancellation_type::terminal);
    while (!task->done) co_await task->finished.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
}

void OrchestratorRunner::cancel_all() {
    // Emitting may finish a task inline, which edits the registry: work on a copy.
    const auto tasks = registry_->tasks;
    for (const auto& task : tasks) task->stop.emit(asio::cancellation_type::terminal);
}

// ---- Start

PanelMembers OrchestratorRunner::filter_by_keys(PanelMembers panel, const RunRequest& request,
                                                std::size_t configured) const {
    PanelMembers kept;
    std::vector<std::string> kept_names;
    std::vector<std::string> removed_names;
    for (auto& member : panel) {
        if (key_is_set(to_string(member.provider))) {
            kept_names.push_back(member.name);
            kept.push_back(std::move(member));
        } else {
            removed_names.push_back(member_label(member));
        }
    }
    if (kept.empty())
        throw RunStartError(
            "No panel members have API keys configured. Go to Settings → API keys and add at least one provider.");
    if (!removed_names.empty()) {
        log().warning("Filtered out panel members without keys: {}", join(removed_names, ", "));
        publish_context(request.session_id,
                        json{{"kind", "panel_filtered"},
                             {"message", fmt::format("Running with reduced panel: {}/{} members. Skipped (no API "
                                                     "key): {}",
                                                     kept.size(), configured, join(removed_names, ", "))},
                             {"filtered_out", removed_names},
                             {"active", kept_names}});
    }
    return kept;
}

PanelMembers OrchestratorRunner::prepare_panel(const RunRequest& request, const AppConfig& config) const {
    const RunOptions& o = request.options;
    const RunnerHooks& hooks = settings_.hooks;
    PanelMembers panel = config.panel;
    if (!o.custom_models.empty() && hooks.apply_custom_models)
        panel = hooks.apply_custom_models(std::move(panel), o.custom_models);
    if (o.fast_mode && o.deep_reasoning) {
        log().info("Ignoring fast_mode for {}/{} — deep_reasoning=True takes precedence", request.session_id,
                   request.stream_id);
    } else if (o.fast_mode) {
        for (auto& member : panel)
            for (const auto& [provider, model] : FAST_MODELS)
                if (member.provider == provider) member.model = std::string(model);
    }
    // Role choices are stored per configured seat, so they are applied before the key filter: a
    // filtered seat must not shift the roles of the seats after it.
    if (!o.role_preset_ids.empty() || !o.custom_roles.empty())
        panel = apply_role_overrides(std::move(panel), o.role_preset_ids, o.custom_roles, hooks.find_role_preset);
    panel = filter_by_keys(std::move(panel), request, config.panel.size());
    if (o.copies_per_provider > 1 && hooks.expand_panel)
        panel = hooks.expand_panel(std::move(panel), o.copies_per_provider, o.deep_reasoning, o.diversify_roles);
    if (!o.directive_texts.empty() && hooks.apply_directives)
        panel = hooks.apply_directives(std::move(panel), o.directive_texts);
    return panel;
}

void OrchestratorRunner::refresh_panel_snapshot(const std::string& session_id, const PanelMembers& panel) const {
    try {
        json snapshot = json::array();
        for (const auto& member : panel) snapshot.push_back(json(member));
        store_.update_session(session_id, json{{"panel_snapshot", snapshot}, {"panel_size", panel.size()}});
        log().info("Refreshed panel_snapshot for {} with {} members", session_id, panel.size());
    } catch (const std::exception& e) {
        log().warning("Failed to refresh panel_snapshot for {}: {}", session_id, e.what());
    }
}

void OrchestratorRunner::check_phase1_staleness(const RunRequest& request) const {
    try {
        const std::string fingerprint =
            phase1_context_fingerprint(request.topic, request.goal, request.constraints);
        const std::string stored = text_field(store_.load_session(request.session_id), "phase1_context_hash");
        if (stored == fingerprint) return;
        if (!stored.empty()) {
            // remove_all throws on failure, and then the new fingerprint is not stored: the next start
            // sees the mismatch again and retries the removal.
            fs::remove_all(store_.phase1_dir(request.session_id));
            log().info("Invalidated stale Phase 1 positions for {} (topic/goal/constraints changed since last seal)",
                       request.session_id);
        }
        store_.update_session(request.session_id, json{{"phase1_context_hash", fingerprint}});
    } catch (const std::exception& e) {
        log().warning("Phase 1 staleness check failed: {}", e.what());
    }
}

bool OrchestratorRunner::start(RunRequest request) {
    if (is_running(request.session_id, request.stream_id)) {
        log().warning("Orchestrator already running for {}/{}", request.session_id, request.stream_id);
        return false;
    }
    AppConfig config = request.config ? std::move(*request.config) : *get_effective_config(settings_.config_data_dir);
    config.panel = prepare_panel(request, config);
    refresh_panel_snapshot(request.session_id, config.panel);
    check_phase1_staleness(request);

    const RunOptions& o = request.options;
    const bool tools = o.enable_tools && key_is_set("tavily") && key_is_set("voyage");
    if (tools) {
        log().info("Tool registry enabled for {}/{} (web_search + doc_retrieval)", request.session_id,
                   request.stream_id);
    } else {
        log().info("Tool registry disabled for {}/{} (enable_tools={})", request.session_id, request.stream_id,
                   o.enable_tools ? "True" : "False");
    }

    PreparedRun run{.session_id = request.session_id,
                    .stream_id = request.stream_id,
                    .config = std::move(config),
                    .topic = std::move(request.topic),
                    .goal = std::move(request.goal),
                    .constraints = std::move(request.constraints),
                    .document_text = std::move(request.document_text),
                    .moderator_rules = std::move(request.moderator_rules),
                    .tools_enabled = tools,
                    .language = o.language};

    auto task = std::make_shared<Task>(executor_, request.session_id, request.stream_id);
    registry_->tasks.push_back(task);
    asio::co_spawn(executor_, run_and_log(std::move(run)),
                   asio::bind_cancellation_slot(task->stop.slot(), [registry = registry_, task](std::exception_ptr e) {
                       registry->finish(task);
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const boost::system::system_error& error) {
                           if (is_operation_aborted(error)) return;  // a cancellation, already reported
                           log().error("Orchestrator task for {}/{} ended with: {}", task->session_id,
                                       task->stream_id, error.what());
                       } catch (const std::exception& error) {
                           log().error("Orchestrator task for {}/{} ended with: {}", task->session_id,
                                       task->stream_id, error.what());
                       } catch (...) {
                           log().error("Orchestrator task for {}/{} ended with an unknown error", task->session_id,
                                       task->stream_id);
                       }
                   }));
    log().info("Started orchestrator for {}/{}", request.session_id, request.stream_id);
    return true;
}

// ---- The run

void OrchestratorRunner::publish_context(const std::string& session_id, json event) const {
    broker_.publish_context(session_id, std::move(event));
}

awaitable<void> OrchestratorRunner::run_and_log(PreparedRun run) {
    const std::string title = prefix(run.topic, TITLE_CHARS);
    std::optional<Phase5Output> output;
    std::exception_ptr failure;
    try {
        output = co_await settings_.launcher(run);
    } catch (const boost::system::system_error& e) {
        if (!is_operation_aborted(e)) {
            failure = std::current_exception();
        } else {
            log().info("Orchestrator cancelled for {}/{}", run.session_id, run.stream_id);
            publish_context(run.session_id, json{{"kind", "orchestrator_cancelled"},
                                                 {"stream_id", run.stream_id},
                                                 {"message", "Session cancelled by user or system."}});
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (output) {
        co_await report_success(run, title, *output);
    } else {
        co_await report_failure(run, title, failure);
    }
}

awaitable<void> OrchestratorRunner::report_success(const PreparedRun& run, const std::string& title,
                                                   const Phase5Output& output) {
    // The follow-up route looks for concluded streams; the run's end is the one moment that knows.
    try {
        store_.update_stream(run.session_id, run.stream_id,
                             json{{"status", "concluded"}, {"updated_at", now_timestamp()}});
    } catch (const std::exception& e) {
        log().warning("Failed to mark stream {}/{} concluded: {}", run.session_id, run.stream_id, e.what());
    }
    const RunnerHooks& hooks = settings_.hooks;
    if (hooks.notify_session_ended) {
        try {
            co_await hooks.notify_session_ended(run.session_id, title, std::string(to_string(output.exit_reason)),
                                                output.confidence,
                                                prefix(output.recommendation, NOTICE_RECOMMENDATION_CHARS));
        } catch (const std::exception& e) {
            log().warning("Failed to send Pushover success notification: {}", e.what());
        }
    }
    if (hooks.analyse_personalities) {
        try {
            if (auto profile = co_await hooks.analyse_personalities(run.session_id, run.stream_id)) {
                store_.save_personality_profile(run.session_id, run.stream_id, *profile);
                log().info("Personality profile cached for {}/{}", run.session_id, run.stream_id);
            }
        } catch (const std::exception& e) {
            log().warning("Auto personality analysis failed for {}/{} — profile will be generated lazily on first GET "
                          "instead: {}",
                          run.session_id, run.stream_id, e.what());
        }
    }
}

awaitable<void> OrchestratorRunner::report_failure(const PreparedRun& run, const std::string& title,
                                                   std::exception_ptr failure) {
    std::optional<Phase1Failed> phase1;
    std::optional<ClarificationPauseRequested> pause;
    std::string kind = "Exception";
    std::string text = "unknown error";
    try {
        std::rethrow_exception(failure);
    } catch (const Phase1Failed& e) {
        phase1 = e;
    } catch (const ClarificationPauseRequested& e) {
        pause = e;
    } catch (const std::exception& e) {
        kind = kind_name(e);
        text = e.what();
    } catch (...) {
    }
    const RunnerHooks& hooks = settings_.hooks;

    if (pause) {
        log().info("Clarification pause for {}/{} ({}): {} question(s)", run.session_id, run.stream_id,
                   pause->source(), pause->questions().size());
        try {
            store_.update_session(run.session_id, json{{"status", "clarification_pause"}});
        } catch (const std::exception& e) {
            log().error("Failed to store the clarification pause of {}: {}", run.session_id, e.what());
        }
        if (hooks.notify_clarification) {
            try {
                co_await hooks.notify_clarification(run.session_id, title, pause->questions());
            } catch (const std::exception& e) {
                log().warning("Failed to send clarification-pause Pushover: {}", e.what());
            }
        }
        co_return;
    }

    if (phase1) {
        const auto& failures = phase1->failures();
        if (hooks.notify_session_ended) {
            try {
                co_await hooks.notify_session_ended(run.session_id, title, "phase1_failed", std::nullopt,
                                                    prefix(phase1->what(), NOTICE_ERROR_CHARS));
            } catch (const std::exception& e) {
                log().warning("Failed to send Pushover failure notification: {}", e.what());
            }
        }
        log().error("Phase 1 failed for {}/{} with {} member failures", run.session_id, run.stream_id,
                    failures.size());
        json per_member = json::array();
        for (const auto& f : failures) {
            log().error("    {}: {}: {}", f.member_name, f.error_name, f.error_message);
            per_member.push_back(json{{"member", f.member_name},
                                      {"provider", provider_for_member(run.config.panel, f.member_name)},
                                      {"error_type", f.error_name},
                                      {"message", prefix(f.error_message, EVENT_TEXT_CHARS)},
                                      {"full_repr", prefix(full_repr(f), EVENT_TEXT_CHARS)}});
        }
        publish_context(run.session_id,
                        json{{"kind", "orchestrator_error"},
                             {"stream_id", run.stream_id},
                             {"error_type", "Phase1Failed"},
                             {"message", fmt::format("Phase 1 failed — {} member{} did not produce a sealed position. "
                                                     "See per-member details below.",
                                                     failures.size(), failures.size() == 1 ? "" : "s")},
                             {"suggestion", suggestion_for_phase1_failures(failures)},
                             {"per_member_errors", per_member}});
        co_return;
    }

    if (hooks.notify_session_ended) {
        try {
            co_await hooks.notify_session_ended(run.session_id, title, "error", std::nullopt,
                                                kind + ": " + prefix(text, NOTICE_ERROR_CHARS));
        } catch (const std::exception& e) {
            log().warning("Failed to send Pushover failure notification: {}", e.what());
        }
    }
    log().error("Orchestrator crashed for {}/{}: {}: {}", run.session_id, run.stream_id, kind, text);
    publish_context(run.session_id, json{{"kind", "orchestrator_error"},
                                         {"stream_id", run.stream_id},
                                         {"error_type", kind},
                                         {"message", prefix(text, EVENT_TEXT_CHARS)},
                                         {"suggestion", suggestion_for_error(kind, text, settings_.log_file)}});
}

}  // namespace qv

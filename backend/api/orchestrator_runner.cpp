// The orchestrator runner: starts prepared runs in its registry and turns each run's outcome into
// events, statuses and notifications; also the failure suggestions shown to the user.
#include "backend/api/orchestrator_runner.hpp"

#include "backend/engine/async_util.hpp"
#include "backend/privacy/outbound_gate.hpp"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "backend/util/text.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Built on first call and shared by every later call; a function-local static is not tied to the
// order in which other files' namespace-scope objects are initialised.
const LogChannel& log() {
    static const LogChannel channel("api.orchestrator_runner");
    return channel;
}

// Caps, in characters as text::utf8_prefix counts them: the run title in notifications, the texts
// of published error events, an error quoted in a failure notice, and a recommendation previewed
// in a success notice.
constexpr std::size_t TITLE_CHARS = 80;
constexpr std::size_t EVENT_TEXT_CHARS = 2000;
constexpr std::size_t NOTICE_ERROR_CHARS = 200;
constexpr std::size_t NOTICE_RECOMMENDATION_CHARS = 500;

using text::contains_any;
using text::join;
using text::lower;

// A plain, case-sensitive substring test. Callers lower the text first wherever case should not
// matter.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Returns an owning copy, so the result outlives the view it was cut from. For example, a
// 300-character error cut with NOTICE_ERROR_CHARS keeps its first 200 characters.
std::string prefix(std::string_view text, std::size_t chars) { return std::string(text::utf8_prefix(text, chars)); }

// The kind name users see: our own errors name themselves.
// Whether the run was stopped by the privacy gate.
bool is_privacy_leak(std::exception_ptr failure) {
    // A null pointer counts as no leak, because std::rethrow_exception needs a non-null pointer.
    if (!failure) return false;
    try {
        // Rethrowing is how the dynamic type behind an exception_ptr is tested. A type derived
        // from MandatsmodusLeakError matches too. Any other type, including one not derived from
        // std::exception, reaches catch (...).
        std::rethrow_exception(failure);
    } catch (const privacy::MandatsmodusLeakError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Types derived from Error, and ClarificationPauseRequested, report their own name(). Any other
// std::exception, such as std::runtime_error, becomes "Exception", the same default that
// report_failure starts from.
std::string kind_name(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return std::string(own->name());
    if (const auto* pause = dynamic_cast<const ClarificationPauseRequested*>(&error)) return std::string(pause->name());
    return "Exception";
}

// A technical rendering of a member's error: its kind and its full text, quoted.
std::string full_repr(const Phase1Failed::Failure& failure) {
    // Serialising the message as a JSON string quotes it and escapes its quotes and newlines. For
    // example, the name ModelAuthError with the message bad key gives ModelAuthError("bad key").
    return fmt::format("{}({})", failure.error_name, dump_compact(json(failure.error_message)));
}

// Only this code counts as cancellation in run_and_log. Every other system_error is reported as a
// failure.
bool is_operation_aborted(const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
}

}  // namespace

// ---- Failure suggestions

std::string suggestion_for_phase1_failures(const std::vector<Phase1Failed::Failure>& failures) {
    // An empty list gives an empty suggestion. The checks run in a fixed order and the first match
    // wins: auth, rate limit, quota, outage, schema/config, timeout, then the default. The text
    // checks read every member's lowercased message joined together, so one member's text decides
    // for the whole panel. For example, "HTTP 429" from one member and "timed out" from another
    // give the rate-limit answer.
    if (failures.empty()) return {};
    // The set collapses duplicate error names. texts and names keep the failures' order, so the
    // joined member names list the members as they failed.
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

    // A ModelAuthError from any member, or "401"/"403" anywhere in the joined text, wins over
    // every later case.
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
    // This branch is reached only when none of the text checks above matched. Its three sub-cases
    // each name only the members whose own text matches; when none of them matches, every member
    // is named.
    if (kinds.contains("ModelSchemaError") || kinds.contains("ModelConfigError")) {
        // Each member's text is judged by its opening only, where the model client names the cause.
        const auto members_matching = [&](auto matches) {
            // Takes any predicate and returns the matching members' names, comma-joined in failure
            // order. It returns an empty string when none match, and the if-initialisers below
            // test for that.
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
        // "schema" is looked for in the lowercased text. "Phase1Output" is looked for in the
        // original case, since lowering would turn it into "phase1output".
        if (auto who = members_matching([](const std::string& t) {
                return contains(lower(t), "schema") || contains(t, "Phase1Output");
            });
            !who.empty())
            return who + " returned JSON that didn't match the expected schema. Press Retry to try again.";
        // This lists every member that failed, not only those whose kind led into this branch.
        return all_names + " failed with a configuration error. See per-member details below. Press Retry.";
    }
    // This comes after the schema/config branch, so a ModelSchemaError whose message says "timed
    // out" still gets one of that branch's answers.
    if (contains_any(all_text, {"timed out", "timeout", "interrupted"}))
        return all_names + " timed out — the provider took too long to respond. This often happens with tool-enabled "
                           "research on complex topics. Press Retry (the SDK timeout has been increased).";
    // For members alpha and beta this reads "Member alpha, beta failed. …".
    return "Member " + all_names + " failed" +
           ". See per-member errors below for details. Use Retry to try again (already-sealed positions are preserved).";
}

// Gives the suggestion for any failure other than Phase 1 and a clarification pause. The text is
// lowercased once and the first match wins. An empty result means the event's suggestion is empty.
std::string suggestion_for_error(std::string_view kind, std::string_view text, const fs::path& log_file) {
    const std::string t = lower(text);
    // The local embedding stack's errors carry their own instructions.
    static constexpr std::string_view LOCAL_EMBEDDING_KINDS[] = {
        "LocalEmbeddingsError", "EncoderError", "ModelFormatError", "ModelDownloadError", "ModelVerificationError",
        "ModelCacheError"};
    // The kind must match an entry of the list exactly; "bge-m3" may appear anywhere in the
    // lowercased text.
    if (std::find(std::begin(LOCAL_EMBEDDING_KINDS), std::end(LOCAL_EMBEDDING_KINDS), kind) !=
            std::end(LOCAL_EMBEDDING_KINDS) ||
        contains(t, "bge-m3"))
        return {};
    // This is a prefix test, so every kind beginning with VoyageEmbeddings is covered.
    if (kind.starts_with("VoyageEmbeddings")) return {};
    // The timeout check comes first, so a text holding both "429" and "timeout" gets the timeout
    // suggestion.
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
    // For example, the kind "Exception" gives "Exception: Details im Backend-Log: " followed by
    // the log file's path.
    return fmt::format("{}: Details im Backend-Log: {}", kind, log_file.string());
}

// An exact name match comes first. Failing that, everything from the last dash on is cut off, and
// the first panel member whose name equals that base or starts with it wins. For example,
// "alpha-2" matches "alpha" or "alpha-x". A name with no dash keeps itself as the base. "?" is
// returned when nothing matches, as with an empty panel.
std::string provider_for_member(const PanelMembers& panel, std::string_view member_name) {
    for (const auto& member : panel)
        if (member.name == member_name) return std::string(to_string(member.provider));
    const auto dash = member_name.rfind('-');
    // A leading dash as the only dash leaves an empty base, which every panel name starts with, so
    // the first member's provider is returned.
    const std::string_view base = dash == std::string_view::npos ? member_name : member_name.substr(0, dash);
    for (const auto& member : panel)
        if (member.name == base || std::string_view(member.name).starts_with(base))
            return std::string(to_string(member.provider));
    return "?";
}

// ---- Start

OrchestratorRunner::OrchestratorRunner(asio::any_io_executor executor, WebSocketBroker& broker, Persistence store,
                                       RunnerSettings settings)
    : broker_(broker), store_(std::move(store)), settings_(std::move(settings)), registry_(std::move(executor)) {
    // This is checked once at construction, so run_and_log never calls an empty launcher.
    if (!settings_.launcher) throw std::invalid_argument("OrchestratorRunner needs a run launcher");
}

OrchestratorRunner::~OrchestratorRunner() = default;

namespace {

// Holds a stream's place in the runner's set of starts under way, for the holder's lifetime.
class StartingMark {
public:
    // Inserts the key on construction and erases it on destruction. That happens however start
    // leaves, including by an exception thrown from one of its co_awaits.
    StartingMark(std::shared_ptr<std::set<std::string>> starting, std::string key)
        : starting_(std::move(starting)), key_(std::move(key)) {
        starting_->insert(key_);
    }
    ~StartingMark() { starting_->erase(key_); }
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;

private:
    // The mark shares ownership of the runner's set, so the set lives at least as long as the
    // mark.
    std::shared_ptr<std::set<std::string>> starting_;
    std::string key_;
};

}  // namespace

// Returns false and does nothing when the stream's run is registered or another start for it is
// still preparing. Otherwise it returns true once the run is spawned, and the run then goes on in
// the registry. The mark covers the suspensions below, during which is_running alone would not yet
// see this start.
awaitable<bool> OrchestratorRunner::start(RunRequest request) {
    // Session s1 with stream main gives the key "s1/main".
    std::string key = request.session_id + "/" + request.stream_id;
    if (is_running(request.session_id, request.stream_id) || starting_->contains(key)) {
        log().warning("Orchestrator already running for {}/{}", request.session_id, request.stream_id);
        co_return false;
    }
    // Held until start returns, which on the success path comes after the spawn below.
    const StartingMark mark(starting_, std::move(key));
    // A config carried by the request takes precedence and is moved out of it. Otherwise the
    // effective config is read from the settings' data directory.
    AppConfig config = request.config ? std::move(*request.config) : *get_effective_config(settings_.config_data_dir);
    PreparedPanel prepared = prepare_run_panel(request, config, settings_.hooks);
    if (!prepared.removed_labels.empty()) {
        log().warning("Filtered out panel members without keys: {}", join(prepared.removed_labels, ", "));
        // For example, with 5 members configured and 2 removed, the message reads "Running with
        // reduced panel: 3/5 members. …".
        publish_context(request.session_id,
                        json{{"kind", "panel_filtered"},
                             {"message", fmt::format("Running with reduced panel: {}/{} members. Skipped (no API "
                                                     "key): {}",
                                                     prepared.kept_names.size(), prepared.configured,
                                                     join(prepared.removed_labels, ", "))},
                             {"filtered_out", prepared.removed_labels},
                             {"active", prepared.kept_names}});
    }
    config.panel = std::move(prepared.panel);
    // Branches and follow-ups continue the debate they come from: only a root stream starts afresh
    // on an edited brief.
    if (is_root_stream(store_, request.session_id, request.stream_id)) co_await check_phase1_staleness(store_, request);
    co_await refresh_panel_snapshot(store_, request.session_id, config.panel);

    const RunOptions& o = request.options;
    // The run gets this value, not o.enable_tools, so asking for tools without the keys they need
    // runs with tools off. The log lines below only report the choice.
    const bool tools = tools_available(o, config);
    if (o.enable_tools) {
        log().info("Tools asked for {}/{} ({})", request.session_id, request.stream_id,
                   tools ? "the keys they need are stored" : "the tavily key, or the voyage key Voyage embeddings need, is missing");
    } else {
        log().info("Tools off for {}/{}", request.session_id, request.stream_id);
    }

    // The request's fields are moved because the request belongs to this coroutine's frame.
    // request.options is not moved, so o stays valid for .language.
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
    // run_and_log takes the run by value, so the spawned coroutine owns everything it uses.
    registry_.spawn(request.session_id, request.stream_id, run_and_log(std::move(run)));
    log().info("Started orchestrator for {}/{}", request.session_id, request.stream_id);
    co_return true;
}

// ---- The run

void OrchestratorRunner::publish_context(const std::string& session_id, json event) const {
    broker_.publish_context(session_id, std::move(event));
}

// Awaits the launcher and then reports. Cancellation publishes its event and is rethrown without a
// report. Any other failure is stored and reported, not rethrown. The reporting happens after the
// try block because C++ forbids co_await inside a handler.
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
            // The rethrow ends the coroutine with the cancellation, so the registry sees the run
            // end by it.
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (output) {
        co_await report_success(run, title, *output);
    } else {
        // A run the privacy gate stopped may have been stopped by its own topic: the notification
        // must not carry it.
        const std::string failure_title = is_privacy_leak(failure) ? std::string("Mandatsmodus run stopped") : title;
        co_await report_failure(run, failure_title, failure);
    }
}

// Runs three steps in order: mark the stream concluded, send the notification, cache the
// personality profile. Each step's failure is logged, and the next step still runs. The status is
// on disk before the notification goes out.
awaitable<void> OrchestratorRunner::report_success(const PreparedRun& run, const std::string& title,
                                                   const Phase5Output& output) {
    // The follow-up route looks for concluded streams; the run's end is the one moment that knows.
    auto mark = [this, &run](Persistence::WriteDone done) {
        store_.queue_update_stream(run.session_id, run.stream_id,
                                   json{{"status", "concluded"}, {"updated_at", now_timestamp()}}, std::move(done));
    };
    auto marking = await_store_write(std::move(mark));  // outside the try block (GCC 12)
    try {
        co_await std::move(marking);
    } catch (const std::exception& e) {
        log().warning("Failed to mark stream {}/{} concluded: {}", run.session_id, run.stream_id, e.what());
    }
    const RunnerHooks& hooks = settings_.hooks;
    if (hooks.notify_session_ended) {
        // A blank recommendation leaves the notice its exit reason. Named, not a temporary in the
        // co_await: GCC 12 mishandles conditional temporaries there.
        std::optional<std::string> preview;
        // A blank or whitespace-only recommendation leaves preview empty.
        if (!text::trim(output.recommendation).empty())
            preview = prefix(output.recommendation, NOTICE_RECOMMENDATION_CHARS);
        try {
            co_await hooks.notify_session_ended(run.session_id, title, std::string(to_string(output.exit_reason)),
                                                output.confidence, preview, std::nullopt);
        } catch (const std::exception& e) {
            log().warning("Failed to send Pushover success notification: {}", e.what());
        }
    }
    // The profile is written encrypted, and the write is awaited before the success is logged.
    if (hooks.analyse_personalities) {
        try {
            if (auto profile = co_await hooks.analyse_personalities(run.session_id, run.stream_id)) {
                auto queue_profile = [this, &run, &profile](Persistence::WriteDone done) {
                    store_.queue_write_json_encrypted(store_.personality_profile_path(run.session_id, run.stream_id),
                                                      *profile, std::move(done));
                };
                co_await await_store_write(std::move(queue_profile));
                log().info("Personality profile cached for {}/{}", run.session_id, run.stream_id);
            }
        } catch (const std::exception& e) {
            log().warning("Auto personality analysis failed for {}/{} — profile will be generated lazily on first GET "
                          "instead: {}",
                          run.session_id, run.stream_id, e.what());
        }
    }
}

// Sorts the failure into three cases: a clarification pause, a Phase 1 failure, and any other
// failure. Each case notifies, stores or publishes in its own way.
awaitable<void> OrchestratorRunner::report_failure(const PreparedRun& run, const std::string& title,
                                                   std::exception_ptr failure) {
    std::optional<Phase1Failed> phase1;
    std::optional<ClarificationPauseRequested> pause;
    // These defaults remain when the failure is not a std::exception, so it is reported as
    // "Exception: unknown error".
    std::string kind = "Exception";
    std::string text = "unknown error";
    try {
        std::rethrow_exception(failure);
    } catch (const Phase1Failed& e) {
        // Copied out of the handler, since the co_awaits below cannot sit inside it.
        phase1 = e;
    } catch (const ClarificationPauseRequested& e) {
        pause = e;
    } catch (const std::exception& e) {
        kind = kind_name(e);
        text = e.what();
    } catch (...) {
    }
    const RunnerHooks& hooks = settings_.hooks;

    // A pause publishes no error event. It stores the session's status and notifies, then returns.
    if (pause) {
        log().info("Clarification pause for {}/{} ({}): {} question(s)", run.session_id, run.stream_id,
                   pause->source(), pause->questions().size());
        try {
            // This write is direct, not queued. A failure here is logged, and the notification
            // still goes out.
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
                // The reason is "phase1_failed", and the notice quotes at most 200 characters of
                // the summary.
                co_await hooks.notify_session_ended(run.session_id, title, "phase1_failed", std::nullopt,
                                                    std::nullopt, prefix(phase1->what(), NOTICE_ERROR_CHARS));
            } catch (const std::exception& e) {
                log().warning("Failed to send Pushover failure notification: {}", e.what());
            }
        }
        log().error("Phase 1 failed for {}/{} with {} member failures", run.session_id, run.stream_id,
                    failures.size());
        json per_member = json::array();
        for (const auto& f : failures) {
            log().error("    {}: {}: {}", f.member_name, f.error_name, f.error_message);
            // The provider is looked up in the run's own panel, the one filtered before the run
            // was spawned.
            per_member.push_back(json{{"member", f.member_name},
                                      {"provider", provider_for_member(run.config.panel, f.member_name)},
                                      {"error_type", f.error_name},
                                      {"message", prefix(f.error_message, EVENT_TEXT_CHARS)},
                                      {"full_repr", prefix(full_repr(f), EVENT_TEXT_CHARS)}});
        }
        // The plural follows the count: 1 gives "1 member", 3 gives "3 members".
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

    // The notice carries "kind: text" with the text capped at 200 characters, and the event
    // message is capped at 2000. The suggestion is chosen from the full text.
    if (hooks.notify_session_ended) {
        try {
            co_await hooks.notify_session_ended(run.session_id, title, "error", std::nullopt, std::nullopt,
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

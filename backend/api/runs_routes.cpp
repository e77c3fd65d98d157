// The run routes. Live views read the files as they are (a session or stream that does not exist gives
// empty answers); the control routes go through the runner; branches and follow-ups are made with the
// branching helpers and started at once.
#include "backend/api/runs_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/api/privacy_hooks.hpp"
#include "backend/api/route_support.hpp"
#include "backend/audit/audit_log.hpp"
#include "backend/engine/async_util.hpp"
#include "backend/util/text.hpp"
#include "backend/server/router.hpp"
#include "backend/session/branching.hpp"
#include "backend/session/open_on.hpp"
#include "backend/util/json_fields.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

// Copied into every RunRequest by run_request: it is not read from the session record, so each
// start from these routes carries the same rules.
const std::string_view RUN_MODERATOR_RULES =
    "EMPIRICAL STANDARDS:\n"
    "  - Every factual claim must carry a citation or be marked [speculation].\n"
    "  - Distinguish speculation from evidence explicitly.\n"
    "  - Report confidence for every recommendation.\n"
    "  - Name assumptions before drawing conclusions.\n"
    "\n"
    "ANTI-PATTERNS:\n"
    "  - Do not minimise to triviality for the sake of consensus.\n"
    "  - Do not defer to another model's authority — critique the argument itself.";

// Maps each name in ALL_CHANNELS to its socket path; with session "s1" and a channel "x", the
// entry is "x": "/ws/s1/x". run, branch and followup return it so the client knows where to
// subscribe.
json ws_channels(std::string_view session_id) {
    json channels = json::object();
    for (std::string_view channel : ALL_CHANNELS)
        channels[std::string(channel)] = fmt::format("/ws/{}/{}", session_id, channel);
    return channels;
}

namespace {

const LogChannel& log() {
    static const LogChannel channel("api.runs");
    return channel;
}

// Sent with status 400 by refuse_if_locked.
constexpr std::string_view COMPLIANCE_LOCKED =
    "This session is compliance-locked: your preferences now require Mandatsmodus, but this session was created "
    "without it. Pseudonymization cannot be applied retroactively. Duplicate this session to start fresh in "
    "Mandatsmodus, or delete it.";

// Sent with status 409 by refuse_privacy_pending.
constexpr std::string_view PRIVACY_PENDING =
    "Mandatsmodus is being switched on: the session's documents are not yet re-pseudonymised, so nothing was "
    "started or sent. Save the session again once the pseudonymizer is available.";

// Only sessions in one of these statuses are switched to "paused" by mark_session_paused; any
// other status is left as it is.
constexpr std::array<std::string_view, 5> RUNNING_STATUSES = {"phase1", "phase2", "phase3", "phase4", "phase5"};
// Used only for the is_retry field of the run-start audit entry.
constexpr std::array<std::string_view, 3> RETRY_STATUSES = {"paused", "concluded", "phase1_blocked"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// ---- Tolerant readers of stored session fields (older records may lack them).


std::optional<std::string> stored_optional_text(const json& record, std::string_view key) {
    // A missing key or a non-string value (null, a number) gives nothing, so a run request gets no
    // constraints rather than empty text.
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string status_of(const json& record) {
    const std::string status = text_field(record, "status");
    return status.empty() ? "unknown" : status;
}

// The interrupt's target: "all", one member name, or a list of member names.
json read_target(const json& body) {
    // No target or null means "all"; a string passes as it is; an array passes only if every
    // element is a string, so an empty array passes and ["a", 3] answers 400.
    const auto it = body.find("target");
    if (it == body.end() || it->is_null()) return "all";
    if (it->is_string()) return *it;
    if (it->is_array() && std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); }))
        return *it;
    throw ApiError(400, "target must be a string or a list of strings");
}

std::string valid_kinds_text() {
    // With kinds a and b, this gives "['a', 'b']" for the error text of an unknown kind.
    std::string out = "[";
    for (std::size_t i = 0; i < std::size(INTERRUPT_KINDS); ++i)
        out += fmt::format("{}'{}'", i == 0 ? "" : ", ", INTERRUPT_KINDS[i]);
    return out + "]";
}

class RunsApi {
public:
    // audit_ is built from ctx_.store, which works because ctx_ is declared, and so initialised,
    // before audit_.
    explicit RunsApi(RunsRoutesContext context) : ctx_(std::move(context)), audit_(ctx_.store) {}

    awaitable<HttpResponse> phase1(HttpRequest& request);
    awaitable<HttpResponse> streams(HttpRequest& request);
    awaitable<HttpResponse> rounds(HttpRequest& request);
    awaitable<HttpResponse> consensus(HttpRequest& request);
    awaitable<HttpResponse> shorttails(HttpRequest& request);
    awaitable<HttpResponse> result(HttpRequest& request);
    awaitable<HttpResponse> lock(HttpRequest& request);
    awaitable<HttpResponse> run(HttpRequest& request);
    awaitable<HttpResponse> run_status(HttpRequest& request);
    awaitable<HttpResponse> stop(HttpRequest& request);
    awaitable<HttpResponse> interrupt(HttpRequest& request);
    awaitable<HttpResponse> interrupts(HttpRequest& request);
    awaitable<HttpResponse> stream_tree(HttpRequest& request);
    awaitable<HttpResponse> branch(HttpRequest& request);
    awaitable<HttpResponse> followup(HttpRequest& request);

private:
    OrchestratorRunner& runner() const {
        // A context without a runner getter, or one that yields null, answers 500; run and
        // followup ask for the runner before any other check.
        OrchestratorRunner* runner = ctx_.runner ? ctx_.runner() : nullptr;
        if (runner == nullptr) throw ApiError(500, "Orchestrator runner not configured");
        return *runner;
    }

    // The stored record; 404 when it is missing or cannot be read.
    json load_or_404(std::string_view session_id) const { return load_session_or_404(ctx_.store, session_id); }

    void require_session(std::string_view session_id) const {
        if (!ctx_.store.session_exists(session_id)) throw session_not_found(session_id);
    }

    // A session made without Mandatsmodus while the preferences now require it.
    bool compliance_locked(const json& record) const {
        // A session stored with Mandatsmodus is never locked; any other is locked exactly when the
        // effective configuration requires Mandatsmodus. A configuration that cannot load answers
        // 500.
        if (stored_flag(record, "mandatsmodus")) return false;
        try {
            return get_effective_config(ctx_.config_data_dir)->compliance.mandatsmodus_required;
        } catch (const std::exception& e) {
            throw ApiError(500, fmt::format("The configuration cannot be loaded: {}", e.what()));
        }
    }

    void refuse_if_locked(const json& record) const {
        if (compliance_locked(record)) throw ApiError(400, std::string(COMPLIANCE_LOCKED));
    }

    // While switching Mandatsmodus on has not re-pseudonymised every document, some stored text may
    // still be clear text: nothing starts.
    void refuse_privacy_pending(const json& record) const {
        // Both flags must be set; privacy_pending alone does not block a start.
        if (stored_flag(record, "mandatsmodus") && stored_flag(record, "privacy_pending"))
            throw ApiError(409, std::string(PRIVACY_PENDING));
    }

    // User text for a Mandatsmodus session: pseudonymised against the session's table (stored grown).
    awaitable<std::string> private_text(const json& record, std::string_view session_id, std::string text) const {
        // Text of a session without Mandatsmodus, or blank text, comes back unchanged; otherwise a
        // missing pseudonymiser hook answers 503, so nothing unpseudonymised is recorded.
        if (!stored_flag(record, "mandatsmodus") || text::trim(text).empty()) co_return text;
        if (!ctx_.hooks.pseudonymise_interrupt)
            throw ApiError(503, "Pseudonymizer unavailable: this text cannot be pseudonymised, so it was not "
                                "recorded.");
        co_return co_await ctx_.hooks.pseudonymise_interrupt(ctx_.store, std::string(session_id), std::move(text));
    }

    // The session's root stream: the stream without a parent. A session without streams (or without a
    // readable one) gets the name new sessions' first stream is given.
    std::string root_stream(std::string_view session_id) const {
        try {
            // Takes the first stream in stream_tree order whose parent is empty. A read failure is
            // only logged and falls through to the configured default name, and to the
            // StreamsConfig default when the configuration cannot load either.
            for (const json& stream : branching::stream_tree(ctx_.store, session_id))
                if (text_field(stream, "parent_stream_id").empty()) return text_field(stream, "id");
        } catch (const std::exception& e) {
            log().warning("Cannot read the streams of {}: {}", session_id, e.what());
        }
        try {
            return get_effective_config(ctx_.config_data_dir)->streams.default_stream_name;
        } catch (const std::exception&) {
            return StreamsConfig{}.default_stream_name;
        }
    }

    std::string document_text(std::string_view session_id) const {
        // Without the hook, runs get no document text.
        return ctx_.hooks.document_text ? ctx_.hooks.document_text(ctx_.store, session_id) : std::string();
    }

    // What the runner needs to start `stream_id` of the session whose record is `record`.
    RunRequest run_request(const json& record, std::string_view session_id, std::string_view stream_id) const {
        // Every option comes from the stored record. config stays empty, so the runner uses its
        // own effective configuration. The language stays unset when no run_language hook is
        // given.
        RunOptions options;
        options.copies_per_provider = stored_copies(record);
        options.role_preset_ids = stored_text_list(record, "role_preset_ids");
        options.custom_roles = stored_text_list(record, "custom_roles");
        options.directive_texts = stored_text_list(record, "directive_texts");
        options.custom_models = stored_object_list(record, "custom_models");
        options.fast_mode = stored_flag(record, "fast_mode");
        options.deep_reasoning = stored_flag(record, "deep_reasoning");
        options.diversify_roles = stored_flag(record, "diversify_roles");
        options.enable_tools = stored_flag(record, "enable_tools");
        if (ctx_.hooks.run_language) options.language = ctx_.hooks.run_language(stored_text_list(record, "directive_preset_ids"));
        return RunRequest{.session_id = std::string(session_id),
                          .stream_id = std::string(stream_id),
                          .topic = text_field(record, "topic"),
                          .goal = text_field(record, "goal"),
                          .constraints = stored_optional_text(record, "constraints"),
                          .document_text = document_text(session_id),
                          .moderator_rules = std::string(RUN_MODERATOR_RULES),
                          .config = std::nullopt,
                          .options = std::move(options)};
    }

    // Starts the stream; a refused start answers 400 with the refusal's text. The keys are read off
    // the loop first: the start and the run look them up without waiting.
    awaitable<bool> start(OrchestratorRunner& runner, RunRequest request) const {
        // Awaited before the start so the keys are cached by the time the runner reads them.
        co_await warm_key_cache();
        auto starting = runner.start(std::move(request));  // outside the try block (GCC 12)
        try {
            co_return co_await std::move(starting);
        } catch (const RunStartError& e) {
            throw ApiError(400, e.what());
        } catch (const ConfigError& e) {
            throw ApiError(500, fmt::format("The configuration cannot be loaded: {}", e.what()));
        }
    }

    // Creates the branch; a refused branch answers 400 with the refusal's text.
    json create_branch(std::string_view session_id, const branching::BranchRequest& request) const {
        try {
            return branching::create_branch(ctx_.store, session_id, request);
        } catch (const branching::BranchError& e) {
            throw ApiError(400, e.what());
        } catch (const AlreadyExists& e) {
            // The message names the requested stream name, or an empty name when none was given.
            throw ApiError(400, fmt::format("Stream '{}' already exists in session {}", request.name.value_or(""),
                                            session_id));
        }
    }

    // The parent a follow-up continues: the named one, else the latest concluded stream, else the root.
    std::string followup_parent(std::string_view session_id, const std::optional<std::string>& requested) const {
        // A non-empty requested parent is returned as it is, without checking that it exists.
        if (requested && !requested->empty()) return *requested;
        std::string best;
        std::string best_updated;
        for (const json& record : branching::stream_tree(ctx_.store, session_id)) {
            if (text_field(record, "status") != "concluded") continue;
            const std::string updated = text_field(record, "updated_at");
            // updated_at values are compared as plain strings; the strict ">" keeps the first
            // stream found when two are equal.
            if (best.empty() || updated > best_updated) {
                best = text_field(record, "id");
                best_updated = updated;
            }
        }
        // With no concluded stream, the follow-up continues the root stream.
        return best.empty() ? root_stream(session_id) : best;
    }

    RunsRoutesContext ctx_;
    AuditLog audit_;
};

// ---- Live views

awaitable<HttpResponse> RunsApi::phase1(HttpRequest& request) {
    json positions = json::array();
    for (const Message& m : ctx_.store.list_phase1_positions(request.path_param("session_id")))
        positions.push_back(m.as_dict());
    co_return json_response(positions);
}

awaitable<HttpResponse> RunsApi::streams(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    json records = json::array();
    // The ids are listed first and each record read afterwards, so a stream removed in between is
    // skipped rather than failing the whole answer.
    for (const std::string& stream_id : ctx_.store.list_stream_ids(session_id)) {
        try {
            records.push_back(ctx_.store.load_stream(session_id, stream_id));
        } catch (const StreamNotFound&) {
            // Removed between the listing and the read.
        }
    }
    co_return json_response(records);
}

awaitable<HttpResponse> RunsApi::rounds(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    const std::string stream_id = request.path_param("stream_id");
    json numbers = json::array();
    json messages = json::object();
    std::vector<int> rounds = ctx_.store.list_rounds(session_id, stream_id);
    // Sorted here so that "rounds" is ascending; each message list is keyed by its round number as
    // text (round 3 gives "3"), since JSON object keys are strings.
    std::sort(rounds.begin(), rounds.end());
    for (int round : rounds) {
        numbers.push_back(round);
        json list = json::array();
        for (const Message& m : ctx_.store.list_round_messages(session_id, stream_id, round))
            list.push_back(m.as_dict());
        messages[std::to_string(round)] = std::move(list);
    }
    co_return json_response(json{{"rounds", numbers}, {"messages", messages}});
}

awaitable<HttpResponse> RunsApi::consensus(HttpRequest& request) {
    co_return json_response(ctx_.store.read_jsonl(request.path_param("session_id"), request.path_param("stream_id"),
                                                  CONSENSUS_SNAPSHOTS_FILE));
}

awaitable<HttpResponse> RunsApi::shorttails(HttpRequest& request) {
    co_return json_response(ctx_.store.read_jsonl(request.path_param("session_id"), request.path_param("stream_id"),
                                                  SHORT_TAILS_FILE));
}

awaitable<HttpResponse> RunsApi::result(HttpRequest& request) {
    const auto stored = ctx_.store.load_result(request.path_param("session_id"), request.path_param("stream_id"));
    // A stream that has not produced a result yet answers 404.
    if (!stored) throw ApiError(404, "Result not available yet");
    co_return json_response(*stored);
}

awaitable<HttpResponse> RunsApi::lock(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    require_session(session_id);
    const auto folder = ctx_.store.session_dir(session_id);
    // The check runs before this request takes the hint, so the answer reflects the state before
    // this call; a failure to take the hint is only logged and the check is still returned.
    const LockCheckResult check = check_hint(folder);
    try {
        acquire_hint(folder);
    } catch (const std::exception& e) {
        log().warning("Failed to acquire advisory lock for {}: {}", session_id, e.what());
    }
    co_return json_response(json{{"can_open", check.can_open},
                                 {"warning", check.warning ? json(*check.warning) : json(nullptr)}});
}

awaitable<HttpResponse> RunsApi::interrupts(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    // value_or evaluates its argument first, so root_stream is read even when the query names a
    // stream.
    const std::string stream_id = request.query_param("stream_id").value_or(root_stream(session_id));
    co_return json_response(ctx_.store.read_jsonl(session_id, stream_id, INTERRUPTS_FILE));
}

awaitable<HttpResponse> RunsApi::stream_tree(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    require_session(session_id);
    co_return json_response(json(branching::stream_tree(ctx_.store, session_id)));
}

// ---- Run control

awaitable<HttpResponse> RunsApi::run(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    // The runner is looked up before the session is loaded, so a missing runner answers 500 before
    // the 404 and lock checks.
    OrchestratorRunner& r = runner();
    const json record = load_or_404(session_id);
    // The compliance lock (400) is checked before a pending privacy switch (409), so a session
    // hitting both gets the lock message.
    refuse_if_locked(record);
    refuse_privacy_pending(record);

    const std::string stream_id = root_stream(session_id);
    const std::string status = text_field(record, "status");
    json versions = json::array();
    // Only object entries of panel_snapshot are audited; a member missing name, provider or model
    // gets null for that field.
    if (const auto it = record.find("panel_snapshot"); it != record.end() && it->is_array())
        for (const json& member : *it)
            if (member.is_object())
                versions.push_back(json{{"name", member.value("name", json())},
                                        {"provider", member.value("provider", json())},
                                        {"model", member.value("model", json())}});
    // status_at_click is null when the record has no status, and is_retry is true for paused,
    // concluded or phase1_blocked sessions.
    AuditFields fields = request_audit_fields(request, json{{"stream_id", stream_id},
                                                           {"status_at_click", status.empty() ? json() : json(status)},
                                                           {"is_retry", one_of(RETRY_STATUSES, status)},
                                                           {"mandatsmodus", stored_flag(record, "mandatsmodus")},
                                                           {"panel_model_versions", versions},
                                                           {"enable_tools", stored_flag(record, "enable_tools")},
                                                           {"fast_mode", stored_flag(record, "fast_mode")},
                                                           {"deep_reasoning", stored_flag(record, "deep_reasoning")}});
    // Written by the store's writer; the start waits for it, so the trail shows the click first.
    auto queue_audit = [this, &session_id, &fields](Persistence::WriteDone done) {
        // session_id and fields are captured by reference; they stay valid because the write is
        // awaited just below, before this frame goes on.
        audit_.queue_append(session_id, std::string(audit_event::RUN_STARTED), std::move(fields), std::move(done));
    };
    co_await await_store_write(std::move(queue_audit));

    // started passes on the runner's own answer; the response reports it either way.
    const bool started = co_await start(r, run_request(record, session_id, stream_id));
    co_return json_response(json{{"started", started},
                                 {"session_id", session_id},
                                 {"stream_id", stream_id},
                                 {"ws_channels", ws_channels(session_id)}});
}

awaitable<HttpResponse> RunsApi::run_status(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    // running comes from the runner even for a session that does not exist; session_status is then
    // "not_found".
    const std::optional<std::string> running = runner().any_stream_running(session_id);
    std::string session_status = "not_found";
    try {
        session_status = status_of(ctx_.store.load_session(session_id));
    } catch (const RecordNotFound&) {
    }
    co_return json_response(json{{"running", running.has_value()},
                                 {"running_stream_id", running ? json(*running) : json(nullptr)},
                                 {"session_status", session_status}});
}

awaitable<HttpResponse> RunsApi::stop(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    const json body = read_json_object(request);
    // Without a stream_id in the body, the session's root stream is stopped.
    const std::string stream_id = body_text(body, "stream_id").value_or(root_stream(session_id));
    OrchestratorRunner& r = runner();
    // The session is marked afterwards, whether or not anything was cancelled, so a stop also
    // pauses a session left in a phase status with nothing running.
    const bool cancelled = co_await r.cancel(session_id, stream_id);
    // "paused" describes the whole session: while another of its streams still runs, that run owns
    // the status.
    if (!r.any_stream_running(session_id)) mark_session_paused(ctx_.store, session_id);
    co_return json_response(json{{"cancelled", cancelled}});
}

awaitable<HttpResponse> RunsApi::interrupt(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    const json body = read_json_object(request);
    const json record = load_or_404(session_id);

    // The target is validated before the kind, so a request with both wrong answers with the
    // target error.
    const json target = read_target(body);
    // A missing kind means "instruction"; any value not in INTERRUPT_KINDS answers 400 with the
    // valid list.
    const std::string kind = body_text(body, "kind").value_or("instruction");
    if (std::find(std::begin(INTERRUPT_KINDS), std::end(INTERRUPT_KINDS), kind) == std::end(INTERRUPT_KINDS))
        throw ApiError(400, fmt::format("Unknown kind '{}'. Valid: {}", kind, valid_kinds_text()));
    std::string content = body_text(body, "content").value_or("");
    const auto reference = body_text(body, "reference_message_id");
    const auto reason = body_text(body, "reason");
    const std::string stream_id = body_text(body, "stream_id").value_or(root_stream(session_id));

    // Empty content is stored as it is, since there is nothing to pseudonymise.
    if (stored_flag(record, "mandatsmodus") && !content.empty()) {
        // The clear text must never reach the files. A client's word that it already pseudonymised
        // the text is checked, not trusted.
        if (body_flag(body, "privacy_pre_sanitized"))
            content = checked_client_texts(stored_mapping_or_500(ctx_.store, session_id), {{"content", content}}).front();
        else
            content = co_await private_text(record, session_id, std::move(content));
    }

    // The same timestamp is stored in the entry and returned to the client, so both show the same
    // value.
    const std::string timestamp = now_timestamp();
    const json entry{{"source", "user"},
                     {"target", target},
                     {"kind", kind},
                     {"content", content},
                     {"reference_message_id", reference ? json(*reference) : json(nullptr)},
                     {"reason", reason ? json(*reason) : json(nullptr)},
                     {"timestamp", timestamp}};
    try {
        // A stream that does not exist answers 404 naming it; no interrupt is written.
        ctx_.store.append_interrupt(session_id, stream_id, entry);
    } catch (const RecordNotFound&) {
        throw ApiError(404, fmt::format("Stream {} not found", stream_id));
    }
    co_return json_response(json{{"accepted", true}, {"timestamp", timestamp}, {"interrupt", entry}});
}

// ---- Branches and follow-ups

awaitable<HttpResponse> RunsApi::branch(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    const json body = read_json_object(request);
    require_session(session_id);
    const auto parent = body_text(body, "parent_stream_id");
    // A missing or empty parent_stream_id answers 400.
    if (!parent || parent->empty()) throw ApiError(400, "Missing parent_stream_id");
    // start_now defaults to true when the body leaves it out.
    const bool start_now = body_flag(body, "start_now", true);
    OrchestratorRunner* r = nullptr;
    const json record = load_or_404(session_id);
    // The lock and privacy checks only guard a start: a branch created without starting is allowed
    // on a locked or pending session.
    if (start_now) {
        r = &runner();
        refuse_if_locked(record);
        refuse_privacy_pending(record);
    }
    std::optional<std::string> instruction = body_text(body, "branch_instruction");
    // The instruction is pseudonymised before the branch is created, so the branch never stores
    // the clear text.
    if (instruction) instruction = co_await private_text(record, session_id, std::move(*instruction));

    const json stream = create_branch(session_id, {.parent_stream_id = *parent,
                                                   .branch_point_message_id = body_text(body, "branch_point_message_id"),
                                                   .branch_point_timestamp = body_text(body, "branch_point_timestamp"),
                                                   .name = body_text(body, "name"),
                                                   .branch_reason = body_text(body, "branch_reason"),
                                                   .branch_instruction = std::move(instruction)});
    bool started = false;
    // The record is loaded again instead of reusing the earlier one, so the run request reads the
    // session as it is after the branch was created.
    if (start_now) started = co_await start(*r, run_request(load_or_404(session_id), session_id, text_field(stream, "id")));
    co_return json_response(json{{"stream", stream}, {"started", started}, {"ws_channels", ws_channels(session_id)}});
}

awaitable<HttpResponse> RunsApi::followup(HttpRequest& request) {
    const std::string session_id = request.path_param("session_id");
    const json body = read_json_object(request);
    OrchestratorRunner& r = runner();
    const json record = load_or_404(session_id);
    // The note is trimmed first; a blank note answers 400 before the status check.
    const std::string note(text::trim(body_text(body, "note").value_or("")));
    if (note.empty()) throw ApiError(400, "Missing 'note' — a follow-up needs a prompt");
    // Any status other than "concluded" is refused, including "unknown" for a record without one.
    if (const std::string status = status_of(record); status != "concluded")
        throw ApiError(400, fmt::format("Follow-up is only available on concluded sessions (current status: '{}').",
                                        status));
    refuse_if_locked(record);
    refuse_privacy_pending(record);
    // The trimmed note becomes the branch instruction, pseudonymised for Mandatsmodus sessions.
    const std::string instruction = co_await private_text(record, session_id, note);

    const std::string parent = followup_parent(session_id, body_text(body, "parent_stream_id"));
    const json stream = create_branch(session_id, {.parent_stream_id = parent,
                                                   .branch_reason = "followup",
                                                   .branch_instruction = instruction});
    // Unlike branch, this uses the record loaded before the branch was created.
    const bool started = co_await start(r, run_request(record, session_id, text_field(stream, "id")));
    co_return json_response(json{{"stream", stream},
                                 {"parent_stream_id", parent},
                                 {"started", started},
                                 {"ws_channels", ws_channels(session_id)}});
}

using Method = awaitable<HttpResponse> (RunsApi::*)(HttpRequest&);

HttpHandler handler(const std::shared_ptr<RunsApi>& api, Method method) {
    // Each handler holds the shared RunsApi, so the object lives as long as any registered route.
    return [api, method](HttpRequest& request) { return ((*api).*method)(request); };
}

}  // namespace

// A missing session, or one removed between the check and the read, is left alone; only a status
// in RUNNING_STATUSES becomes "paused".
void mark_session_paused(const Persistence& store, std::string_view session_id) {
    if (!store.session_exists(session_id)) return;
    try {
        if (one_of(RUNNING_STATUSES, text_field(store.load_session(session_id), "status")))
            store.update_session(session_id, json{{"status", "paused"}});
    } catch (const RecordNotFound&) {
    }
}

void pause_running_sessions(const OrchestratorRunner& runner, const Persistence& store) {
    for (const auto& task : runner.list_running()) {
        // A task entry without session_id gives an empty id, which mark_session_paused leaves
        // alone if no such session exists.
        const std::string session_id = task.value("session_id", "");
        try {
            // A failure is logged per session, so one unreadable session does not stop the others
            // from being marked.
            mark_session_paused(store, session_id);
        } catch (const std::exception& e) {
            log().warning("Could not mark session {} paused at shutdown: {}", session_id, e.what());
        }
    }
}

bool runner_is_running(const OrchestratorRunner& runner, std::string_view session_id, std::string_view stream_id) {
    return runner.is_running(session_id, stream_id);
}

void register_runs_routes(Router& router, RunsRoutesContext context) {
    // One RunsApi serves every route, so they share one context and one audit log.
    const auto api = std::make_shared<RunsApi>(std::move(context));
    router.get("/sessions/{session_id}/phase1", handler(api, &RunsApi::phase1));
    router.get("/sessions/{session_id}/streams", handler(api, &RunsApi::streams));
    router.get("/sessions/{session_id}/streams/{stream_id}/rounds", handler(api, &RunsApi::rounds));
    router.get("/sessions/{session_id}/streams/{stream_id}/consensus", handler(api, &RunsApi::consensus));
    router.get("/sessions/{session_id}/streams/{stream_id}/shorttails", handler(api, &RunsApi::shorttails));
    router.get("/sessions/{session_id}/streams/{stream_id}/result", handler(api, &RunsApi::result));
    router.get("/sessions/{session_id}/lock", handler(api, &RunsApi::lock));
    router.post("/sessions/{session_id}/run", handler(api, &RunsApi::run));
    router.get("/sessions/{session_id}/run/status", handler(api, &RunsApi::run_status));
    router.post("/sessions/{session_id}/stop", handler(api, &RunsApi::stop));
    router.post("/sessions/{session_id}/interrupt", handler(api, &RunsApi::interrupt));
    router.get("/sessions/{session_id}/interrupts", handler(api, &RunsApi::interrupts));
    router.get("/sessions/{session_id}/stream-tree", handler(api, &RunsApi::stream_tree));
    router.post("/sessions/{session_id}/branch", handler(api, &RunsApi::branch));
    router.post("/sessions/{session_id}/followup", handler(api, &RunsApi::followup));
}

}  // namespace qv

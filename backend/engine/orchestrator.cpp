// The frame of a run: start and resume, Phases 1, 1.5, 2 and 5, status updates, publishing and
// summarising, usage tracking and the hallucination audit. The critique rounds are in dialogue.cpp.
#include "backend/engine/orchestrator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "backend/engine/async_util.hpp"
#include "backend/engine/clarification.hpp"
#include "backend/engine/errors.hpp"
#include "backend/util/json_fields.hpp"
#include "backend/util/text.hpp"
#include "backend/quality/claim_audit.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/session/branching.hpp"
#include "backend/storage/errors.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"

namespace qv {
namespace {

const LogChannel& log() {
    static const LogChannel channel("orchestrator");
    return channel;
}

constexpr std::size_t BRANCH_PREVIEW_CHARS = 200;

// A stored consensus snapshot's composite score (0 when the line holds none).
double snapshot_composite(const json& line) {
    if (!line.is_object()) return 0.0;
    const auto score = line.find("score");
    if (score == line.end() || !score->is_object()) return 0.0;
    const auto composite = score->find("composite");
    return composite != score->end() && composite->is_number() ? composite->get<double>() : 0.0;
}

json round_json(std::optional<int> round) { return round ? json(*round) : json(nullptr); }

// Phase 1 claims as stored carry no status or confidence: audited with the defaults.
std::vector<ClaimDraft> drafts_from_claims(const std::vector<Claim>& claims) {
    std::vector<ClaimDraft> drafts;
    for (const auto& claim : claims) {
        ClaimDraft draft;
        draft.text = claim.text;
        for (const auto& source : claim.evidence) draft.evidence.push_back(Evidence{source, std::nullopt});
        draft.speculation = claim.speculation;
        drafts.push_back(std::move(draft));
    }
    return drafts;
}

std::vector<std::string> claim_texts(const Message& message) {
    std::vector<std::string> texts;
    for (const auto& claim : message.claims) texts.push_back(claim.text);
    return texts;
}

// "what_if" -> "What If".
std::string label_for_reason(const std::string& reason) {
    if (reason == "followup") return "Follow-up";
    std::string label;
    bool word_start = true;
    for (char c : reason) {
        if (c == '_') c = ' ';
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ') {
            word_start = true;
            label += c;
            continue;
        }
        label += static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
        word_start = false;
    }
    return label;
}

std::string branch_preview(std::string_view instruction) {
    std::string flat(instruction);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    if (text::utf8_length(flat) <= BRANCH_PREVIEW_CHARS) return flat;
    return std::string(text::trim_right(text::utf8_prefix(flat, BRANCH_PREVIEW_CHARS))) + "…";
}

std::vector<std::string> question_texts(const std::vector<ClarificationPauseRequested::Question>& questions) {
    std::vector<std::string> texts;
    for (const auto& q : questions) texts.push_back(q.question);
    std::sort(texts.begin(), texts.end());
    return texts;
}

json questions_json(const std::vector<ClarificationPauseRequested::Question>& questions) {
    json out = json::array();
    for (const auto& q : questions) out.push_back(json{{"question", q.question}, {"asked_by", q.asked_by}});
    return out;
}

bool is_system_record(const json& record, std::string_view kind) {
    return text_field(record, "source") == "system" && text_field(record, "kind") == kind;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::string interrupt_fingerprint(const json& record) {
    auto part = [&](const char* key) -> std::string {
        if (!record.is_object()) return {};
        auto it = record.find(key);
        if (it == record.end() || it->is_null()) return {};
        return it->is_string() ? it->get<std::string>() : dump_compact(*it);
    };
    return part("source") + "|" + part("kind") + "|" + part("content") + "|" + part("target") + "|" +
           part("timestamp");
}

const PanelMemberConfig& designated_synthesiser(const std::vector<PanelMemberConfig>& panel) {
    if (panel.empty()) throw EngineError("Cannot choose a synthesiser for an empty panel");
    for (const auto& seat : panel) {
        const std::string model = text::lower(seat.model);
        if (seat.provider == Provider::anthropic && model.find("opus") != std::string::npos) return seat;
    }
    return panel.front();
}

std::string delivery_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:06d}+00:00", buffer, micros);
}

// ---------------------------------------------------------------------------------------------------

StreamOrchestrator::StreamOrchestrator(OrchestratorArgs args)
    : session_id_(std::move(args.session_id)),
      stream_id_(std::move(args.stream_id)),
      config_(std::move(args.config)),
      store_(std::move(args.persistence)),
      model_client_(std::move(args.model_client)),
      scorer_(std::move(args.scorer)),
      phase1_input_(std::move(args.phase1_input)),
      broker_(args.broker),
      summariser_(std::move(args.summariser)),
      tool_registry_(args.tool_registry),
      language_(std::move(args.language)),
      notifier_(std::move(args.notifier)),
      phase1_options_(args.phase1_options),
      panel_(config_.panel) {
    if (!model_client_) throw EngineError("StreamOrchestrator needs a model client");
    if (!scorer_) throw EngineError("StreamOrchestrator needs a consensus scorer");
    if (!phase1_input_) throw EngineError("StreamOrchestrator needs the Phase 1 input");
    current_mode_ = std::string(to_string(config_.phase3.default_mode));
    mode_history_ = {current_mode_};
    // Keys come from the secret store unless the caller binds another lookup.
    std::function<std::optional<std::string>(std::string_view)> keys =
        args.key_lookup ? args.key_lookup : std::function<std::optional<std::string>(std::string_view)>(get_key);
    if (summariser_) {
        context::DigestCall digest = args.digest_call;
        if (!digest) {
            // Without a digest model compression still works, from the extractive fallback.
            digest = [](context::DigestRequest) -> awaitable<std::vector<std::string>> {
                throw context::CompressionError("no digest call configured");
                co_return std::vector<std::string>{};
            };
        }
        compressor_ = std::make_unique<context::DialogueCompressor>(config_.summariser, std::move(digest), keys);
    }
    if (config_.moderator.enabled) {
        moderator_ = std::make_unique<Moderator>(config_.moderator, language_, std::move(args.moderator_call), keys);
    }
}

StreamOrchestrator::~StreamOrchestrator() = default;

awaitable<Phase5Output> StreamOrchestrator::run() {
    std::optional<json> stream_record;
    try {
        stream_record = store_.load_stream(session_id_, stream_id_);
    } catch (const StreamNotFound&) {
    }
    const bool is_branch = stream_record && !text_field(*stream_record, "parent_stream_id").empty();

    if (is_branch) {
        resume_from_parent_branch(*stream_record);
        restore_progress();
    } else {
        rehydrate_from_disk();
        restore_progress();
        co_await set_status("phase1");
        co_await run_phase1();
        if (score_history_.empty()) {
            co_await set_status("phase2");
            co_await phase2_disclosure();
        }
        if (round_messages_.empty() && config_.moderator.clarification_pause_enabled) phase1_5_clarification_check();
    }
    co_await summarise_missing_tails();

    co_await set_status("phase3");
    ExitDecision decision;
    if (auto stored = stored_exit_decision()) {
        log().info("Resuming {}/{} after a finished debate (exit '{}'); going on to the synthesis", session_id_,
                   stream_id_, stored->reason);
        decision = std::move(*stored);
    } else {
        decision = co_await run_phase3();
    }
    co_await set_status("phase4");
    co_await set_status("phase5");
    Phase5Output output = co_await phase5_synthesis(decision);
    co_await set_status("concluded");
    co_return output;
}

// ---- state ----------------------------------------------------------------------------------------

void StreamOrchestrator::remember_latest(const Message& message, bool add_claims) {
    auto latest = std::find_if(latest_message_per_model_.begin(), latest_message_per_model_.end(),
                               [&](const auto& e) { return e.first == message.model_name; });
    if (latest == latest_message_per_model_.end()) {
        latest_message_per_model_.emplace_back(message.model_name, message);
    } else {
        latest->second = message;
    }
    auto claims = std::find_if(running_claims_per_model_.begin(), running_claims_per_model_.end(),
                               [&](const auto& e) { return e.first == message.model_name; });
    if (claims == running_claims_per_model_.end()) {
        running_claims_per_model_.emplace_back(message.model_name, claim_texts(message));
    } else if (add_claims) {
        for (auto& t : claim_texts(message)) claims->second.push_back(std::move(t));
    } else {
        claims->second = claim_texts(message);
    }
}

const Message* StreamOrchestrator::latest_message(std::string_view name) const {
    for (const auto& [seat, message] : latest_message_per_model_)
        if (seat == name) return &message;
    return nullptr;
}

std::vector<SeatPosition> StreamOrchestrator::current_positions() const {
    std::vector<SeatPosition> positions;
    for (const auto& [seat, message] : latest_message_per_model_) {
        SeatPosition p{seat, message.content_full, {}};
        for (const auto& [name, claims] : running_claims_per_model_)
            if (name == seat) p.claims = claims;
        positions.push_back(std::move(p));
    }
    return positions;
}

awaitable<ScoreSnapshot> StreamOrchestrator::score_now() { co_return co_await score_positions(*scorer_, current_positions()); }

int StreamOrchestrator::next_round_number() const {
    int highest = 0;
    for (const auto& m : round_messages_)
        if (m.round) highest = std::max(highest, *m.round);
    return highest + 1;
}

// ---- start and resume -----------------------------------------------------------------------------

void StreamOrchestrator::rehydrate_from_disk() {
    sealed_phase1_ = store_.list_phase1_positions(session_id_);
    order_by_panel(sealed_phase1_, panel_);
    for (const auto& position : sealed_phase1_) remember_latest(position, false);
    std::vector<int> rounds = store_.list_rounds(session_id_, stream_id_);
    std::sort(rounds.begin(), rounds.end());
    for (int round : rounds) {
        for (auto& message : store_.list_round_messages(session_id_, stream_id_, round)) {
            if (message.model_name == context::DIGEST_MODEL_NAME) continue;
            remember_latest(message, true);
            phase3_seats_.insert(message.model_name);
            round_messages_.push_back(std::move(message));
        }
    }
    for (const auto& line : store_.read_jsonl(session_id_, stream_id_, CONSENSUS_SNAPSHOTS_FILE)) {
        score_history_.push_back(snapshot_composite(line));
        note_measurement(snapshot_unmeasured_reason(line), std::nullopt);
    }
    if (!round_messages_.empty() || !score_history_.empty())
        log().info("Rehydrated {}/{}: {} positions, {} Phase 3 messages, {} snapshots", session_id_, stream_id_,
                   sealed_phase1_.size(), round_messages_.size(), score_history_.size());
}

void StreamOrchestrator::resume_from_parent_branch(const json& stream_record) {
    sealed_phase1_ = store_.list_phase1_positions(session_id_);
    order_by_panel(sealed_phase1_, panel_);
    for (auto& message : branching::load_inherited_messages(store_, session_id_, stream_id_)) {
        if (message.phase != 3 || message.model_name == context::DIGEST_MODEL_NAME) continue;
        round_messages_.push_back(std::move(message));
    }
    for (const auto& position : sealed_phase1_) remember_latest(position, false);
    for (const auto& message : round_messages_) {
        remember_latest(message, true);
        phase3_seats_.insert(message.model_name);
    }
    // The parent's scores of the rounds that ended before the branch point, then this stream's own
    // (a resumed branch keeps its own rounds' scores).
    for (const auto& line : branching::load_inherited_snapshots(store_, session_id_, stream_id_)) {
        score_history_.push_back(snapshot_composite(line));
        note_measurement(snapshot_unmeasured_reason(line), std::nullopt);
    }

    const std::string instruction(text::trim(text_field(stream_record, "branch_instruction")));
    if (instruction.empty()) return;
    std::string reason = text_field(stream_record, "branch_reason");
    if (reason.empty()) reason = "branch";
    const std::string label = label_for_reason(reason);
    const std::string preview = branch_preview(instruction);
    const int start_round = next_round_number();

    const auto log_records = store_.read_jsonl(session_id_, stream_id_, INTERRUPTS_FILE);
    const bool already_logged = std::any_of(log_records.begin(), log_records.end(), [](const json& r) {
        return text_field(r, "applied_at") == "branch_start";
    });
    if (!already_logged) {
        store_.append_interrupt(session_id_, stream_id_,
                                json{{"source", "moderator_user"},
                                     {"kind", "instruction"},
                                     {"round", start_round},
                                     {"target", "all"},
                                     {"content", instruction},
                                     {"rationale", instruction},
                                     {"applied_at", "branch_start"},
                                     {"branch_reason", reason}});
    }
    if (broker_) {
        broker_->publish_shorttail(session_id_, tagged(json{{"message_id", "followup_start_" + stream_id_},
                                                     {"model_name", "moderator"},
                                                     {"round", start_round - 1},
                                                     {"phase", 3},
                                                     {"timestamp", text_field(stream_record, "created_at")},
                                                     {"text", "↪ " + label + " started: " + preview}}));
        publish_context(json{{"kind", "followup_started"},
                             {"stream_id", stream_id_},
                             {"parent_stream_id", text_field(stream_record, "parent_stream_id")},
                             {"branch_reason", reason},
                             {"instruction_preview", preview},
                             {"next_round", start_round}});
    }
}

void StreamOrchestrator::restore_progress() {
    // Rounds are counted from the stream's own first round: 1 for a root stream, the round after the
    // inherited history for a branch.
    int base_round = 1;
    int highest_turn_round = 0;
    std::string newest_turn;
    for (const auto& m : round_messages_) {
        if (!m.round) continue;
        if (m.stream_id != stream_id_) {
            base_round = std::max(base_round, *m.round + 1);
            continue;
        }
        highest_turn_round = std::max(highest_turn_round, *m.round);
        newest_turn = std::max(newest_turn, m.timestamp);
    }
    int highest_scored = 0;
    std::set<int> scored;
    for (const auto& line : store_.read_jsonl(session_id_, stream_id_, CONSENSUS_SNAPSHOTS_FILE)) {
        if (!line.is_object() || !line.contains("round") || !line["round"].is_number_integer()) continue;
        scored.insert(line["round"].get<int>());
        highest_scored = std::max(highest_scored, line["round"].get<int>());
    }
    // A round is scored once all its turns are in; stored turns without that score mark a round the
    // earlier run was cut off in.
    if (highest_turn_round > 0 && highest_turn_round > highest_scored && !scored.count(highest_turn_round)) {
        open_round_ = highest_turn_round;
        for (const auto& m : round_messages_) {
            if (m.stream_id != stream_id_ || m.round != highest_turn_round) continue;
            open_round_speakers_.insert(m.model_name);
            if (turn_declared_ready(m)) open_round_ready_.insert(m.model_name);
        }
        log().info("Resuming {}/{} inside round {}: {} of its turns are stored", session_id_, stream_id_,
                   highest_turn_round, open_round_speakers_.size());
    }
    first_new_round_ = std::max(next_round_number(), highest_scored + 1);
    last_allowed_round_ = base_round + config_.consensus.max_rounds - 1;

    pause_cutoff_ = newest_turn;
    std::set<int> judged;
    for (const auto& record : store_.read_jsonl(session_id_, stream_id_, INTERRUPTS_FILE)) {
        if (text_field(record, "source") == "moderator_ai" && text_field(record, "kind") == "round_verdict") {
            // The stall count and the dialogue mode run across runs: a warning given or a mode
            // confirmed before the crash still holds.
            const std::string verdict = text_field(record, "verdict");
            count_stall_verdict(verdict);
            const std::string mode = text_field(record, "suggested_mode");
            if (verdict == VERDICT_MODE_CONFIRM && !mode.empty() && mode != current_mode_) change_mode(mode);
            if (record.contains("round") && record["round"].is_number_integer()) judged.insert(record["round"].get<int>());
        } else if (is_system_record(record, "mode_change")) {
            const std::string mode = text_field(record, "to");
            if (!mode.empty() && mode != current_mode_) change_mode(mode);
        } else if (is_system_record(record, "instruction_delivered")) {
            delivered_instructions_.insert({text_field(record, "model_name"), text_field(record, "instruction_key")});
            if (record.contains("round") && record["round"].is_number_integer())
                injection_applied_at_round_ = std::max(injection_applied_at_round_.value_or(0), record["round"].get<int>());
        } else if (is_system_record(record, "phase3_exit")) {
            pause_cutoff_ = std::max(pause_cutoff_, text_field(record, "timestamp"));
            if (record.contains("round") && record["round"].is_number_integer()) judged.insert(record["round"].get<int>());
        }
    }
    // A round whose score is stored but whose verdict and convergence check are not: the earlier run
    // died in between. Without a moderator no verdict is ever stored, and the check is simply redone.
    if (!open_round_ && highest_turn_round > 0 && highest_turn_round == highest_scored && !judged.count(highest_scored)) {
        unjudged_round_ = highest_scored;
        for (const auto& m : round_messages_)
            if (m.stream_id == stream_id_ && m.round == highest_scored && turn_declared_ready(m))
                unjudged_round_ready_.insert(m.model_name);
    }
}

awaitable<void> StreamOrchestrator::summarise_missing_tails() {
    if (!summariser_) co_return;
    std::set<std::string> summarised;
    for (const auto& entry : store_.read_jsonl(session_id_, stream_id_, SHORT_TAILS_FILE))
        summarised.insert(text_field(entry, "message_id"));
    std::vector<Message> missing;
    for (const auto& m : round_messages_)
        if (m.stream_id == stream_id_ && !summarised.count(m.id)) missing.push_back(m);
    for (const auto& m : missing) {
        log().info("Summarising the stored turn {} of {} that has no short tail yet", m.id, m.model_name);
        co_await summarise(m);
    }
}

// ---- Phase 1, 1.5 and 2 ---------------------------------------------------------------------------

awaitable<bool> StreamOrchestrator::run_phase1() {
    const bool resume = !store_.list_phase1_positions(session_id_).empty();
    Phase1Result result = co_await run_phase1_isolated(panel_, phase1_input_, *model_client_, store_, tool_registry_,
                                                       broker_, resume, phase1_options_);
    sealed_phase1_ = result.sealed_positions;

    // A position published before (by an earlier run of this stream) keeps its one short-tail entry
    // and audit record: they are published again, not appended again.
    const auto stored_tails = store_.read_jsonl(session_id_, stream_id_, SHORT_TAILS_FILE);
    const auto stored_log = store_.read_jsonl(session_id_, stream_id_, INTERRUPTS_FILE);
    for (const auto& position : result.sealed_positions) {
        if (!phase3_seats_.count(position.model_name)) remember_latest(position, false);
        co_await publish_audit("phase1", position, drafts_from_claims(position.claims), &stored_log);
        track_usage(position.model_name, text::utf8_length(position.content_full));
        co_await publish_and_summarise(position, &stored_tails);
    }
    if (!result.all_sealed()) {
        co_await set_status("phase1_blocked");
        throw Phase1Failed(result.failures);
    }
    co_return true;
}

awaitable<void> StreamOrchestrator::phase2_disclosure() {
    const ScoreSnapshot score = co_await score_now();
    score_history_.push_back(score.composite);
    co_await append_snapshot(0, score);
}

void StreamOrchestrator::phase1_5_clarification_check() {
    std::vector<std::pair<std::string, std::vector<std::string>>> questions_by_model;
    for (const auto& position : sealed_phase1_) {
        auto questions = load_phase1_questions(store_, session_id_, position.model_name);
        if (!questions.empty()) questions_by_model.emplace_back(position.model_name, std::move(questions));
    }
    if (questions_by_model.empty()) {
        log().info("Phase 1.5: no member asked the user anything; continuing with Phase 3");
        return;
    }
    const auto clusters = cluster_clarification_questions(questions_by_model, 2);
    if (clusters.empty()) {
        log().info("Phase 1.5: no question was shared by two members; continuing with Phase 3");
        return;
    }
    std::vector<ClarificationPauseRequested::Question> questions;
    for (const auto& c : clusters) questions.push_back({c.question, c.asked_by});
    if (pause_already_asked(questions)) {
        log().info("Phase 1.5: these questions were already put to the user; continuing with Phase 3");
        return;
    }
    raise_clarification_pause(std::move(questions), "phase1_5", std::nullopt);
}

bool StreamOrchestrator::pause_already_asked(
    const std::vector<ClarificationPauseRequested::Question>& questions) const {
    const auto asked = question_texts(questions);
    for (const auto& record : store_.read_jsonl(session_id_, stream_id_, INTERRUPTS_FILE)) {
        if (!is_system_record(record, "clarification_pause") || !record.contains("questions")) continue;
        std::vector<std::string> earlier;
        for (const auto& q : record["questions"])
            if (q.is_object()) earlier.push_back(text_field(q, "question"));
        std::sort(earlier.begin(), earlier.end());
        if (earlier == asked) return true;
    }
    return false;
}

void StreamOrchestrator::raise_clarification_pause(std::vector<ClarificationPauseRequested::Question> questions,
                                                   const std::string& source, std::optional<int> round) {
    // Remembered in the stream's log so that the run resumed after the user's answers does not stop
    // again on the same questions.
    store_.append_interrupt(session_id_, stream_id_,
                            json{{"source", "system"},
                                 {"kind", "clarification_pause"},
                                 {"pause_source", source},
                                 {"round", round_json(round)},
                                 {"questions", questions_json(questions)},
                                 {"timestamp", now_timestamp()}});
    json event{{"kind", "clarification_pause"}, {"source", source}};
    if (round) event["round"] = *round;
    event["questions"] = questions_json(questions);
    publish_context(std::move(event));
    log().info("Clarification pause for {}/{} ({}): {} question(s)", session_id_, stream_id_, source,
               questions.size());
    throw ClarificationPauseRequested(std::move(questions), source);
}

// ---- the exit decision across a crash ------------------------------------------------------------

std::optional<ExitDecision> StreamOrchestrator::stored_exit_decision() const {
    try {
        if (store_.load_result(session_id_, stream_id_)) return std::nullopt;  // a retry of a finished run
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto records = store_.read_jsonl(session_id_, stream_id_, INTERRUPTS_FILE);
    const json* last = nullptr;
    for (const auto& record : records)
        if (is_system_record(record, "phase3_exit")) last = &record;
    if (!last || !(*last)["round"].is_number_integer()) return std::nullopt;
    if ((*last)["round"].get<int>() < next_round_number() - 1) return std::nullopt;  // rounds ran after it
    return ExitDecision{true, text_field(*last, "reason"), text_field(*last, "explanation")};
}

awaitable<void> StreamOrchestrator::record_exit_decision(int round, const ExitDecision& decision) {
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    json record{{"source", "system"},
                {"kind", "phase3_exit"},
                {"round", round},
                {"reason", decision.reason},
                {"explanation", decision.explanation},
                {"timestamp", now_timestamp()}};
    co_await append_journal(INTERRUPTS_FILE, std::move(record));
}

// ---- Phase 5 --------------------------------------------------------------------------------------

awaitable<Phase5Output> StreamOrchestrator::phase5_synthesis(const ExitDecision& decision) {
    const PanelMemberConfig& designated = designated_synthesiser(panel_);
    const std::string exit_reason = decision.reason.empty() ? "max_rounds" : decision.reason;
    std::vector<std::string> skipped(skipped_models_.begin(), skipped_models_.end());

    SynthesisPromptInput input{
        .topic = phase1_input_->topic,
        .goal = phase1_input_->goal,
        .moderator_rules = phase1_input_->moderator_rules,
        .all_positions = {},
        .round_history = prompt_entries(round_messages_),
        .exit_reason = exit_reason,
        .dialogue_mode_history = mode_history_,
        .skipped_models = skipped,
    };
    for (const auto& position : sealed_phase1_)
        input.all_positions.push_back(PromptEntry{position.model_name, position.id, position.content_full, std::nullopt});

    publish_thinking_started(5, std::nullopt, designated.name);
    const auto started = std::chrono::steady_clock::now();
    std::optional<PanelAnswer<Phase5Output>> answer;
    std::string synthesised_by;
    std::optional<std::string> designated_error;
    try {
        answer = co_await model_client_->synthesise(designated, input);
        synthesised_by = designated.name;
    } catch (const ModelError& e) {
        designated_error = error_kind_name(e) + ": " + e.what();
        log().warning("Synthesis by {} failed: {}", designated.name, *designated_error);
    }
    if (!answer) {
        for (const auto& seat : panel_) {
            if (seat.name == designated.name) continue;
            try {
                answer = co_await model_client_->synthesise(seat, input);
                synthesised_by = seat.name;
                log().info("Synthesis written by fallback seat {}", seat.name);
                break;
            } catch (const ModelError& e) {
                log().warning("Fallback synthesis by {} failed: {}: {}", seat.name, error_kind_name(e), e.what());
            }
        }
    }
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    publish_thinking_ended(5, std::nullopt, designated.name, synthesised_by == designated.name, designated_error,
                           duration);
    if (!answer) throw ModelError("All panel members failed as synthesisers. Aborting Phase 5.");

    Phase5Output output = std::move(answer->output);
    if (auto reason = parse_exit_reason(exit_reason)) output.exit_reason = *reason;
    json result{{"synthesiser", designated.name},
                {"exit_reason", exit_reason},
                {"exit_explanation", decision.explanation},
                {"output", to_json(output)},
                {"score_history", score_history_},
                {"skipped_models", skipped},
                {"dialogue_mode_history", mode_history_},
                {"synthesised_by", synthesised_by}};
    auto queue_result = [this, result = std::move(result)](Persistence::WriteDone done) {
        store_.queue_write_json_encrypted(store_.result_path(session_id_, stream_id_), result, std::move(done));
    };
    co_await await_store_write(std::move(queue_result));
    co_return output;
}

// ---- publishing -----------------------------------------------------------------------------------

awaitable<void> StreamOrchestrator::set_status(std::string_view status) {
    const std::string timestamp = now_timestamp();
    auto queue = [this, updates = json{{"status", status}, {"updated_at", timestamp}}](Persistence::WriteDone done) {
        store_.queue_update_session(session_id_, updates, std::move(done));
    };
    co_await await_store_write(std::move(queue));
    if (broker_) broker_->publish_phase(session_id_, tagged(json{{"status", status}, {"timestamp", timestamp}}));
}

json StreamOrchestrator::tagged(json event) const {
    if (event.is_object() && !event.contains("stream_id")) event["stream_id"] = stream_id_;
    return event;
}

void StreamOrchestrator::publish_context(json event) {
    if (broker_) broker_->publish_context(session_id_, tagged(std::move(event)));
}

awaitable<void> StreamOrchestrator::append_journal(std::string_view file_name, json entry) {
    auto queue = [this, file = std::string(file_name), entry = std::move(entry)](Persistence::WriteDone done) {
        store_.queue_append_jsonl(session_id_, stream_id_, file, entry, std::move(done));
    };
    co_await await_store_write(std::move(queue));
}

awaitable<void> StreamOrchestrator::append_snapshot(int round, const ScoreSnapshot& score) {
    json entry{{"round", round}, {"score", score.score}};
    json stored = entry;
    co_await append_journal(CONSENSUS_SNAPSHOTS_FILE, std::move(stored));
    if (broker_) broker_->publish_consensus(session_id_, tagged(std::move(entry)));
    note_measurement(score.unmeasured, round);
}

void StreamOrchestrator::note_measurement(const std::optional<std::string>& unmeasured, std::optional<int> live_round) {
    if (!unmeasured) {
        ++measured_scores_;
        warned_unmeasured_.reset();
        return;
    }
    measured_scores_ = 0;
    // Said once when the scores stop measuring agreement (and again if the reason changes), not
    // after every round; scores restored from the files were announced by the run that took them.
    if (!live_round || warned_unmeasured_ == unmeasured) return;
    warned_unmeasured_ = unmeasured;
    const std::string message = unmeasured_warning_text(*unmeasured);
    log().warning("{}/{} round {}: {}", session_id_, stream_id_, *live_round, message);
    publish_context(json{{"kind", "consensus_unmeasured"},
                         {"severity", "warning"},
                         {"round", *live_round},
                         {"reason", *unmeasured},
                         {"message", message}});
}

awaitable<void> StreamOrchestrator::publish_and_summarise(const Message& message,
                                                          const std::vector<json>* stored_entries) {
    if (broker_) broker_->publish_main(session_id_, message.as_dict());
    if (!summariser_) co_return;
    if (stored_entries) {
        for (const auto& entry : *stored_entries) {
            if (text_field(entry, "message_id") != message.id) continue;
            if (broker_) broker_->publish_shorttail(session_id_, tagged(entry));
            co_return;
        }
    }
    co_await summarise(message);
}

awaitable<void> StreamOrchestrator::summarise(const Message& message) {
    std::string text = co_await summariser_->summarise(message.model_name, message.content_full, language_);
    json entry{{"message_id", message.id},      {"model_name", message.model_name},
               {"round", round_json(message.round)}, {"phase", message.phase},
               {"timestamp", message.timestamp}, {"text", std::move(text)}};
    json stored = entry;
    co_await append_journal(SHORT_TAILS_FILE, std::move(stored));
    if (broker_) broker_->publish_shorttail(session_id_, tagged(std::move(entry)));
}

void StreamOrchestrator::publish_thinking_started(int phase, std::optional<int> round, const std::string& model_name) {
    if (!broker_) return;
    try {
        broker_->publish_phase(session_id_, tagged(json{{"kind", "model_thinking_started"},
                                                        {"phase", phase},
                                                        {"round", round_json(round)},
                                                        {"model_name", model_name}}));
    } catch (const std::exception& e) {
        log().warning("Could not publish a thinking event: {}", e.what());
    }
}

void StreamOrchestrator::publish_thinking_ended(int phase, std::optional<int> round, const std::string& model_name,
                                                bool success, std::optional<std::string> error,
                                                std::optional<std::int64_t> duration_ms) {
    if (!broker_) return;
    try {
        json event{{"kind", "model_thinking_ended"}, {"phase", phase},     {"round", round_json(round)},
                   {"model_name", model_name},        {"success", success}, {"error", error ? json(*error) : json(nullptr)}};
        if (duration_ms) event["duration_ms"] = *duration_ms;
        broker_->publish_phase(session_id_, tagged(std::move(event)));
    } catch (const std::exception& e) {
        log().warning("Could not publish a thinking event: {}", e.what());
    }
}

void StreamOrchestrator::track_usage(const std::string& model_name, std::size_t chars) {
    const std::int64_t output = std::max<std::int64_t>(1, static_cast<std::int64_t>(chars / 4));
    auto it = std::find_if(token_usage_.begin(), token_usage_.end(), [&](const auto& e) { return e.first == model_name; });
    if (it == token_usage_.end()) it = token_usage_.insert(token_usage_.end(), {model_name, TokenCounters{}});
    it->second.input += output;
    it->second.output += output;
    it->second.calls += 1;

    auto counters = [](const TokenCounters& c) {
        return json{{"input", c.input}, {"output", c.output}, {"calls", c.calls}};
    };
    TokenCounters totals;
    json per_model = json::object();
    for (const auto& [name, c] : token_usage_) {
        totals.input += c.input;
        totals.output += c.output;
        totals.calls += c.calls;
        per_model[name] = counters(c);
    }
    publish_context(json{{"kind", "token_usage"},
                         {"model_name", model_name},
                         {"cumulative", counters(it->second)},
                         {"totals", counters(totals)},
                         {"per_model", std::move(per_model)}});
}

awaitable<void> StreamOrchestrator::publish_audit(std::string_view phase, const Message& message,
                                                  const std::vector<ClaimDraft>& claims,
                                                  const std::vector<json>* stored_log) {
    const std::vector<AuditWarning> warnings = audit_claims(claims);
    if (warnings.empty()) co_return;
    json listed = json::array();
    for (const auto& w : warnings) listed.push_back(to_json(w));
    json payload{{"kind", "hallucination_audit"},   {"phase", phase},
                 {"message_id", message.id},        {"model_name", message.model_name},
                 {"round", round_json(message.round)}, {"summary", summarise_audit(warnings)},
                 {"warnings", std::move(listed)}};
    const bool logged_before = stored_log && std::any_of(stored_log->begin(), stored_log->end(), [&](const json& r) {
        return text_field(r, "kind") == "hallucination_audit" && text_field(r, "message_id") == message.id;
    });
    if (!logged_before) {
        json record = payload;
        record["source"] = "system";
        record["severity"] = audit_severity(warnings);
        json stored = record;
        co_await append_journal(INTERRUPTS_FILE, std::move(stored));
        if (record["severity"] == AUDIT_ALERT)
            log().warning("Hallucination audit alert for {} ({}): {}", message.model_name, message.id,
                          dump_compact(payload["summary"]));
    }
    publish_context(std::move(payload));
}

}  // namespace qv

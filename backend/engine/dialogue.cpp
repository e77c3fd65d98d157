// The critique rounds: rotation, the interrupt log read before every turn, the turn itself, per-turn
// and per-round scores, mode votes, moderator verdicts, compression of old rounds and the exits.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "backend/constants.hpp"
#include "backend/context/budget.hpp"
#include "backend/context/token_counter.hpp"
#include "backend/engine/async_util.hpp"
#include "backend/engine/errors.hpp"
#include "backend/engine/orchestrator.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/json_fields.hpp"
#include "backend/util/text.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"

namespace qv {
namespace {

const LogChannel& log() {
    static const LogChannel channel("dialogue");
    return channel;
}

constexpr std::string_view NO_RESULT_ERROR = "critique turn returned no result (rotation engine failure)";
constexpr std::string_view ROLE_UPDATE_NOTE =
    "\n\nYour role has been updated by the moderator. Previous critiques remain on record; reinterpret the "
    "discussion from your new perspective.";
constexpr std::size_t ROLE_PREVIEW_CHARS = 200;
constexpr std::size_t INSTRUCTION_PREVIEW_CHARS = 120;
constexpr std::size_t TITLE_CHARS = 80;
constexpr std::string_view READY_MARKER = "(consensus_ready=true)";

// What a delivery is remembered by, in memory and in the stream's log: a digest of the instruction's
// fingerprint, so that the log does not repeat the instruction's text once per member.
std::string delivery_key(const std::string& fingerprint) { return sha256_hex(fingerprint).substr(0, 32); }

double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

bool is_mode_name(std::string_view mode) { return mode == "full" || mode == "compact" || mode == "stenographic"; }

// Whether an instruction record addresses `member`: "all" (also when absent), the name, or a list
// holding the name.
bool targets(const json& record, const std::string& member) {
    auto it = record.find("target");
    if (it == record.end() || it->is_null()) return true;
    if (it->is_string()) return *it == "all" || *it == member;
    if (it->is_array())
        return std::any_of(it->begin(), it->end(), [&](const json& t) { return t.is_string() && t == member; });
    return false;
}

std::string record_kind(const json& record) {
    auto it = record.find("kind");
    if (it == record.end() || it->is_null()) return "instruction";
    return it->is_string() ? it->get<std::string>() : std::string();
}

std::string strip_citation(std::string_view citation) {
    std::size_t i = 0;
    while (i < citation.size() && (citation[i] == '@' || citation[i] == ' ' || citation[i] == '\t' ||
                                   citation[i] == '\n' || citation[i] == '\r'))
        ++i;
    return std::string(citation.substr(i));
}

json claim_json(const ClaimDraft& claim) {
    std::vector<std::string> sources;
    for (const auto& e : claim.evidence) sources.push_back(e.source);
    return json{{"text", claim.text}, {"evidence", sources}, {"speculation", claim.speculation}};
}

}  // namespace

Message build_critique_message(const CritiqueOutput& output, const std::string& member, int round,
                               const std::string& stream_id, const std::string& session_id,
                               std::optional<std::string> parent_id) {
    std::vector<std::string> lines;
    if (!output.point_of_agreement.empty()) {
        lines.push_back("AGREEMENT:");
        for (const auto& citation : output.point_of_agreement) lines.push_back("  + " + citation);
    }
    if (!output.point_of_disagreement.empty()) {
        lines.push_back("");
        lines.push_back("DISAGREEMENT:");
        for (std::size_t i = 0; i < output.point_of_disagreement.size(); ++i) {
            const auto& claim = output.point_of_disagreement[i];
            lines.push_back(fmt::format("  {}. {}{}", i + 1, claim.text, claim.speculation ? " [speculation]" : ""));
            for (const auto& e : claim.evidence) lines.push_back("     • " + e.source);
        }
    }
    if (!output.requested_clarification.empty()) {
        lines.push_back("");
        lines.push_back("CLARIFICATIONS REQUESTED:");
        for (const auto& q : output.requested_clarification) lines.push_back("  ? " + q);
    }
    lines.push_back("");
    lines.push_back("UPDATED POSITION:");
    lines.push_back(output.updated_position);
    if (!output.new_claims.empty()) {
        lines.push_back("");
        lines.push_back("NEW CLAIMS:");
        for (std::size_t i = 0; i < output.new_claims.size(); ++i) {
            const auto& claim = output.new_claims[i];
            lines.push_back(fmt::format("  {}. {}{}", i + 1, claim.text, claim.speculation ? " [speculation]" : ""));
        }
    }
    if (output.consensus_ready) {
        lines.push_back("");
        lines.push_back(std::string(READY_MARKER));
    }
    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) content += '\n';
        content += lines[i];
    }

    std::vector<json> claims;
    for (const auto& c : output.point_of_disagreement) claims.push_back(claim_json(c));
    for (const auto& c : output.new_claims) claims.push_back(claim_json(c));
    std::vector<Reference> references;
    for (const auto& citation : output.point_of_agreement) {
        std::string target = strip_citation(citation);
        if (!target.empty()) references.push_back(Reference{std::move(target), std::string(reference_kind::AGREES_WITH)});
    }
    return build_message({
        .phase = 3,
        .round = round,
        .model_name = member,
        .role = std::string(message_role::CRITIQUE),
        .stream_id = stream_id,
        .session_id = session_id,
        .content_full = std::move(content),
        .content_short = std::nullopt,
        .claims = std::move(claims),
        .parent_id = std::move(parent_id),
        .references = std::move(references),
    });
}

bool turn_declared_ready(const Message& message) {
    return message.phase == 3 && std::string_view(message.content_full).ends_with(READY_MARKER);
}

// ---------------------------------------------------------------------------------------------------

awaitable<ExitDecision> StreamOrchestrator::run_phase3() {
    rotation_ = std::make_unique<RotationEngine>(panel_, config_.phase3);
    phase3_started_ = std::chrono::steady_clock::now();
    // A round an earlier run was cut off in is finished first, by the seats that had not spoken yet.
    const int first_round = open_round_ ? *open_round_ : first_new_round_;
    const int max_rounds = config_.consensus.max_rounds;
    int last_round = first_round - 1;

    if (unjudged_round_) {
        log().info("Resuming {}/{}: closing round {}, scored before the earlier run ended", session_id_, stream_id_,
                   *unjudged_round_);
        last_round = *unjudged_round_;
        const std::vector<std::string> ready(unjudged_round_ready_.begin(), unjudged_round_ready_.end());
        if (auto decision = co_await close_round(*unjudged_round_, ready)) co_return *decision;
    }

    for (int r = first_round; r <= last_allowed_round_; ++r) {
        last_round = r;
        co_await compression_check(r);

        const bool finishing = open_round_ && r == *open_round_;
        const std::set<std::string> spoken = finishing ? open_round_speakers_ : std::set<std::string>{};
        std::vector<CritiqueOutput> results;
        std::vector<std::string> ready;
        if (finishing) ready.assign(open_round_ready_.begin(), open_round_ready_.end());
        for (const auto& member : rotation_->order_for_round(r)) {
            if (spoken.count(member.name)) continue;
            if (rotation_->is_impaired(member.name)) {
                skipped_models_.insert(member.name);
                continue;
            }
            read_interrupts();
            publish_thinking_started(3, r, member.name);
            const auto started = std::chrono::steady_clock::now();
            const std::vector<PendingInstruction> instructions = instructions_for(member.name);
            std::optional<PanelAnswer<CritiqueOutput>> answer;
            // The callables are named locals: g++ 12 mishandles temporaries inside a co_await expression.
            RotationEngine::Turn turn = [this, member, r, &instructions, &answer] {
                return critique_turn(member, r, instructions, &answer);
            };
            RotationEngine::RetryCallback on_retry = [this](std::string m, int attempt, int total, std::string error) {
                return on_turn_retry(std::move(m), attempt, total, std::move(error));
            };
            RotationEngine::SkipCallback on_skip = [this](std::string m, std::string error) {
                return on_permanent_skip(std::move(m), std::move(error));
            };
            auto turn_task = rotation_->run_turn(member, std::move(turn), std::move(on_retry), std::move(on_skip));
            const bool ok = co_await std::move(turn_task);
            const bool success = ok && answer.has_value();
            if (success) mark_delivered(member.name, r, instructions);
            const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count();
            publish_thinking_ended(3, r, member.name, success,
                                   success ? std::nullopt : std::optional<std::string>(NO_RESULT_ERROR), duration);
            if (!success) {
                skipped_models_.insert(member.name);
                continue;
            }

            const CritiqueOutput& output = answer->output;
            Message message = build_turn_message(output, member.name, r);
            auto queue_message = [this, r, message](Persistence::WriteDone done) {
                store_.queue_append_message(session_id_, stream_id_, r, message, std::move(done));
            };
            co_await await_store_write(std::move(queue_message));
            co_await record_delivered(member.name, r, instructions);
            remember_latest(message, true);
            round_messages_.push_back(message);
            std::vector<ClaimDraft> audited = output.point_of_disagreement;
            audited.insert(audited.end(), output.new_claims.begin(), output.new_claims.end());
            co_await publish_audit("phase3", message, audited, nullptr);
            track_usage(member.name, answer->raw_response_chars);
            co_await publish_and_summarise(message, nullptr);

            const ScoreSnapshot turn_score = co_await score_now();
            const double previous = score_history_.empty() ? 0.0 : score_history_.back();
            if (broker_) {
                broker_->publish_consensus(session_id_,
                                           tagged(json{{"kind", "turn_score"},
                                                {"round", r},
                                                {"model_name", member.name},
                                                {"score",
                                                 {{"composite", round4(turn_score.composite)},
                                                  {"mean_cosine", round4(turn_score.mean_cosine)},
                                                  {"contradiction_rate", round4(turn_score.contradiction_rate)}}},
                                                {"delta", round4(turn_score.composite - previous)}}));
            }
            results.push_back(output);
            if (output.consensus_ready) ready.push_back(member.name);
        }

        vote_on_mode(results);
        const int downshift = config_.phase3.auto_downshift_after_round;
        if (downshift > 0 && config_.phase3.allow_mode_changes && r >= downshift && current_mode_ == "full") {
            log().info("Round {}: automatic downshift from full to compact", r);
            change_mode("compact");
        }

        const ScoreSnapshot round_score = co_await score_now();
        score_history_.push_back(round_score.composite);
        co_await append_snapshot(r, round_score);

        if (auto decision = co_await close_round(r, ready)) co_return *decision;
    }
    ExitDecision decision{true, "max_rounds", fmt::format("Reached max round cap ({}) without consensus.", max_rounds)};
    co_await record_exit_decision(last_round, decision);
    co_return decision;
}

awaitable<std::optional<ExitDecision>> StreamOrchestrator::close_round(int r, const std::vector<std::string>& ready) {
    const bool any_turn = std::any_of(round_messages_.begin(), round_messages_.end(),
                                      [&](const Message& m) { return m.round == r; });
    const auto active = rotation_->active_members();
    if (!active.empty()) {
        const auto ready_active = std::count_if(ready.begin(), ready.end(), [&](const std::string& name) {
            return std::any_of(active.begin(), active.end(), [&](const auto& seat) { return seat.name == name; });
        });
        if (static_cast<std::size_t>(ready_active) >= active.size()) autonomous_ready_ = true;
    }

    if (moderator_ && any_turn) {
        std::vector<Message> this_round;
        for (const auto& m : round_messages_)
            if (m.round == r) this_round.push_back(m);
        const ModeratorVerdict verdict =
            co_await moderator_->evaluate_round(r, this_round, score_history_, stall_warnings_, current_mode_);
        if (verdict.degraded) {
            publish_context(json{{"kind", "moderator_unavailable"},
                                 {"round", r},
                                 {"fallback_verdict", verdict.verdict},
                                 {"reason", verdict.degraded_reason.value_or("unknown")}});
        }
        co_await handle_verdict(r, verdict);
        if (clarification_request_) {
            auto questions = std::move(*clarification_request_);
            clarification_request_.reset();
            if (pause_already_asked(questions)) {
                log().info("Round {}: the moderator asked questions already put to the user; going on", r);
            } else {
                raise_clarification_pause(std::move(questions), "phase3_moderator", r);
            }
        }
    }

    if (injection_applied_at_round_ && r <= *injection_applied_at_round_) {
        log().info("Round {}: convergence check skipped (instructions delivered in round {})", r,
                   *injection_applied_at_round_);
    } else {
        ExitDecision decision = check_exit(score_history_, r, config_.consensus, autonomous_ready_,
                                           stall_exit_triggered_, measured_scores_);
        if (decision.should_exit) {
            log().info("Phase 3 of {}/{} ends at round {}: {}", session_id_, stream_id_, r, decision.reason);
            co_await record_exit_decision(r, decision);
            co_return decision;
        }
    }
    if (rotation_->all_impaired()) {
        ExitDecision decision{true, "stall", "All panel members flagged as impaired."};
        co_await record_exit_decision(r, decision);
        co_return decision;
    }
    co_return std::nullopt;
}

// ---- one turn -------------------------------------------------------------------------------------

PanelMemberConfig StreamOrchestrator::effective_seat(const PanelMemberConfig& member) const {
    for (const auto& [name, role] : role_overrides_) {
        if (name != member.name) continue;
        PanelMemberConfig seat = member;
        seat.role = role + std::string(ROLE_UPDATE_NOTE);
        return seat;
    }
    return member;
}

awaitable<void> StreamOrchestrator::critique_turn(PanelMemberConfig member, int round,
                                                  std::vector<PendingInstruction> instructions,
                                                  std::optional<PanelAnswer<CritiqueOutput>>* result) {
    const PanelMemberConfig seat = effective_seat(member);
    const Message* own = latest_message(member.name);
    if (!own) throw EngineError(fmt::format("{} has neither a sealed position nor an earlier turn", member.name));

    CritiquePromptInput input{
        .topic = phase1_input_->topic,
        .goal = phase1_input_->goal,
        .moderator_rules = phase1_input_->moderator_rules,
        .own_previous_position = own->content_full,
        .other_positions = {},
        .previous_round_critiques = {},
        .round_num = round,
        .dialogue_mode = current_mode_,
        .injected_instructions = {},
        .tools_available = tool_registry_ != nullptr,
    };
    for (const auto& [name, message] : latest_message_per_model_)
        if (name != member.name) input.other_positions.push_back(prompt_entry(message));
    for (const auto& message : round_messages_)
        if (!message.round || *message.round < round) input.previous_round_critiques.push_back(prompt_entry(message));
    for (const auto& instruction : instructions) input.injected_instructions.push_back(text_field(instruction.record, "content"));

    *result = co_await model_client_->critique(seat, std::move(input), tool_registry_);
}

Message StreamOrchestrator::build_turn_message(const CritiqueOutput& output, const std::string& member,
                                               int round) const {
    const Message* previous = latest_message(member);
    return build_critique_message(output, member, round, stream_id_, session_id_,
                                  previous ? std::optional<std::string>(previous->id) : std::nullopt);
}

awaitable<void> StreamOrchestrator::on_turn_retry(std::string member, int attempt, int total, std::string error) {
    const int delay = RotationEngine::retry_delay_seconds(attempt);
    publish_context(json{{"kind", "turn_retry"},
                         {"model_name", member},
                         {"attempt", attempt},
                         {"total_attempts", total},
                         {"delay_seconds", delay},
                         {"error", error},
                         {"message", fmt::format("{} retrying (attempt {}/{}): {}. Next try in {} min.", member, attempt,
                                                 total, error, delay / 60)}});
    if (!notifier_.turn_retry) co_return;
    try {
        co_await notifier_.turn_retry(session_id_, std::string(text::utf8_prefix(phase1_input_->topic, TITLE_CHARS)),
                                      member, attempt, total, delay, error);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log().warning("Turn-retry notification failed: {}", e.what());
    }
}

awaitable<void> StreamOrchestrator::on_permanent_skip(std::string member, std::string error) {
    publish_context(json{{"kind", "turn_permanent_skip"},
                         {"model_name", member},
                         {"error", error},
                         {"message", fmt::format("{} skipped this round — {}. Will rejoin next round if the condition "
                                                 "clears.",
                                                 member, error)}});
    if (!notifier_.permanent_skip) co_return;
    try {
        co_await notifier_.permanent_skip(session_id_,
                                          std::string(text::utf8_prefix(phase1_input_->topic, TITLE_CHARS)), member,
                                          error);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log().warning("Permanent-skip notification failed: {}", e.what());
    }
}

// ---- the interrupt log ----------------------------------------------------------------------------

void StreamOrchestrator::read_interrupts() {
    for (const json& record : store_.read_jsonl(session_id_, stream_id_, INTERRUPTS_FILE)) {
        if (!record.is_object()) continue;
        std::string fingerprint = interrupt_fingerprint(record);
        if (!applied_interrupt_ids_.insert(fingerprint).second) continue;
        const std::string source = text_field(record, "source");
        if (source != "user" && source != "moderator_user") continue;
        // Records are data: one whose content is not text is not acted on.
        if (record.contains("content") && !record["content"].is_null() && !record["content"].is_string()) continue;
        const std::string kind = record_kind(record);
        const std::string content = text_field(record, "content");

        if (kind == "role_reassignment") {
            const auto target = record.find("target");
            if (target == record.end() || !target->is_string() || content.empty()) continue;
            const std::string seat = target->get<std::string>();
            if (std::none_of(panel_.begin(), panel_.end(), [&](const auto& s) { return s.name == seat; })) continue;
            auto existing = std::find_if(role_overrides_.begin(), role_overrides_.end(),
                                         [&](const auto& o) { return o.first == seat; });
            if (existing == role_overrides_.end()) {
                role_overrides_.emplace_back(seat, content);
            } else {
                existing->second = content;
            }
            store_.append_role_history(session_id_, stream_id_,
                                       json{{"target", seat},
                                            {"new_role_preview", std::string(text::utf8_prefix(content, ROLE_PREVIEW_CHARS))},
                                            {"reason", record.contains("reason") ? record["reason"] : json(nullptr)},
                                            {"timestamp", now_timestamp()}});
            log().info("Role of {} reassigned by the user", seat);
        } else if (kind == "mode_override") {
            const std::string mode(text::trim(content));
            if (is_mode_name(mode)) {
                log().info("Dialogue mode overridden by the user: {}", mode);
                change_mode(mode);
            }
        } else if (kind == "instruction") {
            pending_interrupts_.push_back({std::move(fingerprint), record});
        } else if (kind == "pause") {
            const std::string at = text_field(record, "timestamp");
            if (!pause_cutoff_.empty() && at <= pause_cutoff_) {
                log().info("Ignoring the pause of {}: an earlier run of this stream already honoured it", at);
                continue;
            }
            log().info("Pause requested by the user: the debate ends at the next round end");
            stall_exit_triggered_ = true;
        }
    }
}

std::vector<StreamOrchestrator::PendingInstruction> StreamOrchestrator::instructions_for(const std::string& member) const {
    std::vector<PendingInstruction> out;
    for (const auto& pending : pending_interrupts_) {
        if (record_kind(pending.record) != "instruction") continue;
        if (text_field(pending.record, "content").empty()) continue;
        if (!targets(pending.record, member)) continue;
        if (delivered_instructions_.count({member, delivery_key(pending.fingerprint)})) continue;
        out.push_back(pending);
    }
    return out;
}

void StreamOrchestrator::mark_delivered(const std::string& member, int round,
                                        const std::vector<PendingInstruction>& delivered) {
    for (const auto& instruction : delivered) {
        delivered_instructions_.insert({member, delivery_key(instruction.fingerprint)});
        if (broker_) {
            broker_->publish_phase(
                session_id_,
                tagged(json{{"kind", "instruction_delivered"},
                     {"model_name", member},
                     {"round", round},
                     {"instruction_preview",
                      std::string(text::utf8_prefix(text_field(instruction.record, "content"), INSTRUCTION_PREVIEW_CHARS))},
                     {"delivered_at", delivery_timestamp()}}));
        }
        injection_applied_at_round_ = round;
    }
}

awaitable<void> StreamOrchestrator::record_delivered(const std::string& member, int round,
                                                     const std::vector<PendingInstruction>& delivered) {
    // Stored with the turn they went into, so that a later run of the stream never delivers them again.
    for (const auto& instruction : delivered) {
        json record{{"source", "system"},
                    {"kind", "instruction_delivered"},
                    {"model_name", member},
                    {"instruction_key", delivery_key(instruction.fingerprint)},
                    {"round", round},
                    {"timestamp", now_timestamp()}};
        co_await append_journal(INTERRUPTS_FILE, std::move(record));
    }
}

// ---- mode, verdicts, compression ------------------------------------------------------------------

void StreamOrchestrator::change_mode(const std::string& mode) {
    current_mode_ = mode;
    mode_history_.push_back(mode);
}

void StreamOrchestrator::vote_on_mode(const std::vector<CritiqueOutput>& results) {
    if (!config_.phase3.allow_mode_changes) return;
    std::vector<std::pair<std::string, int>> votes;  // in order of first appearance
    for (const auto& output : results) {
        const std::string mode(to_string(output.suggest_mode_change));
        if (mode == "none" || mode == current_mode_) continue;
        auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == mode; });
        if (it == votes.end()) {
            votes.emplace_back(mode, 1);
        } else {
            ++it->second;
        }
    }
    for (const auto& [mode, count] : votes) {
        if (count < 2) continue;
        const std::string previous = current_mode_;
        change_mode(mode);
        store_.append_interrupt(session_id_, stream_id_,
                                json{{"source", "system"},
                                     {"kind", "mode_change"},
                                     {"from", previous},
                                     {"to", mode},
                                     {"voted_by", count}});
        log().info("Dialogue mode changed by vote: {} -> {} ({} votes)", previous, mode, count);
        return;
    }
}

void StreamOrchestrator::count_stall_verdict(const std::string& v) {
    if (v == VERDICT_STALL_EXIT) {
        if (stall_exit_requested_) {
            stall_exit_triggered_ = true;
        } else {
            stall_exit_requested_ = true;
            ++stall_warnings_;
        }
    } else if (v == VERDICT_STALL_WARNING) {
        ++stall_warnings_;
        if (stall_exit_requested_) stall_exit_triggered_ = true;
    } else if (v == VERDICT_PROCEED) {
        stall_warnings_ = 0;
        stall_exit_requested_ = false;
    }
}

awaitable<void> StreamOrchestrator::handle_verdict(int round, const ModeratorVerdict& verdict) {
    json record{{"source", "moderator_ai"}, {"kind", "round_verdict"}, {"round", round}};
    json event{{"kind", "moderator_verdict"}, {"round", round}};
    const json keys = verdict.as_dict();
    for (const auto& [key, value] : keys.items()) {
        record[key] = value;
        event[key] = value;
    }
    co_await append_journal(INTERRUPTS_FILE, std::move(record));
    publish_context(std::move(event));

    const std::string& v = verdict.verdict;
    count_stall_verdict(v);
    if (v == VERDICT_MODE_CONFIRM) {
        if (verdict.suggested_mode && *verdict.suggested_mode != current_mode_) change_mode(*verdict.suggested_mode);
    } else if (v == VERDICT_CLARIFICATION_PAUSE) {
        if (verdict.clarification_questions && !verdict.clarification_questions->empty()) {
            std::vector<ClarificationPauseRequested::Question> questions;
            for (const auto& q : *verdict.clarification_questions) questions.push_back({q, {"moderator"}});
            clarification_request_ = std::move(questions);
        }
    } else if (v == VERDICT_CLOSE_POINT) {
        if (verdict.closed_point && !text::trim(*verdict.closed_point).empty()) {
            const std::string content = fmt::format(
                "MODERATOR DIRECTIVE: The following point has been closed as PRESERVED DISSENT after circular "
                "discussion. Do NOT revisit it. Each model's position on this point is recorded as-is.\n\n"
                "CLOSED POINT: {}\n\nFocus your next response on your REMAINING open points and any new arguments on "
                "topics that are still progressing.",
                *verdict.closed_point);
            json directive{{"source", "moderator_ai"},
                           {"kind", "instruction"},
                           {"target", "all"},
                           {"content", content},
                           {"timestamp", now_timestamp()}};
            pending_interrupts_.push_back({interrupt_fingerprint(directive), std::move(directive)});
            injection_applied_at_round_ = round;
            publish_context(json{{"kind", "point_closed"},
                                 {"round", round},
                                 {"closed_point", *verdict.closed_point},
                                 {"rationale", verdict.rationale}});
        }
    }
}

awaitable<void> StreamOrchestrator::compression_check(int round) {
    if (!compressor_ || round <= context::KEEP_LAST_N_ROUNDS + 1) co_return;
    std::int64_t smallest_budget = -1;
    for (const auto& seat : panel_) {
        const auto budget = context::ContextBudget::for_model(seat.model, context::DEFAULT_RESPONSE_TOKENS).input_budget;
        if (smallest_budget < 0 || budget < smallest_budget) smallest_budget = budget;
    }
    if (smallest_budget < 0) co_return;
    const auto soft_limit =
        static_cast<std::int64_t>(ContextBudget::SOFT_LIMIT_FRACTION * static_cast<double>(smallest_budget));
    // The byte lengths bound the token count from above: a history within the limit by its bytes
    // is within it by its tokens, and counting it each round would cost more than the check saves.
    auto history_tokens = [&](auto measure) {
        std::int64_t sum = 0;
        for (const auto& m : sealed_phase1_) sum += static_cast<std::int64_t>(measure(m.content_full));
        for (const auto& m : round_messages_) sum += static_cast<std::int64_t>(measure(m.content_full));
        return sum;
    };
    if (history_tokens(context::token_upper_bound) <= soft_limit) co_return;
    const std::int64_t total = history_tokens(context::count_tokens);
    if (total <= soft_limit) co_return;

    context::CompressedHistory compressed;
    try {
        compressed = co_await compressor_->compress(round_messages_, round, context::KEEP_LAST_N_ROUNDS);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log().warning("Round {}: compression failed, going on uncompressed: {}", round, e.what());
        co_return;
    }
    if (compressed.compressed_round_count == 0 || text::trim(compressed.digest).empty()) {
        log().info("Round {}: nothing to compress ({} tokens over a soft limit of {})", round, total, soft_limit);
        co_return;
    }
    Message digest = build_message({
        .phase = 3,
        .round = std::nullopt,
        .model_name = std::string(context::DIGEST_MODEL_NAME),
        .role = std::string(message_role::SYNTHESIS),
        .stream_id = stream_id_,
        .session_id = session_id_,
        .content_full = compressed.digest,
    });
    std::vector<Message> history{std::move(digest)};
    for (auto& m : compressed.kept_rounds) history.push_back(std::move(m));
    round_messages_ = std::move(history);

    const json range = compressed.digest_round_range
                           ? json::array({compressed.digest_round_range->first, compressed.digest_round_range->second})
                           : json(nullptr);
    publish_context(json{{"kind", "dialogue_compression"},
                         {"round", round},
                         {"compressed_round_count", compressed.compressed_round_count},
                         {"digest_range", range},
                         {"total_tokens_before", total},
                         {"soft_limit", soft_limit},
                         {"message", fmt::format("Older rounds compressed to a digest to fit context window. The last {} "
                                                 "rounds remain in full. Prefer citing recent turns for highest precision.",
                                                 context::KEEP_LAST_N_ROUNDS)}});
    store_.append_interrupt(session_id_, stream_id_,
                            json{{"source", "system"},
                                 {"kind", "dialogue_compression"},
                                 {"compressed_round_count", compressed.compressed_round_count},
                                 {"digest_range", range},
                                 {"round", round}});
}

}  // namespace qv

// The stream orchestrator: runs the five phases of one stream of one session, from the sealed Phase 1
// positions through the critique rounds to the stored synthesis, persisting every record through the
// file store and publishing every step live. One instance serves one run and is then dropped; a later
// run (retry, resume after a crash or a stop, continuation after a clarification pause) builds a new
// one, which rebuilds its state from the files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/context/compressor.hpp"
#include "backend/engine/moderator.hpp"
#include "backend/engine/panel_model.hpp"
#include "backend/engine/phase1.hpp"
#include "backend/engine/rotation.hpp"
#include "backend/engine/scoring.hpp"
#include "backend/identity/message.hpp"
#include "backend/panel/errors.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/summary/short_tail.hpp"
#include "backend/util/json.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

class ConsensusScorer;

// Push notices about a member's turn; a failure of either never affects the run.
struct TurnNotifier {
    // (session id, title, member, attempt, total attempts, delay in seconds, error)
    std::function<awaitable<void>(std::string, std::string, std::string, int, int, int, std::string)> turn_retry;
    // (session id, title, member, error)
    std::function<awaitable<void>(std::string, std::string, std::string, std::string)> permanent_skip;
};

// Everything one run needs. The runner fills it; tests fill it with fakes.
struct OrchestratorArgs {
    std::string session_id;
    std::string stream_id;
    // The run's effective configuration; its `panel` is the prepared panel.
    AppConfig config;
    Persistence persistence;
    std::shared_ptr<PanelModel> model_client;
    std::shared_ptr<const ConsensusScorer> scorer;
    std::shared_ptr<const Phase1Input> phase1_input;
    WebSocketBroker* broker = nullptr;                          // optional
    std::shared_ptr<const ShortTailSummariser> summariser;      // optional; also enables compression
    ToolRegistry* tool_registry = nullptr;                      // optional
    std::optional<std::string> language;                        // the session's language name
    // The moderator's request (used only when config.moderator.enabled).
    ModeratorCall moderator_call;
    // The compressor's digest request (used only when a summariser is given).
    context::DigestCall digest_call;
    // Finds a stored key ("anthropic") for the moderator and the compressor; the secret store when empty.
    std::function<std::optional<std::string>(std::string_view)> key_lookup;
    TurnNotifier notifier;
    Phase1Options phase1_options;
};

// Per seat: estimated tokens in and out and the number of calls.
struct TokenCounters {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t calls = 0;
};

class StreamOrchestrator {
public:
    // Throws EngineError when a required collaborator (model client, scorer, Phase 1 input) is missing.
    explicit StreamOrchestrator(OrchestratorArgs args);
    ~StreamOrchestrator();
    StreamOrchestrator(const StreamOrchestrator&) = delete;
    StreamOrchestrator& operator=(const StreamOrchestrator&) = delete;

    // Runs the stream to its end and returns the synthesis. Throws Phase1Failed (status
    // "phase1_blocked" written), ClarificationPauseRequested (the run waits for the user), ModelError
    // "All panel members failed as synthesisers. Aborting Phase 5." (no result written); store and
    // scorer failures propagate; a cancellation of the task stops the current step and propagates.
    awaitable<Phase5Output> run();

    const std::string& session_id() const { return session_id_; }
    const std::string& stream_id() const { return stream_id_; }

private:
    struct PendingInstruction {
        std::string fingerprint;
        json record;
    };

    // ---- frame (orchestrator.cpp)
    void rehydrate_from_disk();
    void resume_from_parent_branch(const json& stream_record);
    awaitable<bool> run_phase1();
    awaitable<void> phase2_disclosure();
    void phase1_5_clarification_check();
    awaitable<Phase5Output> phase5_synthesis(const ExitDecision& decision);
    // Stores the session's status (awaiting the write), then publishes it.
    awaitable<void> set_status(std::string_view status);
    // `stored_entries`: short-tail entries already in the journal; a message that has one is published
    // with it instead of being summarised and appended again.
    awaitable<void> publish_and_summarise(const Message& message, const std::vector<json>* stored_entries);
    void publish_thinking_started(int phase, std::optional<int> round, const std::string& model_name);
    void publish_thinking_ended(int phase, std::optional<int> round, const std::string& model_name, bool success,
                                std::optional<std::string> error, std::optional<std::int64_t> duration_ms);
    void track_usage(const std::string& model_name, std::size_t chars);
    // `stored_log`: the interrupt log as read; an audit record already there is not appended again.
    awaitable<void> publish_audit(std::string_view phase, const Message& message, const std::vector<ClaimDraft>& claims,
                       const std::vector<json>* stored_log);
    void publish_context(json event);
    void remember_latest(const Message& message, bool add_claims);
    const Message* latest_message(std::string_view name) const;
    std::vector<SeatPosition> current_positions() const;
    awaitable<ScoreSnapshot> score_now();
    awaitable<void> append_snapshot(int round, const ScoreSnapshot& score);
    // Appends one entry to a journal of this stream through the store's writer and waits for it.
    awaitable<void> append_journal(std::string_view file_name, json entry);
    // Counts a score, restored (no round) or live, towards measured_scores_; a live unmeasured score
    // publishes the consensus_unmeasured warning.
    void note_measurement(const std::optional<std::string>& unmeasured, std::optional<int> live_round);
    void raise_clarification_pause(std::vector<ClarificationPauseRequested::Question> questions,
                                   const std::string& source, std::optional<int> round);
    bool pause_already_asked(const std::vector<ClarificationPauseRequested::Question>& questions) const;
    std::optional<ExitDecision> stored_exit_decision() const;
    awaitable<void> record_exit_decision(int round, const ExitDecision& decision);
    int next_round_number() const;
    // What an earlier run of this stream left behind: the round it cut off, the instructions it
    // delivered, the moment after which a pause still counts, the round cap across runs.
    void restore_progress();
    awaitable<void> summarise_missing_tails();
    // Summarises a message into its short-tail entry, stores and publishes it.
    awaitable<void> summarise(const Message& message);

    // ---- Phase 3 (dialogue.cpp)
    awaitable<ExitDecision> run_phase3();
    awaitable<void> compression_check(int round);
    awaitable<void> critique_turn(PanelMemberConfig member, int round, std::vector<PendingInstruction> instructions,
                                  std::optional<PanelAnswer<CritiqueOutput>>* result);
    awaitable<void> on_turn_retry(std::string member, int attempt, int total, std::string error);
    awaitable<void> on_permanent_skip(std::string member, std::string error);
    void read_interrupts();
    std::vector<PendingInstruction> instructions_for(const std::string& member) const;
    void mark_delivered(const std::string& member, int round, const std::vector<PendingInstruction>& delivered);
    awaitable<void> record_delivered(const std::string& member, int round, const std::vector<PendingInstruction>& delivered);
    PanelMemberConfig effective_seat(const PanelMemberConfig& member) const;
    Message build_turn_message(const CritiqueOutput& output, const std::string& member, int round) const;
    void vote_on_mode(const std::vector<CritiqueOutput>& results);
    // After a round's turns and score: the moderator's verdict (when any turn of the round is stored),
    // then the convergence and impairment checks. An exit decision is recorded and returned.
    awaitable<std::optional<ExitDecision>> close_round(int round, const std::vector<std::string>& ready);
    awaitable<void> handle_verdict(int round, const ModeratorVerdict& verdict);
    // The event with this stream's id added (when it names none), so that a branch's live events
    // are told apart from the root stream's.
    json tagged(json event) const;
    // The stall bookkeeping of one verdict keyword (also replayed from stored verdicts on a resume).
    void count_stall_verdict(const std::string& verdict);
    void change_mode(const std::string& mode);

    std::string session_id_;
    std::string stream_id_;
    AppConfig config_;
    Persistence store_;
    std::shared_ptr<PanelModel> model_client_;
    std::shared_ptr<const ConsensusScorer> scorer_;
    std::shared_ptr<const Phase1Input> phase1_input_;
    WebSocketBroker* broker_;
    std::shared_ptr<const ShortTailSummariser> summariser_;
    ToolRegistry* tool_registry_;
    std::optional<std::string> language_;
    TurnNotifier notifier_;
    Phase1Options phase1_options_;
    std::unique_ptr<context::DialogueCompressor> compressor_;
    std::unique_ptr<Moderator> moderator_;

    // Working state, owned by the run's task.
    std::vector<PanelMemberConfig> panel_;
    std::vector<Message> sealed_phase1_;
    std::vector<std::pair<std::string, Message>> latest_message_per_model_;  // order of first appearance
    std::vector<std::pair<std::string, std::vector<std::string>>> running_claims_per_model_;
    std::vector<Message> round_messages_;
    std::vector<double> score_history_;
    std::size_t measured_scores_ = 0;                 // newest scores in a row that measure agreement
    std::optional<std::string> warned_unmeasured_;    // the reason last announced, while it holds
    std::string current_mode_;
    std::vector<std::string> mode_history_;
    std::set<std::string> skipped_models_;
    std::vector<std::pair<std::string, TokenCounters>> token_usage_;
    std::set<std::string> phase3_seats_;  // seats with restored Phase 3 turns
    // The stream's own round that an earlier run stored turns of but never scored, and the seats whose
    // turns of it are stored; that round is finished before any new one starts.
    std::optional<int> open_round_;
    std::set<std::string> open_round_speakers_;
    std::set<std::string> open_round_ready_;  // of those, the seats that declared consensus_ready
    // The stream's last scored round when the earlier run died before its verdict and convergence
    // check, and its seats that declared consensus_ready: that round is closed before a new one starts.
    std::optional<int> unjudged_round_;
    std::set<std::string> unjudged_round_ready_;
    int first_new_round_ = 1;                 // the round after everything the stream has finished
    int last_allowed_round_ = 0;              // max_rounds counted from the stream's own first round
    // Pause records written at or before this moment (the newest stored turn or the last exit) were
    // honoured by an earlier run.
    std::string pause_cutoff_;

    // Phase 3 state.
    std::unique_ptr<RotationEngine> rotation_;
    bool autonomous_ready_ = false;
    int stall_warnings_ = 0;
    bool stall_exit_requested_ = false;
    bool stall_exit_triggered_ = false;
    std::vector<PendingInstruction> pending_interrupts_;
    std::set<std::string> applied_interrupt_ids_;
    std::set<std::pair<std::string, std::string>> delivered_instructions_;
    std::optional<int> injection_applied_at_round_;
    std::vector<std::pair<std::string, std::string>> role_overrides_;
    std::optional<std::vector<ClarificationPauseRequested::Question>> clarification_request_;
    std::chrono::steady_clock::time_point phase3_started_;
};

// An interrupt-log record's identity within a run: source, kind, content, target (in a fixed textual
// form) and timestamp, joined with "|". The timestamp makes the same instruction sent twice at
// different times two records.
std::string interrupt_fingerprint(const json& record);

// The designated synthesiser: the first Anthropic seat whose model id contains "opus" (any case), else
// the first seat. Throws EngineError for an empty panel.
const PanelMemberConfig& designated_synthesiser(const std::vector<PanelMemberConfig>& panel);

// The message of a critique turn (see build_turn_message); exposed for tests.
Message build_critique_message(const CritiqueOutput& output, const std::string& member, int round,
                               const std::string& stream_id, const std::string& session_id,
                               std::optional<std::string> parent_id);

// Whether a stored critique turn was given with consensus_ready (its text ends with the marker line).
bool turn_declared_ready(const Message& message);

// "2026-01-02T03:04:05.123456+00:00": the moment of an instruction's delivery.
std::string delivery_timestamp();

}  // namespace qv

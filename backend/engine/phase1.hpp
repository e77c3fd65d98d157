// Phase 1 isolation: every seat's position is asked for in parallel from one shared, immutable input;
// nothing is written or published until every task has ended; then the positions are sealed in one
// pass. A resume runs only the seats without a seal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/engine/panel_model.hpp"
#include "backend/identity/message.hpp"
#include "backend/net/asio.hpp"
#include "backend/panel/errors.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

// What every seat's analysis receives, built once per run and only read.
struct Phase1Input {
    std::string session_id;
    std::string stream_id;
    std::string topic;
    std::string goal;
    std::optional<std::string> constraints;
    std::string document_text;
    std::string moderator_rules;
};

struct Phase1Result {
    // Reused and newly sealed positions together, in panel order.
    std::vector<Message> sealed_positions;
    // Seats that did not seal, in panel order.
    std::vector<Phase1Failed::Failure> failures;
    // The positions that were on disk before this call (a resume), by seat name.
    std::vector<std::string> reused_members;

    bool all_sealed() const { return failures.empty(); }
    std::size_t sealed_count() const { return sealed_positions.size(); }
};

struct Phase1Options {
    // How often "phase1_heartbeat" is published while a seat is still running.
    std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(10);
};

// The sealed message of a Phase 1 answer: phase 1, no round, role "phase1_position", the rendered
// position text and one claim per key claim (text, evidence sources, speculation flag).
Message build_phase1_message(const Phase1Output& output, const std::string& member_name,
                             const std::string& stream_id, const std::string& session_id);

// Orders positions as their seats stand in `panel` (seats not in it last, in their given order). The
// order of the positions decides the scorer's pair order, and so the NLI direction and the composite.
void order_by_panel(std::vector<Message>& positions, const std::vector<PanelMemberConfig>& panel);

// Where a seat's questions for the session owner are kept beside its sealed position (the sealed
// message does not carry them): phase1/questions/<seat>.json, removed with the phase1 folder.
// Waits for the write through the store's writer.
awaitable<void> store_phase1_questions(Persistence store, std::string session_id, std::string member_name,
                                       std::vector<std::string> questions);
// The seat's stored questions; empty when none were stored or they cannot be read.
std::vector<std::string> load_phase1_questions(const Persistence& store, std::string_view session_id,
                                               std::string_view member_name);

// Runs Phase 1 for `panel` (see the file comment). With `resume_missing_only`, seats whose position is
// already sealed are reused and not called. Publishes "model_thinking_started", "phase1_heartbeat" and
// "model_thinking_ended" on the phase channel when a broker is given. Throws EngineError
// "Cannot run Phase 1 with an empty panel"; store failures while sealing propagate; a cancellation of
// the calling task cancels every seat's call, waits for all of them and propagates, leaving no seal.
awaitable<Phase1Result> run_phase1_isolated(std::vector<PanelMemberConfig> panel,
                                            std::shared_ptr<const Phase1Input> phase1_input, PanelModel& model_client,
                                            const Persistence& persistence, ToolRegistry* tool_registry,
                                            WebSocketBroker* broker, bool resume_missing_only = false,
                                            Phase1Options options = {});

}  // namespace qv

// The engine's view of consensus scoring and the exit rules: plain records in, plain records out, so
// that the orchestrator's translation units need not see the scorer's own headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/json.hpp"

namespace qv {

class ConsensusScorer;

// One seat's current stance as scored: the text embedded and its claims, oldest first.
struct SeatPosition {
    std::string model_name;
    std::string summary;
    std::vector<std::string> claims;
};

struct ScoreSnapshot {
    double composite = 1.0;
    double mean_cosine = 1.0;
    double contradiction_rate = 0.0;
    json score;  // the score's stored form, as the snapshot line carries it
    // Set when the score does not measure agreement between members: "single_seat",
    // "nli_unavailable" or "no_claims" (see unmeasured_reason in the consensus module).
    std::optional<std::string> unmeasured;
};

// What the live warning says for an unmeasured reason.
std::string unmeasured_warning_text(std::string_view reason);

// The unmeasured reason of a stored snapshot line ({"round", "score"}), or nothing when it measures
// agreement or cannot tell.
std::optional<std::string> snapshot_unmeasured_reason(const json& snapshot_line);

// Scores the positions. Embedding failures propagate; a cancellation passes through.
awaitable<ScoreSnapshot> score_positions(const ConsensusScorer& scorer, std::vector<SeatPosition> positions);

struct ExitDecision {
    bool should_exit = false;
    std::string reason;  // empty while the dialogue goes on
    std::string explanation;
};

// The convergence rule for round `round_num` (user stop is never requested from here).
// `measured_scores`: how many of the newest scores measure agreement; only they can end the rounds
// by consensus or plateau.
ExitDecision check_exit(const std::vector<double>& score_history, int round_num, const ConsensusConfig& config,
                        bool all_members_consensus_ready, bool stall_detected, std::size_t measured_scores);

}  // namespace qv

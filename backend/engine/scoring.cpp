// Adapts the consensus scorer and the convergence rule to the engine's plain records.
#include "backend/engine/scoring.hpp"

#include "backend/consensus/consensus_scorer.hpp"

namespace qv {

awaitable<ScoreSnapshot> score_positions(const ConsensusScorer& scorer, std::vector<SeatPosition> positions) {
    std::vector<ModelPosition> scored;
    scored.reserve(positions.size());
    for (auto& p : positions) scored.push_back({std::move(p.model_name), std::move(p.summary), std::move(p.claims)});
    const ConsensusScore score = co_await scorer.score(std::move(scored));
    co_return ScoreSnapshot{score.composite, score.mean_cosine, score.contradiction_rate, score.as_dict()};
}

ExitDecision check_exit(const std::vector<double>& score_history, int round_num, const ConsensusConfig& config,
                        bool all_members_consensus_ready, bool stall_detected) {
    const ConvergenceDecision decision = check_convergence({.score_history = score_history,
                                                            .round_num = round_num,
                                                            .config = config,
                                                            .all_members_consensus_ready = all_members_consensus_ready,
                                                            .stall_detected = stall_detected});
    ExitDecision out;
    out.should_exit = decision.should_exit;
    if (decision.reason) out.reason = std::string(to_string(*decision.reason));
    out.explanation = decision.explanation;
    return out;
}

}  // namespace qv

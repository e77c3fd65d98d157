// Adapts the consensus scorer and the convergence rule to the engine's plain records.
#include "backend/engine/scoring.hpp"

#include "backend/consensus/consensus_scorer.hpp"

namespace qv {

awaitable<ScoreSnapshot> score_positions(const ConsensusScorer& scorer, std::vector<SeatPosition> positions) {
    std::vector<ModelPosition> scored;
    scored.reserve(positions.size());
    for (auto& p : positions) scored.push_back({std::move(p.model_name), std::move(p.summary), std::move(p.claims)});
    ConsensusScore score = co_await scorer.score(std::move(scored));
    // A braced list is evaluated in order: the figures are read before the score gives up its texts.
    ScoreSnapshot snapshot{score.composite, score.mean_cosine, score.contradiction_rate, std::move(score).as_dict(),
                           std::nullopt};
    if (const auto reason = unmeasured_reason(snapshot.score)) snapshot.unmeasured = std::string(to_string(*reason));
    co_return snapshot;
}

std::string unmeasured_warning_text(std::string_view reason) {
    constexpr std::string_view consequence =
        " The score cannot end the debate by consensus or plateau; the debate runs to its round cap or an "
        "explicit exit.";
    std::string text;
    if (reason == "single_seat") {
        text = "Only one panel member has a position: there is nobody to agree or disagree with.";
    } else if (reason == "nli_unavailable") {
        text = "The contradiction judge is unavailable (no usable Anthropic key, or it keeps failing): consensus "
               "scores rest on text similarity alone.";
    } else if (reason == "no_claims") {
        text = "The members stated no claims that could be compared: consensus scores rest on text similarity alone.";
    } else {
        text = "The consensus score does not measure agreement between the members.";
    }
    return text + std::string(consequence);
}

std::optional<std::string> snapshot_unmeasured_reason(const json& snapshot_line) {
    if (!snapshot_line.is_object()) return std::nullopt;
    const auto score = snapshot_line.find("score");
    if (score == snapshot_line.end()) return std::nullopt;
    const auto reason = unmeasured_reason(*score);
    return reason ? std::optional<std::string>(std::string(to_string(*reason))) : std::nullopt;
}

ExitDecision check_exit(const std::vector<double>& score_history, int round_num, const ConsensusConfig& config,
                        bool all_members_consensus_ready, bool stall_detected, std::size_t measured_scores) {
    const ConvergenceDecision decision = check_convergence({.score_history = score_history,
                                                            .round_num = round_num,
                                                            .config = config,
                                                            .all_members_consensus_ready = all_members_consensus_ready,
                                                            .stall_detected = stall_detected,
                                                            .measured_scores = measured_scores});
    ExitDecision out;
    out.should_exit = decision.should_exit;
    if (decision.reason) out.reason = std::string(to_string(*decision.reason));
    out.explanation = decision.explanation;
    return out;
}

}  // namespace qv

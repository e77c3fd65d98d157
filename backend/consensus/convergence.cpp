// The exit rules of the critique rounds, in priority order. Pure: reads only its arguments.
#include <fmt/format.h>

#include <algorithm>

#include "backend/consensus/consensus_scorer.hpp"

namespace qv {

namespace {

ConvergenceDecision exit_with(ExitReason reason, std::string explanation) {
    return ConvergenceDecision{true, reason, std::move(explanation)};
}

}  // namespace

ConvergenceDecision check_convergence(const ConvergenceInput& in) {
    const auto& history = in.score_history;
    const auto& config = in.config;
    if (in.user_stop_requested) return exit_with(ExitReason::user, "User requested stop.");
    if (in.all_members_consensus_ready) {
        return exit_with(ExitReason::autonomous, "All active panel members signalled consensus_ready=true.");
    }
    if (in.stall_detected) return exit_with(ExitReason::stall, "Moderator detected no progress; forcing synthesis.");

    // Unmeasured scores say nothing about agreement: the rules below see only the measured tail.
    const std::size_t measured = std::min(in.measured_scores, history.size());

    const auto needed = static_cast<std::size_t>(std::max(config.min_agreement_rounds, 1));
    if (measured >= needed &&
        std::all_of(history.end() - static_cast<std::ptrdiff_t>(needed), history.end(),
                    [&](double s) { return s >= config.threshold; })) {
        return exit_with(ExitReason::consensus, fmt::format("Composite score ≥ {} for the last {} rounds.",
                                                            config.threshold, config.min_agreement_rounds));
    }

    if (config.saturation_window > 0 && measured >= static_cast<std::size_t>(config.saturation_window)) {
        auto window_begin = history.end() - config.saturation_window;
        auto [lo, hi] = std::minmax_element(window_begin, history.end());
        const double delta = *hi - *lo;
        if (delta < config.saturation_epsilon) {
            return exit_with(ExitReason::saturation,
                             fmt::format("Score plateau over last {} rounds (delta {:.4f} < epsilon {}, "
                                         "current={:.3f}). Further rounds unlikely to improve the outcome.",
                                         config.saturation_window, delta, config.saturation_epsilon, history.back()));
        }
    }

    if (in.round_num >= config.max_rounds) {
        return exit_with(ExitReason::max_rounds, fmt::format("Reached max round cap ({}).", config.max_rounds));
    }
    return ConvergenceDecision{false, std::nullopt, "Continue to next round."};
}

}  // namespace qv

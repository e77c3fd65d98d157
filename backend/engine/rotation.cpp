// Speaking order and the retry, ceiling and skip rules of one critique turn.
#include "backend/engine/rotation.hpp"

#include <fmt/format.h>

#include "backend/engine/async_util.hpp"
#include "backend/engine/errors.hpp"
#include "backend/net/deadline.hpp"
#include "backend/panel/errors.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/util/log.hpp"

namespace qv {
namespace {

const LogChannel& log() {
    static const LogChannel channel("rotation");
    return channel;
}

constexpr std::size_t ERROR_TEXT_CHARS = 200;

}  // namespace

std::string turn_error_text(const std::exception& error) { return error_summary(error, ERROR_TEXT_CHARS); }

RotationEngine::RotationEngine(std::vector<PanelMemberConfig> panel, Phase3Config phase3_config)
    : panel_(std::move(panel)), config_(std::move(phase3_config)) {
    for (const auto& seat : panel_) consecutive_skips_[seat.name] = 0;
}

std::vector<PanelMemberConfig> RotationEngine::order_for_round(int round_num) const {
    if (config_.rotation == RotationStrategy::fixed || panel_.empty()) return panel_;
    const auto n = static_cast<long>(panel_.size());
    long start = (static_cast<long>(round_num) - 1) % n;
    if (start < 0) start += n;
    std::vector<PanelMemberConfig> order;
    order.reserve(panel_.size());
    for (long i = 0; i < n; ++i) order.push_back(panel_[static_cast<std::size_t>((start + i) % n)]);
    return order;
}

int RotationEngine::retry_delay_seconds(int attempt) {
    const int index = std::clamp(attempt, 1, static_cast<int>(ROTATION_RETRY_DELAYS.size())) - 1;
    return ROTATION_RETRY_DELAYS[static_cast<std::size_t>(index)];
}

awaitable<bool> RotationEngine::run_turn(const PanelMemberConfig& member, Turn turn, RetryCallback on_retry,
                                         SkipCallback on_permanent_skip) {
    const std::string name = member.name;
    const auto ceiling = std::chrono::seconds(config_.hard_timeout_seconds);
    std::string last_error;

    for (int attempt = 0; attempt < ROTATION_TOTAL_ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            if (on_retry) co_await on_retry(name, attempt, ROTATION_TOTAL_ATTEMPTS, last_error);
            co_await sleep_for(scaled_retry_wait(retry_delay_seconds(attempt)));
        }
        bool permanent = false;
        try {
            // A failing turn must end the wait at once, not sit until the ceiling (as `||` would).
            if (co_await with_deadline(turn(), ceiling)) {
                co_await throw_if_task_cancelled();
                consecutive_skips_[name] = 0;
                co_return true;
            }
            last_error = fmt::format("timeout after {}s", config_.hard_timeout_seconds);
        } catch (const ModelConfigError& e) {
            permanent = true;
            last_error = turn_error_text(e);
        } catch (const std::exception& e) {
            last_error = turn_error_text(e);
        }
        // A cancellation of this run is not a failed attempt: it ends the turn and the run.
        co_await throw_if_task_cancelled();
        if (permanent) {
            ++consecutive_skips_[name];
            log().warning("{} skipped permanently this round: {}", name, last_error);
            if (on_permanent_skip) co_await on_permanent_skip(name, last_error);
            co_return false;
        }
        log().warning("{} turn attempt {}/{} failed: {}", name, attempt + 1, ROTATION_TOTAL_ATTEMPTS, last_error);
    }
    ++consecutive_skips_[name];
    const std::string text = fmt::format("exhausted {} attempts: {}", ROTATION_TOTAL_ATTEMPTS, last_error);
    if (on_permanent_skip) co_await on_permanent_skip(name, text);
    co_return false;
}

int RotationEngine::consecutive_skips(std::string_view name) const {
    auto it = consecutive_skips_.find(name);
    return it == consecutive_skips_.end() ? 0 : it->second;
}

bool RotationEngine::is_impaired(std::string_view name) const {
    return consecutive_skips(name) >= config_.max_consecutive_skips_before_flag;
}

std::vector<std::string> RotationEngine::impaired_names() const {
    std::vector<std::string> names;
    for (const auto& seat : panel_)
        if (is_impaired(seat.name)) names.push_back(seat.name);
    return names;
}

bool RotationEngine::all_impaired() const {
    if (panel_.empty()) return false;
    for (const auto& seat : panel_)
        if (!is_impaired(seat.name)) return false;
    return true;
}

std::vector<PanelMemberConfig> RotationEngine::active_members() const {
    std::vector<PanelMemberConfig> active;
    for (const auto& seat : panel_)
        if (!is_impaired(seat.name)) active.push_back(seat);
    return active;
}

}  // namespace qv

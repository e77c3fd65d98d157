// The rotation engine of the critique rounds: the speaking order of each round, and one member's turn
// under a hard ceiling with escalating retries, immediate skips for permanent errors, and the count of
// consecutive skips that flags a member impaired.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"

namespace qv {

// Attempts per turn: the first plus three retries.
inline constexpr int ROTATION_TOTAL_ATTEMPTS = 4;
// Waits before retry 1, 2 and 3, in seconds (scaled in tests through the retry-wait scale).
inline constexpr std::array<int, 3> ROTATION_RETRY_DELAYS{60, 120, 300};

// The text a failed attempt is reported with: "<error kind>: <first 200 characters of the message>".
std::string turn_error_text(const std::exception& error);

class RotationEngine {
public:
    // Runs the member's turn; the caller keeps the result it produces.
    using Turn = std::function<awaitable<void>()>;
    // (member name, attempt about to run (1-3), total attempts (4), the previous attempt's error text)
    using RetryCallback = std::function<awaitable<void>(std::string, int, int, std::string)>;
    // (member name, error text)
    using SkipCallback = std::function<awaitable<void>(std::string, std::string)>;

    RotationEngine(std::vector<PanelMemberConfig> panel, Phase3Config phase3_config);

    // The seats in speaking order for the absolute round number `round_num` (1-based): panel order
    // with "fixed"; with "rotating" the order starts at index (round_num - 1) mod n and wraps.
    std::vector<PanelMemberConfig> order_for_round(int round_num) const;

    // Runs `turn` for `member` with up to four attempts under the hard ceiling. Returns true when an
    // attempt succeeded (the skip count is then reset), false when the member was skipped: at once for
    // a ModelConfigError (one skip callback, no retry), otherwise after the fourth failed attempt
    // ("exhausted 4 attempts: <last error>"). A cancellation of the calling task passes through, as
    // does anything a callback throws; no other failure escapes.
    awaitable<bool> run_turn(const PanelMemberConfig& member, Turn turn, RetryCallback on_retry = {},
                             SkipCallback on_permanent_skip = {});

    // The seat's consecutive skips are at least max_consecutive_skips_before_flag.
    bool is_impaired(std::string_view name) const;
    std::vector<std::string> impaired_names() const;
    bool all_impaired() const;
    // The seats that are not impaired, in panel order.
    std::vector<PanelMemberConfig> active_members() const;

    int consecutive_skips(std::string_view name) const;
    // The wait before retry `attempt` (1-based) in seconds; the last delay for higher attempts.
    static int retry_delay_seconds(int attempt);

private:
    std::vector<PanelMemberConfig> panel_;
    Phase3Config config_;
    std::map<std::string, int, std::less<>> consecutive_skips_;
};

}  // namespace qv

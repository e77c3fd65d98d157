// The key health summary printed at start-up: every stored key tested once, concurrently, and the
// outcome listed as valid, problems and not set.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/settings/key_check.hpp"

namespace qv {

struct KeyHealth {
    // Each list in the order in which the checks finished.
    std::vector<std::string> valid;
    std::vector<std::pair<std::string, std::string>> problems;  // slot, error text
    std::vector<std::string> not_set;
};

// Tests the stored key of every secret slot concurrently; a slot without a key is "not set" and costs
// no request. Throws only when the surrounding task is cancelled.
awaitable<KeyHealth> check_key_health(KeyTestOptions options = {});

// The printed block: blank line, rule, title, rule, the valid line, the problems (when any), the
// not-set line (when any), rule, blank line. Every line ends with a line break.
std::string format_key_health(const KeyHealth& health);

// check_key_health, then the block on standard output, each line flushed. A failure of the whole
// check prints "⚠ Startup key verification failed: <error>" instead; nothing is thrown.
awaitable<void> print_key_health_summary(KeyTestOptions options = {});

}  // namespace qv

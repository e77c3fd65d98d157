// Start-up key health: one concurrent key test per stored key, gathered as the checks finish.
#include "backend/settings/key_health.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "backend/settings/secret_store.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// The rule character takes more than one byte in UTF-8, so the rule is built by appending the
// whole piece RULE_WIDTH times rather than by repeating a single char.
constexpr std::string_view RULE_PIECE = "━";
constexpr int RULE_WIDTH = 60;

// One slot's check, recorded into `health` the moment it ends, so the lists keep finishing order.
awaitable<void> check_slot(std::string slot, KeyTestOptions options, std::shared_ptr<KeyHealth> health) {
    // A failure to read the store is listed as a problem with the exception's text, and the slot
    // ends without any request.
    std::optional<std::string> key;
    try {
        key = co_await get_key_async(slot);
    } catch (const std::exception& e) {
        health->problems.emplace_back(slot, e.what());
        co_return;
    }
    // A missing key and an empty stored string both count as not set. Neither reaches test_key,
    // which would otherwise report "Empty key" as a problem.
    if (!key || key->empty()) {
        health->not_set.push_back(slot);
        co_return;
    }
    // test_key reports bad keys and vendor trouble inside the result. An invalid result without
    // error text is still listed as a problem, with an empty message.
    TestResult result = co_await test_key(slot, *key, options);
    if (result.valid) {
        health->valid.push_back(slot);
    } else {
        health->problems.emplace_back(slot, result.error.value_or(""));
    }
}

}  // namespace

awaitable<KeyHealth> check_key_health(KeyTestOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // The record is shared by every spawned check and stays alive as long as any check still holds
    // it.
    auto health = std::make_shared<KeyHealth>();
    using Op = decltype(asio::co_spawn(executor, check_slot({}, options, health), asio::deferred));
    std::vector<Op> ops;
    for (auto slot : SUPPORTED_PROVIDERS)
        ops.push_back(asio::co_spawn(executor, check_slot(std::string(slot), options, health), asio::deferred));
    // Completion order is not needed, because each check records itself as it ends.
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // An exception that escaped a check is rethrown, the first in spawn order, and the gathered
    // lists are discarded.
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    // All checks have ended by now, so the shared record is moved out.
    co_return std::move(*health);
}

std::string format_key_health(const KeyHealth& health) {
    std::string rule;
    for (int i = 0; i < RULE_WIDTH; ++i) rule += RULE_PIECE;
    std::string out = "\n" + rule + "\n  Key health on startup\n" + rule + "\n";
    // The valid line is always printed, with "(none)" when no key passed.
    out += "  ✓ valid:   " + (health.valid.empty() ? std::string("(none)") : text::join(health.valid, ", ")) + "\n";
    if (!health.problems.empty()) {
        out += "  ⚠ problems:\n";
        for (const auto& [slot, error] : health.problems) out += fmt::format("      {}: {}\n", slot, error);
    }
    if (!health.not_set.empty()) out += "  — not set: " + text::join(health.not_set, ", ") + "\n";
    out += rule + "\n\n";
    return out;
}

awaitable<void> print_key_health_summary(KeyTestOptions options) {
    std::string text;
    try {
        text = format_key_health(co_await check_key_health(options));
    } catch (const boost::system::system_error& e) {
        // Cancellation is rethrown so the surrounding task can stop. Any other failure becomes a
        // single message line.
        if (e.code() == asio::error::operation_aborted) throw;
        text = fmt::format("⚠ Startup key verification failed: {}\n", e.what());
    } catch (const std::exception& e) {
        text = fmt::format("⚠ Startup key verification failed: {}\n", e.what());
    }
    // Each piece up to and including a line break is written and flushed on its own, and a
    // trailing piece without a break is written too. For example, "a\nb" goes out as "a\n" and
    // then "b".
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::fwrite(text.data() + start, 1, end - start, stdout);
        std::fflush(stdout);
        start = end;
    }
}

}  // namespace qv

// Retry waits of this module on the shared ladder and scale, with an observer for tests.
#include "backend/consensus/retry.hpp"

#include <mutex>

#include "backend/panel/retry_wait.hpp"

namespace qv {

namespace {

std::mutex observer_mutex;
std::function<void(double)> observer;

}  // namespace

double provider_backoff_seconds(int failed_attempt) {
    return ladder_wait_seconds(Retries::PROVIDER_BACKOFF_SECONDS, failed_attempt);
}

awaitable<void> wait_before_retry(int failed_attempt) {
    const double seconds = provider_backoff_seconds(failed_attempt);
    std::function<void(double)> notify;
    {
        std::lock_guard lock(observer_mutex);
        notify = observer;
    }
    if (notify) notify(seconds);
    asio::steady_timer timer(co_await asio::this_coro::executor, scaled_retry_wait(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

void set_retry_wait_observer(std::function<void(double seconds)> fn) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(fn);
}

}  // namespace qv

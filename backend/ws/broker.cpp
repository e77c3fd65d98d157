// Broker and subscription queues. A subscription's timer serves as its "event ready" signal: it waits
// forever and is cancelled when an event arrives.
#include "backend/ws/broker.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>

namespace qv {

bool is_channel(std::string_view name) {
    return std::find(ALL_CHANNELS.begin(), ALL_CHANNELS.end(), name) != ALL_CHANNELS.end();
}

Subscription::Subscription(asio::any_io_executor executor, std::string session_id, std::string channel)
    : session_id_(std::move(session_id)), channel_(std::move(channel)), ready_(executor) {
    ready_.expires_at(asio::steady_timer::time_point::max());
}

bool Subscription::try_push(Event event) {
    if (queue_.size() >= _QUEUE_MAXSIZE) queue_.pop_front();
    queue_.push_back(std::move(event));
    ready_.cancel();
    return true;
}

awaitable<Event> Subscription::receive() {
    while (queue_.empty()) {
        boost::system::error_code ec;
        ready_.expires_at(asio::steady_timer::time_point::max());
        co_await ready_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A wake-up without an event is the coroutine's own cancellation.
        if (queue_.empty()) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    Event e = std::move(queue_.front());
    queue_.pop_front();
    co_return e;
}

WebSocketBroker::WebSocketBroker(asio::any_io_executor executor) : executor_(std::move(executor)) {}

std::shared_ptr<Subscription> WebSocketBroker::subscribe(std::string_view session_id, std::string_view channel) {
    auto sub = std::make_shared<Subscription>(executor_, std::string(session_id), std::string(channel));
    subscribers_[{std::string(session_id), std::string(channel)}].push_back(sub);
    return sub;
}

void WebSocketBroker::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    auto it = subscribers_.find(std::pair{subscription->session_id(), subscription->channel()});
    if (it == subscribers_.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), subscription), list.end());
    if (list.empty()) subscribers_.erase(it);
}

std::size_t WebSocketBroker::publish(std::string_view session_id, std::string_view channel, json event) {
    if (main_observer_ && channel == "main") main_observer_(session_id, event);
    auto it = subscribers_.find(std::pair{std::string(session_id), std::string(channel)});
    if (it == subscribers_.end()) return 0;
    auto shared = std::make_shared<const json>(std::move(event));
    std::size_t accepted = 0;
    for (const auto& sub : it->second)
        if (sub->try_push(shared)) ++accepted;
    return accepted;
}

std::size_t WebSocketBroker::publish_main(std::string_view s, json e) { return publish(s, "main", std::move(e)); }
std::size_t WebSocketBroker::publish_shorttail(std::string_view s, json e) {
    return publish(s, "shorttail", std::move(e));
}
std::size_t WebSocketBroker::publish_consensus(std::string_view s, json e) {
    return publish(s, "consensus", std::move(e));
}
std::size_t WebSocketBroker::publish_phase(std::string_view s, json e) { return publish(s, "phase", std::move(e)); }
std::size_t WebSocketBroker::publish_context(std::string_view s, json e) {
    return publish(s, "context", std::move(e));
}

}  // namespace qv

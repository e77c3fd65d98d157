// The in-process publish/subscribe hub between the run's producers and the live WebSocket channels.
// Every subscriber has its own bounded queue that drops its oldest event when full, so publishing
// never waits. Single event loop: no locks; call everything from the loop.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/util/json.hpp"

namespace qv {

// The five live channels, in their fixed order.
inline constexpr std::array<std::string_view, 5> ALL_CHANNELS = {"main", "shorttail", "consensus", "phase",
                                                                  "context"};

// True for one of the five channel names.
bool is_channel(std::string_view name);

using Event = std::shared_ptr<const json>;

class Subscription {
public:
    static constexpr std::size_t _QUEUE_MAXSIZE = 256;

    Subscription(asio::any_io_executor executor, std::string session_id, std::string channel);

    const std::string& session_id() const { return session_id_; }
    const std::string& channel() const { return channel_; }

    // Offers an event: drops the oldest waiting one when the queue is full. Always succeeds.
    bool try_push(Event event);

    // Waits for and returns the next event. Throws boost::system::system_error when the waiting
    // coroutine is cancelled.
    awaitable<Event> receive();

    // Events waiting now.
    std::size_t pending() const { return queue_.size(); }

private:
    std::string session_id_;
    std::string channel_;
    std::deque<Event> queue_;
    asio::steady_timer ready_;
};

class WebSocketBroker {
public:
    explicit WebSocketBroker(asio::any_io_executor executor);

    // Makes a subscription for (session, channel) and appends it to that key's list.
    std::shared_ptr<Subscription> subscribe(std::string_view session_id, std::string_view channel);

    // Removes the subscription if present; drops the key when its list becomes empty.
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);

    // Offers the event to every subscriber of (session, channel) in subscription order; returns how
    // many accepted it (0 when nobody listens). Never waits.
    std::size_t publish(std::string_view session_id, std::string_view channel, json event);

    std::size_t publish_main(std::string_view session_id, json event);
    std::size_t publish_shorttail(std::string_view session_id, json event);
    std::size_t publish_consensus(std::string_view session_id, json event);
    std::size_t publish_phase(std::string_view session_id, json event);
    std::size_t publish_context(std::string_view session_id, json event);

    // Called with every event published on a session's `main` channel (the stored messages), before
    // the subscribers get it, whether anybody listens or not; it must not throw. One observer; a
    // second call replaces it.
    using MainObserver = std::function<void(std::string_view session_id, const json& event)>;
    void observe_main(MainObserver observer) { main_observer_ = std::move(observer); }

    // Number of (session, channel) keys with at least one subscriber.
    std::size_t key_count() const { return subscribers_.size(); }

private:
    asio::any_io_executor executor_;
    MainObserver main_observer_;
    std::map<std::pair<std::string, std::string>, std::vector<std::shared_ptr<Subscription>>, std::less<>>
        subscribers_;
};

}  // namespace qv

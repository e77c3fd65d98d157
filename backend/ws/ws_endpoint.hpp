// The live-channel WebSocket endpoint, /ws/{session_id}/{channel}: refuses unknown channels and
// callers from outside this machine without a valid token, then forwards every event the broker
// publishes for that session and channel as one compact JSON text frame.
#pragma once

#include <functional>
#include <string_view>

#include "backend/server/websocket.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

inline constexpr std::string_view LIVE_CHANNEL_PATH = "/ws/{session_id}/{channel}";

// The caller checks the endpoint applies, in this order: a caller from this machine (peer, Host and
// Origin all local) needs nothing more; any other caller must present a valid `token` query parameter.
struct LiveChannelChecks {
    std::function<bool(const RequestHead&)> is_local_caller;
    std::function<bool(const WebSocketConnection&)> token_is_valid;
};

// The endpoint over `broker`, which must outlive it. A refusal closes with code 1008 and the reason
// "Unknown channel '<channel>'" or "Missing or invalid token query parameter". Once accepted, the
// subscription lives until the client goes away (a failed send or the client's close, whichever is
// noticed first) and is always removed. Client messages are read and ignored.
WebSocketHandler make_live_channel_endpoint(WebSocketBroker& broker, LiveChannelChecks checks);

}  // namespace qv

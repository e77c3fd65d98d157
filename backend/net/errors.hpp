// Error kinds of the network layer. Messages name the method and the URL without its query string,
// user info or fragment, and never a header value: keys travel in both.
#pragma once

#include "backend/util/errors.hpp"

namespace qv {

// Any failure of the network layer.
QV_DEFINE_ERROR(NetError, Error);

// An HTTP transfer failed before a complete answer arrived (TLS, protocol, bad URL, ...).
QV_DEFINE_ERROR(HttpError, NetError);
// The connect time-out, the total time-out or the low-speed limit ran out.
QV_DEFINE_ERROR(HttpTimeout, HttpError);
// The host could not be resolved or no connection could be made (refused, unreachable, TLS handshake).
QV_DEFINE_ERROR(HttpConnectError, HttpError);
// More redirects than the call allowed.
QV_DEFINE_ERROR(HttpRedirectLimit, HttpError);

// A host name could not be resolved to any address.
QV_DEFINE_ERROR(ResolveError, NetError);

}  // namespace qv

// Key lookups for code on the event loop: a keychain read can block for a D-Bus round trip or a
// keyring prompt, so the first read of each slot runs on a worker thread of its own.
#pragma once

#include <optional>
#include <string>

#include "backend/net/asio.hpp"

namespace qv {

// get_key(slot) without blocking the loop: answered at once when the slot's keychain item is
// already known (or there is no keychain), else read on the key worker and resumed on the caller's
// executor. Throws what get_key throws (SecretArgumentError for an unknown slot).
awaitable<std::optional<std::string>> get_key_async(std::string slot);

// Reads every key slot not known yet off the loop, so that the plain get_key calls a run makes
// afterwards (the panel's key filter, the moderator, the summariser, the compressor) answer from the
// cache. A slot that cannot be read is left to those callers. Throws only on cancellation.
awaitable<void> warm_key_cache();

}  // namespace qv

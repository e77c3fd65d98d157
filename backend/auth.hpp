// The app token that every caller outside this machine presents, and the test that tells this
// machine's own callers apart. One token per process, kept in a 0600 file so it survives restarts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/util/errors.hpp"

namespace qv {

struct RequestHead;
class WebSocketConnection;

namespace auth {

QV_DEFINE_ERROR(AuthError, Error);

// Paths that need no token (exact match, after the /api prefix is stripped).
inline constexpr std::string_view PUBLIC_PATHS[] = {"/docs",         "/redoc",         "/health",
                                                     "/version",      "/openapi.json",  "/auth/bootstrap"};
// Host names that mean this machine's loopback interface.
inline constexpr std::string_view LOOPBACK_HOSTS[] = {"::1", "localhost", "127.0.0.1"};
// Origins of the front end's development and preview servers.
inline constexpr std::string_view DEV_ORIGINS[] = {"http://localhost:5173", "http://127.0.0.1:5173",
                                                   "http://localhost:4173"};

// .venv/auth.token under the current working directory.
std::filesystem::path default_token_file();

// Returns the token: the one in memory if any; else the token file's trimmed content when non-empty;
// else a new one (32 secure random bytes, URL-safe Base64 without padding: 43 characters) written to
// `token_file` (folder created, file created 0600, no line end). Read and write failures are logged
// and the token then lives in memory only. Throws CryptoError only when no random bytes can be had.
std::string initialize(const std::filesystem::path& token_file = default_token_file());

// The token. Throws AuthError "auth.initialize() must be called during startup" before initialize.
const std::string& get_token();

// True when `provided` is non-empty, a token exists and both are equal (compared in constant time).
bool verify(std::optional<std::string_view> provided);

// True when `host` is one of the loopback host names.
bool is_loopback_host(std::string_view host);

// True when the request comes from this machine's own user: the peer is loopback, no Forwarded,
// X-Forwarded-For or X-Real-IP header is present, the one Host header is a loopback name (localhost,
// 127.0.0.1, [::1], with or without port), and an Origin, when present, is a loopback origin
// (http or https, a loopback host, any port). A request whose peer is unknown is not loopback.
// Requests that fail any part need the token like any other. REST and every WebSocket use this test.
bool peer_is_loopback(const RequestHead& request);

// verify() applied to the upgrade request's `token` query parameter. Closing the connection on false
// is the caller's job.
bool verify_ws_token(const WebSocketConnection& connection);

// Forgets the token in memory so that the next initialize() reads or makes one again (tests).
void reset();

}  // namespace auth
}  // namespace qv

// Device pairing: /auth/bootstrap hands the app token to the host's own browser, /auth/pair-info and
// /auth/pair-qr give an already-paired page the link (and its QR code) that pairs another device.
// The same module prints the start-up banner with the token line.
#pragma once

#include <string_view>

namespace qv {

class App;
class Persistence;
class Router;

// The 401 detail of /auth/bootstrap for any caller that is not the host's own browser.
inline constexpr std::string_view BOOTSTRAP_REFUSED_DETAIL =
    "Bootstrap is only available from localhost. Open the app on the host machine and copy the token from the "
    "launcher terminal.";

// Registers GET /auth/bootstrap, /auth/pair-info and /auth/pair-qr.
void register_pairing_routes(Router& router);

// The start-up banner for `store`'s storage state, printed to standard output and flushed.
void print_startup_banner(const Persistence& store);

// Registers the routes and the start-up banner step.
void mount_pairing_routes(App& app);

}  // namespace qv

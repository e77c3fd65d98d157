// The pairing routes and the start-up banner.
#include "backend/shell/routes/pairing_routes.hpp"

#include <unistd.h>

#include <cstdio>

#include "backend/auth.hpp"
#include "backend/main.hpp"
#include "backend/runtime.hpp"
#include "backend/runtime/links.hpp"
#include "backend/server/router.hpp"
#include "backend/shell/pairing.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// Only the host's own browser may fetch the token: the loopback test (peer, Host, Origin, no
// forwarding headers; a development proxy forwards phones with a LAN Host) and no cross-site fetch
// (a page of another site open in the same browser must not read it).
bool may_bootstrap(const HttpRequest& request) {
    if (!auth::peer_is_loopback(request)) return false;
    auto site = request.header("Sec-Fetch-Site");
    return !site || !text::iequals(text::trim(*site), "cross-site");
}

// Answers that carry the token or a link with it must not be kept by any cache.
HttpResponse no_store(HttpResponse response) {
    response.headers.set("Cache-Control", "no-store");
    return response;
}

}  // namespace

void register_pairing_routes(Router& router) {
    router.get("/auth/bootstrap", [](HttpRequest& request) -> awaitable<HttpResponse> {
        if (!may_bootstrap(request)) co_return no_store(error_response(401, BOOTSTRAP_REFUSED_DETAIL));
        co_return no_store(json_response(json{{"token", auth::get_token()}}));
    });
    router.get("/auth/pair-info", [](HttpRequest&) -> awaitable<HttpResponse> {
        std::string lan_ip = runtime::detect_lan_ip();
        co_return no_store(json_response(json{{"url", shell::pairing_url(lan_ip, auth::get_token())}, {"lan_ip", lan_ip}}));
    });
    router.get("/auth/pair-qr", [](HttpRequest&) -> awaitable<HttpResponse> {
        std::string svg = shell::qr_svg(shell::pairing_url(runtime::detect_lan_ip(), auth::get_token()));
        co_return no_store(text_response(std::move(svg), "image/svg+xml"));
    });
}

void print_startup_banner(const Persistence& store) {
    shell::BannerFacts facts;
    facts.version = std::string(APP_VERSION);
    facts.build_mode = runtime::build_mode_label();
    facts.local_url = runtime::frontend_url_on("localhost", "");
    auto lan_ip = runtime::banner_lan_ip();
    if (lan_ip) facts.lan_url = runtime::frontend_url_on(*lan_ip, "");
    facts.token = auth::get_token();
    // The QR code only helps where someone looks at a terminal and a phone can reach the address.
    if (lan_ip && ::isatty(STDOUT_FILENO) == 1) facts.qr_url = shell::pairing_url(*lan_ip, facts.token);
    try {
        store.get_master_key();
        facts.storage_source = store.master_key_source();
    } catch (const std::exception& e) {
        facts.storage_error = e.what();
    }
    std::string text = shell::format_banner(facts);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void mount_pairing_routes(App& app) {
    register_pairing_routes(app.router());
    app.startup_steps().print_banner = [](App& a) { print_startup_banner(*a.state().store); };
}

}  // namespace qv

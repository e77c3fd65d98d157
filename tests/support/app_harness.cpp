// The in-process app harness.
#include "tests/support/app_harness.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "backend/auth.hpp"
#include "backend/util/env.hpp"

namespace qv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path make_temp_root() {
    std::string pattern = (fs::temp_directory_path() / "qv-harness-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void write_file(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

AppHarness::AppHarness(HarnessOptions options) : root_(make_temp_root()) {
    fs::create_directories(home_dir());
    fs::create_directories(data_dir());
    qv::set_env("HOME", home_dir().string());
    qv::set_env("XDG_DATA_HOME", (home_dir() / ".local" / "share").string());
    qv::set_env("QUORVANE_KEYCHAIN", "off");
    // A route that fetches the release manifest (the update download) reaches nothing outside unless
    // the test has set its own manifest fake (port 9 is the discard port: refused at once).
    if (!qv::env_get("QRVN_UPDATE_MANIFEST_URL")) qv::set_env("QRVN_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/manifest.json");
    auth::reset();

    AppOptions app_options;
    app_options.host = "127.0.0.1";
    app_options.port = 0;
    app_options.data_dir = data_dir();
    app_options.token_file = token_file();
    app_options.log_file = log_file();
    app_options.frontend_dist = fs::path();
    // The key health summary would call the vendors of stored keys and upset exact request counts.
    app_options.key_health_on_start = false;
    // The server must not stop the test process, open a file manager or ask the release site.
    app_options.self_signal = [] {};
    app_options.reveal_file = [](const fs::path&) {};
    app_options.update_check_on_start = false;
    if (options.with_frontend) {
        write_file(frontend_dir() / "index.html", "<html>index</html>");
        write_file(frontend_dir() / "assets" / "app.js", "console.log('app');");
        app_options.frontend_dist = frontend_dir();
    }
    if (options.adjust_options) options.adjust_options(app_options);

    app_ = create_app(ioc_, app_options);
    if (options.before_start) options.before_start(*app_);
    app_->start();
    port_ = app_->port();
    loop_ = std::thread([this] { ioc_.run(); });
}

AppHarness::~AppHarness() {
    boost::asio::post(ioc_, [this] { app_->shutdown(5s); });
    loop_.join();
    app_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string AppHarness::token() const { return auth::get_token(); }

HttpResult AppHarness::request(std::string_view method, std::string_view target, std::string body,
                               const HeaderList& headers) {
    return http_request(port_, method, target, std::move(body), headers);
}

HttpResult AppHarness::get(std::string_view target, const HeaderList& headers) {
    return request("GET", target, {}, headers);
}

HttpResult AppHarness::del(std::string_view target, const HeaderList& headers) {
    return request("DELETE", target, {}, headers);
}

HttpResult AppHarness::post(std::string_view target, const json& body, const HeaderList& headers) {
    return request("POST", target, dump_compact(body), headers);
}

HttpResult AppHarness::put(std::string_view target, const json& body, const HeaderList& headers) {
    return request("PUT", target, dump_compact(body), headers);
}

HttpResult AppHarness::patch(std::string_view target, const json& body, const HeaderList& headers) {
    return request("PATCH", target, dump_compact(body), headers);
}

HeaderList AppHarness::lan(HeaderList extra) {
    extra.emplace_back("X-Forwarded-For", std::string(LAN_ADDRESS));
    return extra;
}

HeaderList AppHarness::with_token(HeaderList extra) const {
    extra.emplace_back("X-App-Token", token());
    return extra;
}

std::unique_ptr<WsClient> AppHarness::websocket(std::string_view target, const HeaderList& headers) {
    return std::make_unique<WsClient>(port_, target, headers);
}

}  // namespace qv::test

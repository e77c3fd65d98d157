// The whole application in-process for integration tests: create_app on 127.0.0.1, port 0, on a
// background loop thread, with its own temporary data folder, HOME, token file and log file and the
// system keychain switched off. Requests go over real sockets through the blocking test clients.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "backend/main.hpp"
#include "tests/support/test_client.hpp"

namespace qv::test {

// An address on the local network that requests claim to come from (through X-Forwarded-For).
inline constexpr std::string_view LAN_ADDRESS = "192.168.1.50";

struct HarnessOptions {
    // Serve a front-end folder holding index.html ("<html>index</html>") and assets/app.js.
    bool with_frontend = false;
    // Last changes to the options create_app gets (key_health_on_start starts out false here).
    std::function<void(AppOptions&)> adjust_options;
    // Runs after create_app and before the server listens (extra routes, start-up steps).
    std::function<void(App&)> before_start;
};

class AppHarness {
public:
    // Sets HOME, XDG_DATA_HOME and QUORVANE_KEYCHAIN=off for the process, forgets any app token
    // held in memory, builds and starts the app. Throws what create_app or App::start throw.
    explicit AppHarness(HarnessOptions options = {});
    // Shuts the app down, joins the loop thread and removes the temporary folders.
    ~AppHarness();
    AppHarness(const AppHarness&) = delete;
    AppHarness& operator=(const AppHarness&) = delete;

    App& app() { return *app_; }
    unsigned short port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / "data"; }
    std::filesystem::path home_dir() const { return root_ / "home"; }
    std::filesystem::path token_file() const { return root_ / "venv" / "auth.token"; }
    std::filesystem::path log_file() const { return root_ / "logs" / "backend.log"; }
    std::filesystem::path frontend_dir() const { return root_ / "frontend"; }
    // The app token (read on the caller's thread; it is written before the server starts).
    std::string token() const;

    HttpResult request(std::string_view method, std::string_view target, std::string body = {},
                       const HeaderList& headers = {});
    HttpResult get(std::string_view target, const HeaderList& headers = {});
    HttpResult del(std::string_view target, const HeaderList& headers = {});
    HttpResult post(std::string_view target, const json& body = json::object(), const HeaderList& headers = {});
    HttpResult put(std::string_view target, const json& body = json::object(), const HeaderList& headers = {});
    HttpResult patch(std::string_view target, const json& body = json::object(), const HeaderList& headers = {});

    // `extra` plus X-Forwarded-For naming a LAN address: the request then counts as a LAN caller's.
    static HeaderList lan(HeaderList extra = {});
    // `extra` plus X-App-Token with the app token.
    HeaderList with_token(HeaderList extra = {}) const;

    // A WebSocket connection to `target` (path and query).
    std::unique_ptr<WsClient> websocket(std::string_view target, const HeaderList& headers = {});

    // Runs `fn` on the loop thread and returns its result (app state may only be touched there).
    template <class Fn>
    auto on_loop(Fn fn) -> std::invoke_result_t<Fn&> {
        using R = std::invoke_result_t<Fn&>;
        std::packaged_task<R()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(ioc_, [&task] { task(); });
        return result.get();
    }

    // Runs a coroutine made by `make` on the loop and waits for its result.
    template <class Make>
    auto await_on_loop(Make make) {
        return boost::asio::co_spawn(ioc_, make(), boost::asio::use_future).get();
    }

private:
    std::filesystem::path root_;
    boost::asio::io_context ioc_{1};
    std::unique_ptr<App> app_;
    std::thread loop_;
    unsigned short port_ = 0;
};

}  // namespace qv::test

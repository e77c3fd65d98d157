// Process entry: optional local ML folder, the browser, then the application on one event loop until
// SIGINT or SIGTERM.
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "backend/consensus/local_encoder.hpp"
#include "backend/encoder/model_hub.hpp"
#include "backend/encoder/sentence_encoder.hpp"
#include "backend/main.hpp"
#include "backend/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// How long open connections and tasks get to wind down after a stop signal.
constexpr auto STOP_GRACE = 5s;

}  // namespace

int main() {
    namespace asio = boost::asio;
    qv::runtime::prepare_local_ml_search_path();
    // The bge_m3 embeddings backend encodes with the native BGE-M3 encoder.
    qv::set_local_encoder_factory(qv::make_bge_m3_factory());

    qv::AppOptions options;
    try {
        options = qv::options_from_environment();
    } catch (const qv::EnvironmentError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }

    // The browser always goes to port 8000: the launcher's fixed address, whatever QUORVANE_PORT says.
    qv::runtime::open_browser_later("http://127.0.0.1:8000/", 1500ms);

    asio::io_context ioc{1};
    std::unique_ptr<qv::App> app;
    // Installed before the server starts: a launcher may pass a stop on as soon as the start-up line
    // appears, and the default action would end the process without the graceful stop.
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec || !app) return;
        // A model download on a worker thread would hold the exit until it ends: stop it now.
        qv::cancel_model_downloads();
        app->shutdown(STOP_GRACE);
    });
    try {
        app = qv::create_app(ioc, options);
        app->start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not start the server: %s\n", e.what());
        return 1;
    }
    ioc.run();
    qv::cancel_model_downloads();
    app.reset();
    return 0;
}

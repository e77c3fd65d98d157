// Requests per second of http_fetch against the loopback fake: one after another, then many at once.
// Usage: bench_http [requests] [concurrency]   (defaults 2000 and 50)
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/net/http_client.hpp"
#include "tests/fakes/fake_server.hpp"

namespace {

using namespace qv;

awaitable<void> sequential(std::string url, int count) {
    for (int i = 0; i < count; ++i) {
        HttpCall call;
        call.url = url;
        HttpReply reply = co_await http_fetch(std::move(call));
        if (reply.status != 200) throw HttpError("unexpected status " + std::to_string(reply.status));
    }
}

// Runs `make()` on a fresh loop and prints the rate.
template <typename Spawn>
void measure(const char* label, int requests, Spawn spawn) {
    asio::io_context ioc{1};
    const auto start = std::chrono::steady_clock::now();
    spawn(ioc);
    ioc.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("bench_http %-28s %6d requests in %7.3f s = %9.0f req/s\n", label, requests, seconds,
                requests / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int concurrency = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    qv::fakes::FakeServer fake;
    fake.script("GET", "/ping", qv::fakes::FakeReply::text(200, "pong"));
    const std::string url = fake.base_url() + "/ping";
    auto fail = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    try {
        measure("sequential GET", requests, [&](asio::io_context& ioc) {
            asio::co_spawn(ioc, sequential(url, requests), fail);
        });
        const std::string label = "concurrent GET (" + std::to_string(concurrency) + " at once)";
        measure(label.c_str(), requests, [&](asio::io_context& ioc) {
            for (int w = 0; w < concurrency; ++w) {
                const int share = requests / concurrency + (w < requests % concurrency ? 1 : 0);
                asio::co_spawn(ioc, sequential(url, share), fail);
            }
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_http failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

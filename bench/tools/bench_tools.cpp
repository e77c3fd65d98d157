// Document retrieval over 1,000 stored chunks of 1024-dimensional vectors (ten encrypted chunk files,
// about 23 MB of JSON): the first search (files read, decrypted and parsed), later searches (vectors
// from the cache), and the longest the event loop went without running while they did.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "backend/tools/doc_retrieval.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/log.hpp"
#include "backend/util/env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int DOCUMENTS = 10;
constexpr int CHUNKS_PER_DOCUMENT = 100;
constexpr int DIMENSIONS = 1024;
constexpr int WARM_RUNS = 15;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

qv::Embedding random_vector(std::mt19937& rng) {
    std::normal_distribution<double> normal;
    qv::Embedding v(DIMENSIONS);
    double norm = 0.0;
    for (double& x : v) norm += (x = normal(rng)) * x;
    for (double& x : v) x /= std::sqrt(norm);
    return v;
}

std::size_t write_documents(const qv::Persistence& store, const std::string& session) {
    std::mt19937 rng(7);
    std::size_t bytes = 0;
    for (int d = 0; d < DOCUMENTS; ++d) {
        const std::string doc_id = fmt::format("01J0000000000000000000{:04d}", d);
        qv::json chunks = qv::json::array();
        for (int c = 0; c < CHUNKS_PER_DOCUMENT; ++c)
            chunks.push_back({{"index", c},
                              {"text", std::string(900, 'a' + c % 26)},
                              {"start_char", c * 850},
                              {"end_char", c * 850 + 900},
                              {"vector", random_vector(rng)}});
        const std::string text = qv::json{{"doc_id", doc_id},
                                          {"name", doc_id + ".pdf"},
                                          {"mime", "application/pdf"},
                                          {"char_count", CHUNKS_PER_DOCUMENT * 850},
                                          {"chunks", chunks}}
                                     .dump();
        bytes += text.size();
        store.atomic_write_encrypted_bytes(store.documents_dir(session) / (doc_id + ".chunks.json"), text);
    }
    return bytes;
}

}  // namespace

int main() {
    qv::set_log_level(qv::LogLevel::error);
    qv::set_env("QUORVANE_KEYCHAIN", "off");
    auto keychain = qv::make_memory_keychain();
    qv::set_system_keychain(keychain);

    std::string tmpl = (fs::temp_directory_path() / "qv-bench-tools-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path root = tmpl;
    const qv::Persistence store(root / "data");
    const std::string session = "S1";
    const std::size_t bytes = write_documents(store, session);

    std::mt19937 rng(11);
    const qv::Embedding query = random_vector(rng);
    auto cache = std::make_shared<qv::ChunkVectorCache>();
    qv::DocRetrieval retrieval(store, [query](std::vector<std::string>) -> qv::awaitable<std::vector<qv::Embedding>> {
        co_return std::vector<qv::Embedding>{query};
    }, cache);

    qv::asio::io_context ioc{1};
    double longest_stall_ms = 0.0;
    bool searching = true;
    // A 1 ms ticker: how late each tick runs is how long the loop was kept from it.
    auto ticker = [&]() -> qv::awaitable<void> {
        qv::asio::steady_timer timer(ioc);
        while (searching) {
            const auto due = Clock::now() + std::chrono::milliseconds(1);
            timer.expires_at(due);
            co_await timer.async_wait(qv::asio::use_awaitable);
            longest_stall_ms = std::max(longest_stall_ms, ms_between(due, Clock::now()));
        }
    };
    double cold_ms = 0.0;
    std::vector<double> warm;
    std::size_t hits = 0;
    auto searches = [&]() -> qv::awaitable<void> {
        auto start = Clock::now();
        hits = (co_await retrieval.search(session, "bridge load limits", 5)).size();
        cold_ms = ms_between(start, Clock::now());
        for (int i = 0; i < WARM_RUNS; ++i) {
            start = Clock::now();
            co_await retrieval.search(session, "bridge load limits", 5);
            warm.push_back(ms_between(start, Clock::now()));
        }
        searching = false;
    };
    qv::asio::co_spawn(ioc, ticker(), qv::asio::detached);
    auto done = qv::asio::co_spawn(ioc, searches(), qv::asio::use_future);
    ioc.run();
    done.get();

    std::sort(warm.begin(), warm.end());
    std::printf("Document retrieval over %d chunks of %d dimensions (%d files, %.1f MB of JSON, %zu hits):\n",
                DOCUMENTS * CHUNKS_PER_DOCUMENT, DIMENSIONS, DOCUMENTS, static_cast<double>(bytes) / 1e6, hits);
    std::printf("  cold search   %8.1f ms  (target <= 1500 ms)\n", cold_ms);
    std::printf("  warm search   %8.1f ms median, %.1f ms worst of %d  (target <= 30 ms)\n", warm[warm.size() / 2],
                warm.back(), WARM_RUNS);
    std::printf("  longest loop stall %5.1f ms  (target <= 20 ms)\n", longest_stall_ms);

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

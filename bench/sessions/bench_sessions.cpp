// Session list latency from the index for 1,000 and 10,000 sessions: the first list (a fresh index that
// reads every record), then steady-state lists (a directory scan and a stat per session, no record
// read), and a check that the steady state indeed opens no session file.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/session/session_index.hpp"
#include "backend/storage/fernet.hpp"
#include "backend/storage/master_key.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/log.hpp"
#include "backend/util/env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int LIST_LIMIT = 100;
constexpr int WARM_RUNS = 20;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void populate(const qv::Persistence& store, int from, int to) {
    for (int i = from; i < to; ++i) {
        const std::string id = fmt::format("S{:08d}", i);
        store.create_session(qv::json{{"id", id},
                                      {"short_id", fmt::format("{:04d}", i + 1)},
                                      {"title", fmt::format("Session {}", i)},
                                      {"topic", "Which plan should we choose for the next quarter?"},
                                      {"status", "concluded"},
                                      {"created_at", fmt::format("2025-01-01T00:00:{:02d}.000Z", i % 60)},
                                      {"updated_at", fmt::format("2025-02-{:02d}T00:00:00.000Z", 1 + i % 28)},
                                      {"mandatsmodus", i % 3 == 0}});
    }
}

// One list as the route does it: bring the index in line with the files, then read the top rows.
std::size_t list_once(qv::SessionIndex& index, const qv::Persistence& store) {
    index.sync_from_store(store);
    return index.list_sessions(LIST_LIMIT).size();
}

void measure(const fs::path& root, const qv::Persistence& store, int sessions) {
    const fs::path index_path = root / fmt::format("index-{}.db", sessions);
    qv::SessionIndex index(index_path);

    auto start = Clock::now();
    list_once(index, store);
    const double first_ms = ms_since(start);

    std::vector<double> runs;
    for (int i = 0; i < WARM_RUNS; ++i) {
        start = Clock::now();
        list_once(index, store);
        runs.push_back(ms_since(start));
    }
    std::sort(runs.begin(), runs.end());

    // With a different master key every record read would fail and prune its row: if the steady-state
    // list still has every row, it read no session file.
    const std::string real_key = qv::get_master_key(store.icloud_dir());
    auto other = qv::make_memory_keychain();
    other->set(qv::MASTER_KEY_ACCOUNT, qv::Fernet::generate_key());
    qv::set_system_keychain(other);
    qv::reset_master_key_cache_for_tests();
    const auto report = index.sync_from_store(store);
    const bool no_reads = report.upserted == 0 && report.pruned.empty() &&
                          static_cast<int>(index.list_sessions(-1).size()) == sessions;
    auto same = qv::make_memory_keychain();
    same->set(qv::MASTER_KEY_ACCOUNT, real_key);
    qv::set_system_keychain(same);
    qv::reset_master_key_cache_for_tests();

    std::printf("%6d sessions  first list (fresh index) %9.1f ms   list median %7.2f ms  p90 %7.2f ms  "
                "session files read: %s\n",
                sessions, first_ms, runs[runs.size() / 2], runs[runs.size() * 9 / 10], no_reads ? "0" : "SOME");
}

}  // namespace

int main() {
    qv::set_log_level(qv::LogLevel::error);
    qv::set_env("QUORVANE_KEYCHAIN", "off");
    auto keychain = qv::make_memory_keychain();
    qv::set_system_keychain(keychain);

    std::string tmpl = (fs::temp_directory_path() / "qv-bench-sessions-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path root = tmpl;
    const qv::Persistence store(root / "data");

    std::printf("Session list from the index (sync with the data folder + top %d rows):\n", LIST_LIMIT);
    int have = 0;
    for (const int sessions : {1000, 10000}) {
        const auto start = Clock::now();
        populate(store, have, sessions);
        std::printf("%6d sessions  written in %.1f s\n", sessions, ms_since(start) / 1000.0);
        have = sessions;
        measure(root, store, sessions);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

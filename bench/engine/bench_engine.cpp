// Whole debates through the application (HTTP start, runner, orchestrator, model client, NLI judge,
// moderator, summariser, encrypted store) against loopback vendor fakes that answer every call after
// a fixed delay. For each round count it prints the wall time, the vendor calls made, the time spent
// waiting on them (the union of the intervals during which at least one call was outstanding, as the
// fakes saw them: from the request read to the answer written) and the engine's own overhead, wall
// minus waiting, in total, per turn and per round. The idle stretches between calls are then summed
// by the kinds of call around them, which shows where the overhead sits. It also prints the loop
// thread's CPU time per turn and, from one more debate per round count with a probe that visits the
// loop every 2 ms, the longest stretch the loop was busy without coming back to its queue (as loop CPU
// time between two visits, which the machine's other load does not inflate, and as wall time).
// Usage: bench_engine [delay_ms [repeats [rounds ...]]]   (defaults 50 ms, 3 debates per round count, 2 4 8)
// The debates of one round count run in one application, a session each, as in a running server; a
// warm-up debate goes first and is not counted.
// The loop CPU per turn is the median over the repeats, printed with its range.
// Each row is the debate with the median overhead among the repeats.
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/util/env.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/debate_rig.hpp"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;
using fakes::CallKind;

struct Seat {
    const char* name;
    const char* provider;
    const char* model;
    const char* stance;
};

// Two seats per vendor, split between two stances that contradict each other, so the consensus
// score stays below any threshold and every round runs.
constexpr Seat SEATS[] = {
    {"Strategist", "anthropic", "claude-sonnet-4-6", "pro"},
    {"Empiricist", "openai", "gpt-5", "contra"},
    {"Skeptic", "anthropic", "claude-sonnet-4-6", "contra"},
    {"Engineer", "openai", "gpt-5", "pro"},
};
constexpr int SEAT_COUNT = static_cast<int>(std::size(SEATS));

// No clarification pause, no consensus exit (a threshold no score reaches), no saturation exit and
// no autonomous end: the debate runs exactly `rounds` rounds.
std::string user_settings(int rounds) {
    std::string yaml = "panel:\n";
    for (const Seat& seat : SEATS) {
        yaml += std::string("  - name: ") + seat.name + "\n    provider: " + seat.provider + "\n    model: " + seat.model +
                "\n    role: You argue the " + seat.stance + " side.\n";
    }
    yaml += "moderator:\n  clarification_pause_enabled: false\n";
    yaml += "consensus:\n  max_rounds: " + std::to_string(rounds) +
            "\n  threshold: 1.0\n  saturation_window: 0\n  allow_autonomous_end: false\n";
    return yaml;
}

void script_panel(fakes::ScriptedPanel& panel) {
    for (const Seat& seat : SEATS) {
        fakes::SeatScript script;
        script.position.stance = seat.stance;
        panel.set_seat(seat.name, script);
    }
}

// One vendor call as a fake saw it.
struct Interval {
    Clock::time_point from;
    Clock::time_point to;
    CallKind kind = CallKind::unknown;
};

// The calls `fake` received between `from` and `to`.
std::vector<Interval> intervals_of(const fakes::VendorFake& fake, Clock::time_point from, Clock::time_point to) {
    const std::vector<fakes::VendorRequest> requests = fake.requests();
    std::vector<Interval> out;
    for (const fakes::FakeExchange& e : fake.exchanges()) {
        if (e.received < from || e.received > to) continue;
        const fakes::VendorRequest& r = requests.at(e.request_index);
        out.push_back({e.received, e.answered, fakes::ScriptedPanel::kind_of(r.system, r.user)});
    }
    return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds used so far by the calling thread.
double thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds used so far by the calling thread: in all, and the part spent in the kernel.
struct ThreadCpu {
    double total = 0;
    double system = 0;
};
ThreadCpu thread_cpu_split() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return {thread_cpu(), static_cast<double>(u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_stime.tv_usec)};
}

// CPU seconds used so far by the whole process (the app, its pool, the fakes, this thread).
double process_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct KindFigures {
    int calls = 0;
    double busy = 0;  // the calls' own durations added up (parallel calls counted each)
};

struct Measured {
    int rounds = 0;
    int rounds_run = 0;
    std::string session_status;
    double wall = 0;
    double waiting = 0;     // union of the call intervals
    double call_sum = 0;    // the call intervals added up
    double loop_cpu = 0;    // CPU time of the app's loop thread, where the engine runs
    double loop_system = 0; // the part of it spent in the kernel
    double process_cpu = 0; // CPU time of the whole process (pool and fakes included)
    std::map<CallKind, KindFigures> kinds;
    // Idle time between calls, keyed by "<kind answered last> -> <kind asked next>" ("start" and
    // "end" for the stretches before the first call and after the last).
    std::map<std::string, std::pair<int, double>> gaps;
    int calls = 0;
    double stall_cpu = 0;   // longest loop CPU between two probe visits (probe runs only)
    double stall_wall = 0;  // longest wait of a probe visit in the loop's queue (probe runs only)

    int turns() const { return rounds * SEAT_COUNT; }
    double overhead() const { return wall - waiting; }
};

// Adds up the union of `calls` between `start` and `end` and files every idle stretch under the
// kinds of call on either side of it.
void measure_timeline(std::vector<Interval> calls, Clock::time_point start, Clock::time_point end, Measured& m) {
    std::sort(calls.begin(), calls.end(), [](const Interval& a, const Interval& b) { return a.from < b.from; });
    Clock::time_point covered = start;  // the end of the union so far
    std::string last_kind = "start";
    for (const Interval& call : calls) {
        m.call_sum += seconds(call.to - call.from);
        KindFigures& k = m.kinds[call.kind];
        ++k.calls;
        k.busy += seconds(call.to - call.from);
        if (call.from > covered) {
            auto& gap = m.gaps[last_kind + " -> " + std::string(fakes::to_string(call.kind))];
            ++gap.first;
            gap.second += seconds(call.from - covered);
            m.waiting += seconds(call.to - call.from);
        } else if (call.to > covered) {
            m.waiting += seconds(call.to - covered);
        }
        if (call.to > covered) {
            covered = call.to;
            last_kind = std::string(fakes::to_string(call.kind));
        }
    }
    if (end > covered) {
        auto& gap = m.gaps[last_kind + " -> end"];
        ++gap.first;
        gap.second += seconds(end - covered);
    }
    m.calls = static_cast<int>(calls.size());
}

// Visits the loop every 2 ms from its own thread until stopped, keeping the longest loop CPU time
// between two visits and the longest a visit waited to run.
class StallProbe {
public:
    explicit StallProbe(test::AppHarness& h) : h_(h), thread_([this] { run(); }) {}
    ~StallProbe() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double longest_cpu() const { return longest_cpu_; }
    double longest_wall() const { return longest_wall_; }

private:
    void run() {
        double last_cpu = -1;
        while (!done_) {
            const Clock::time_point posted = Clock::now();
            double waited = 0;
            const double cpu = h_.on_loop([&] {
                waited = seconds(Clock::now() - posted);
                return thread_cpu();
            });
            if (last_cpu >= 0) longest_cpu_ = std::max(longest_cpu_, cpu - last_cpu);
            longest_wall_ = std::max(longest_wall_, waited);
            last_cpu = cpu;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    test::AppHarness& h_;
    std::atomic<bool> done_{false};
    double longest_cpu_ = 0;
    double longest_wall_ = 0;
    std::thread thread_;
};

// One application, as a running server is, with its vendor fakes: every debate of one round count runs
// in it, one session each, so that what a process sets up once (its loop thread's caches, the
// connections to the vendors) is paid by the warm-up debate and not by every measured one.
class BenchApp {
public:
    BenchApp(int rounds, std::chrono::milliseconds delay)
        : rounds_(rounds), h_(test::with_user_settings(user_settings(rounds))) {
        answer_after(delay);
        h_.on_loop([] { return ::pthread_setname_np(::pthread_self(), "qv-loop"); });  // for perf --comm qv-loop
    }

    // Runs one debate from its HTTP start to the end of the run's task; with `probe`, a stall probe
    // visits the loop meanwhile (its own visits cost loop CPU, so those runs give only the stall
    // figures).
    Measured debate(bool probe = false) {
        const test::HttpResult made = h_.post(
            "/sessions", {{"title", "Bridge"}, {"topic", "Should the city build the bridge?"}, {"goal", "Decide"}});
        if (made.status != 200) throw std::runtime_error("session not created: " + made.body);
        const std::string id = made.json["id"];
        const std::size_t critiques_before = rig_.panel.calls(CallKind::critique).size();

        const ThreadCpu loop_before = h_.on_loop(thread_cpu_split);
        const double process_cpu_before = process_cpu();
        const Clock::time_point start = Clock::now();
        std::optional<StallProbe> stalls;
        if (probe) stalls.emplace(h_);
        const test::HttpResult started = h_.post("/sessions/" + id + "/run");
        if (started.status != 200 || started.json.value("started", false) != true)
            throw std::runtime_error("run not started: " + started.body);
        h_.await_on_loop([&] { return h_.app().state().runner->wait_finished(id, "main"); });
        const Clock::time_point end = Clock::now();

        Measured m;
        if (stalls) {
            stalls->stop();
            m.stall_cpu = stalls->longest_cpu();
            m.stall_wall = stalls->longest_wall();
        }
        m.rounds = rounds_;
        m.wall = seconds(end - start);
        m.process_cpu = process_cpu() - process_cpu_before;
        const ThreadCpu loop_after = h_.on_loop(thread_cpu_split);
        m.loop_cpu = loop_after.total - loop_before.total;
        m.loop_system = loop_after.system - loop_before.system;
        m.session_status = h_.get("/sessions/" + id + "/run/status").json.value("session_status", "");
        const auto critiques = rig_.panel.calls(CallKind::critique);
        for (std::size_t i = critiques_before; i < critiques.size(); ++i)
            m.rounds_run = std::max(m.rounds_run, critiques[i].round);
        std::vector<Interval> calls = intervals_of(rig_.anthropic, start, end);
        const std::vector<Interval> openai = intervals_of(rig_.openai, start, end);
        calls.insert(calls.end(), openai.begin(), openai.end());
        measure_timeline(std::move(calls), start, end, m);
        return m;
    }

private:
    // Every vendor call answered by the scripted panel after at least `delay`.
    void answer_after(std::chrono::milliseconds delay) {
        script_panel(rig_.panel);
        fakes::VendorResponder responder = [&panel = rig_.panel, delay](const fakes::VendorRequest& request) {
            fakes::VendorScript script = fakes::vendor_script(panel.respond(request.system, request.user));
            script.delay = std::max(script.delay, delay);
            return std::optional(std::move(script));
        };
        rig_.anthropic.set_responder(responder);
        rig_.openai.set_responder(responder);
    }

    int rounds_;
    test::DebateRig rig_;
    test::AppHarness h_;
};

void print_details(const Measured& m) {
    std::printf("\nvendor calls (%d rounds): %d, their durations added up %.3f s (parallel calls overlap)\n", m.rounds,
                m.calls, m.call_sum);
    std::printf("by kind: calls, mean duration as the fake saw it\n");
    for (const auto& [kind, k] : m.kinds)
        std::printf("  %-10s %5d  %7.1f ms\n", std::string(fakes::to_string(kind)).c_str(), k.calls,
                    1000.0 * k.busy / k.calls);
    std::vector<std::pair<std::string, std::pair<int, double>>> gaps(m.gaps.begin(), m.gaps.end());
    std::sort(gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
    std::printf("\nidle time with no call outstanding (%d rounds), by the calls around it: count, total, mean\n",
                m.rounds);
    for (const auto& [between, gap] : gaps)
        std::printf("  %-24s %5d  %8.1f ms  %6.2f ms\n", between.c_str(), gap.first, 1000.0 * gap.second,
                    1000.0 * gap.second / gap.first);
}

// The run with the median overhead among `repeats` debates of `rounds` rounds, with the smallest and
// largest overhead share seen; throws when a debate ends early.
struct Repeated {
    Measured median;
    double least_share = 0;
    double most_share = 0;
    // Loop CPU per turn over the repeats: its own median and range (the machine's noise moves it
    // independently of the overhead the runs are ordered by).
    double loop_cpu_median = 0;
    double loop_cpu_least = 0;
    double loop_cpu_most = 0;
    Measured probed;  // one more debate with the stall probe
};

Repeated run_repeated(int rounds, int repeats, std::chrono::milliseconds delay) {
    BenchApp app(rounds, delay);
    app.debate();  // warm-up: what the process sets up once stays out of the figures
    std::vector<Measured> runs;
    for (int i = 0; i < repeats; ++i) {
        Measured m = app.debate();
        if (m.session_status != "concluded" || m.rounds_run != rounds) {
            throw std::runtime_error("the " + std::to_string(rounds) + "-round debate ended as \"" + m.session_status +
                                     "\" after " + std::to_string(m.rounds_run) + " rounds");
        }
        runs.push_back(std::move(m));
    }
    std::sort(runs.begin(), runs.end(), [](const Measured& a, const Measured& b) { return a.overhead() < b.overhead(); });
    auto share = [](const Measured& m) { return 100.0 * m.overhead() / m.wall; };
    double least = share(runs.front());
    double most = least;
    for (const Measured& m : runs) {
        least = std::min(least, share(m));
        most = std::max(most, share(m));
    }
    std::vector<double> loop_cpu;
    for (const Measured& m : runs) loop_cpu.push_back(m.loop_cpu / m.turns());
    std::sort(loop_cpu.begin(), loop_cpu.end());
    const double loop_median = loop_cpu.size() % 2 == 1
                                   ? loop_cpu[loop_cpu.size() / 2]
                                   : (loop_cpu[loop_cpu.size() / 2 - 1] + loop_cpu[loop_cpu.size() / 2]) / 2;
    Measured probed = app.debate(true);
    Repeated out{runs[runs.size() / 2], least, most, loop_median, loop_cpu.front(), loop_cpu.back(), {}};
    out.probed = std::move(probed);
    return out;
}

void print_summary(const std::vector<Repeated>& results) {
    std::printf("%6s %6s %8s %6s %10s %11s %9s %15s %13s %14s %10s %10s\n", "rounds", "turns", "wall_s", "calls",
                "waiting_s", "overhead_s", "overhead", "(least-most)", "overhead/turn", "overhead/round", "loop_cpu_s",
                "proc_cpu_s");
    for (const Repeated& r : results) {
        const Measured& m = r.median;
        std::printf("%6d %6d %8.3f %6d %10.3f %11.3f %8.2f%% %6.2f-%6.2f%% %10.1f ms %11.1f ms %10.3f %10.3f\n",
                    m.rounds, m.turns(), m.wall, m.calls, m.waiting, m.overhead(), 100.0 * m.overhead() / m.wall,
                    r.least_share, r.most_share, 1000.0 * m.overhead() / m.turns(), 1000.0 * m.overhead() / m.rounds,
                    m.loop_cpu, m.process_cpu);
    }
    std::printf("\nloop thread: CPU per turn (target <= 2 ms; median of the debates, with their range) and the longest\n"
                "busy stretch (target < 20 ms)\n");
    std::printf("%6s %18s %16s %26s %27s %12s\n", "rounds", "loop_cpu/turn", "(least-most)", "longest stall (loop CPU)",
                "longest wait in queue (wall)", "kernel share");
    for (const Repeated& r : results) {
        const Measured& m = r.median;
        const double kernel = m.loop_cpu > 0 ? 100.0 * m.loop_system / m.loop_cpu : 0.0;
        std::printf("%6d %15.2f ms %7.2f-%5.2f ms %23.1f ms %24.1f ms %11.0f%%\n", m.rounds, 1000.0 * r.loop_cpu_median,
                    1000.0 * r.loop_cpu_least, 1000.0 * r.loop_cpu_most, 1000.0 * r.probed.stall_cpu,
                    1000.0 * r.probed.stall_wall, kernel);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::milliseconds delay(argc > 1 ? std::max(0, std::atoi(argv[1])) : 50);
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<int> round_counts;
    for (int i = 3; i < argc; ++i) round_counts.push_back(std::max(1, std::atoi(argv[i])));
    if (round_counts.empty()) round_counts = {2, 4, 8};

    if (!qv::env_get("QUORVANE_LOG_LEVEL")) qv::set_env("QUORVANE_LOG_LEVEL", "WARNING");  // the app's per-call log lines would drown the figures
    fakes::use_word_encoder();
    try {
        std::printf("bench_engine: %d seats, every vendor call answered after %lld ms; median of %d debates each\n",
                    SEAT_COUNT, static_cast<long long>(delay.count()), repeats);
        std::vector<Repeated> results;
        for (int rounds : round_counts) results.push_back(run_repeated(rounds, repeats, delay));
        print_summary(results);
        print_details(results.back().median);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_engine failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

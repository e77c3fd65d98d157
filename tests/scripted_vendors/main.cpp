// Serves the four model vendors and Voyage embeddings on loopback ports, answering every model call
// from the scripted panel, prints the base-URL variables to export, and runs until SIGINT or SIGTERM.
//
// Without options every seat agrees from the start. Options shape a livelier debate for browser
// tests and demonstrations:
//   --delay-ms N         every Phase 1 position and every critique turn answers after N ms
//   --disagree-rounds N  seats alternate between two stances until round N, then all agree
//   --ask-when TEXT      when a Phase 1 prompt contains TEXT, two seats ask the user the same question
//   --slow-when TEXT     when a Phase 1 or critique prompt contains TEXT, it answers after
//                        --slow-delay-ms N instead (default 600): a debate that stays running long
//                        enough to be stopped by hand
//   --dissent            the synthesis reports a dissenting point and an open question
//
// A rewording of the result (the reframer's call, known by its system prompt) is answered with
// REWORDED_RESULT, the same for every style; one whose prompt holds REFRAME_CUT_MARKER (a reader's
// question can carry it) comes back cut off at the output cap, which the server refuses.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/voyage_fake.hpp"

namespace {

using namespace qv::fakes;

struct Options {
    std::chrono::milliseconds delay{0};
    int disagree_rounds = 0;
    std::string ask_when;
    std::string slow_when;
    std::chrono::milliseconds slow_delay{600};
    bool dissent = false;
};

// The default panel's seats, in panel order.
constexpr const char* SEATS[] = {"Strategist", "Empiricist", "Synthesist", "Contrarian"};

// Markdown with what the page must draw (a heading, emphasis, a list, an http link) and what it must
// keep as text (raw HTML, a javascript: link).
constexpr const char* REWORDED_RESULT =
    "## In plain words\n\n"
    "Build the bridge in **two phases**; the second phase waits for the traffic study.\n\n"
    "- The cost stays under the ceiling.\n"
    "- Dissent: one seat would start at once.\n\n"
    "<img src=x onerror=\"window.injected=1\"> [study](https://example.org/study) "
    "[run me](javascript:window.linked=1)";
constexpr const char* REFRAME_CUT_MARKER = "[cut]";
constexpr const char* REWRITER_PROMPT_HEAD = "You are a REWRITER";

constexpr const char* CLARIFICATION_QUESTION = "Which budget ceiling should the recommendation respect?";

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--delay-ms N] [--disagree-rounds N] [--ask-when TEXT] [--slow-when TEXT] "
                 "[--slow-delay-ms N] [--dissent]\n", program);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--dissent") {
            options.dissent = true;
            continue;
        }
        if (i + 1 >= argc) usage(argv[0]);
        const char* value = argv[++i];
        if (flag == "--delay-ms") {
            options.delay = std::chrono::milliseconds(std::atoi(value));
        } else if (flag == "--disagree-rounds") {
            options.disagree_rounds = std::atoi(value);
        } else if (flag == "--ask-when") {
            options.ask_when = value;
        } else if (flag == "--slow-when") {
            options.slow_when = value;
        } else if (flag == "--slow-delay-ms") {
            options.slow_delay = std::chrono::milliseconds(std::atoi(value));
        } else {
            usage(argv[0]);
        }
    }
    return options;
}

// Three panels alike but for one thing each: the asking one has two seats ask the user a question in
// Phase 1, the slow one answers after the slow delay. Prompts with a marker go to the marked panel.
void script(ScriptedPanel& panel, Options options, bool asking, bool slow) {
    if (slow) options.delay = options.slow_delay;
    for (std::size_t i = 0; i < std::size(SEATS); ++i) {
        SeatScript seat;
        const std::string contrary = i % 2 == 1 && options.disagree_rounds > 0 ? "contra" : "pro";
        seat.position.stance = contrary;
        seat.position.delay = options.delay;
        if (asking && i < 2) seat.position.questions = {CLARIFICATION_QUESTION};
        const int agree_from = options.disagree_rounds;
        const auto delay = options.delay;
        seat.turn = [contrary, agree_from, delay](int round) {
            TurnScript turn;
            turn.stance = round < agree_from ? contrary : "pro";
            turn.consensus_ready = agree_from > 0 && round >= agree_from;
            turn.delay = delay;
            return turn;
        };
        panel.set_seat(SEATS[i], std::move(seat));
    }
}

// Adds a dissenting point and an open question to a synthesis answer.
void add_dissent(ScriptedReply& reply) {
    auto answer = scripted_json::parse(reply.text, nullptr, false);
    if (!answer.is_object()) return;
    answer["dissent"] = scripted_json::array(
        {scripted_json{{"topic", "Timing of the first phase"},
                       {"positions", scripted_json{{"Empiricist", "Wait for the traffic study."},
                                                   {"Contrarian", "Start now; the study will not change the answer."}}}}});
    answer["open_questions"] = scripted_json::array({"How will maintenance be funded after year ten?"});
    reply.text = answer.dump();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Block the stop signals before the fakes start their threads, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ScriptedPanel panel;
    ScriptedPanel asking_panel;
    ScriptedPanel slow_panel;
    script(panel, options, false, false);
    script(asking_panel, options, true, false);
    script(slow_panel, options, false, true);
    AnthropicFake anthropic;
    OpenAiFake openai;
    GoogleFake google;
    MistralFake mistral;
    VoyageFake voyage;
    const VendorResponder respond = [&](const VendorRequest& request) -> std::optional<VendorScript> {
        if (request.system.find(REWRITER_PROMPT_HEAD) != std::string::npos) {
            std::printf("# reframe call to %s\n", request.model.c_str());
            std::fflush(stdout);
            if (request.system.find(REFRAME_CUT_MARKER) != std::string::npos)
                return VendorScript::truncated("## In plain words\n\nBuild the");
            return VendorScript::answer(REWORDED_RESULT);
        }
        const CallKind kind = ScriptedPanel::kind_of(request.system, request.user);
        // A key test (settings, onboarding) sends one "ok" and no system prompt: every key passes.
        if (kind == CallKind::unknown && request.system.empty() && request.user == "ok") return VendorScript::answer("ok");
        std::printf("# %s call%s%s\n", std::string(to_string(kind)).c_str(), request.model.empty() ? "" : " to ",
                    request.model.c_str());
        std::fflush(stdout);
        const auto marked = [&](const std::string& marker) {
            return !marker.empty() && request.user.find(marker) != std::string::npos;
        };
        ScriptedPanel* chosen = &panel;
        if (kind == CallKind::phase1 && marked(options.ask_when)) chosen = &asking_panel;
        else if ((kind == CallKind::phase1 || kind == CallKind::critique) && marked(options.slow_when)) chosen = &slow_panel;
        ScriptedReply reply = chosen->respond(request.system, request.user);
        if (kind == CallKind::synthesis && options.dissent && reply.failure == Failure::none) add_dissent(reply);
        return vendor_script(reply);
    };
    for (VendorFake* fake : {static_cast<VendorFake*>(&anthropic), static_cast<VendorFake*>(&openai),
                             static_cast<VendorFake*>(&google), static_cast<VendorFake*>(&mistral)})
        fake->set_responder(respond);

    std::printf("export QUORVANE_ANTHROPIC_BASE_URL=%s\n", anthropic.base_url().c_str());
    std::printf("export QUORVANE_OPENAI_BASE_URL=%s\n", openai.base_url().c_str());
    std::printf("export QUORVANE_GOOGLE_BASE_URL=%s\n", google.base_url().c_str());
    std::printf("export QUORVANE_MISTRAL_BASE_URL=%s\n", mistral.base_url().c_str());
    std::printf("export QUORVANE_VOYAGE_BASE_URL=%s\n", voyage.base_url().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

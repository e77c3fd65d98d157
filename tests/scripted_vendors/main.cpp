// Serves the four model vendors and Voyage embeddings on loopback ports, answering every model call
// from the scripted panel (every seat agrees), prints the base-URL variables to export, and runs
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <optional>

#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/voyage_fake.hpp"

int main() {
    using namespace qv::fakes;
    // Block the stop signals before the fakes start their threads, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ScriptedPanel panel;
    AnthropicFake anthropic;
    OpenAiFake openai;
    GoogleFake google;
    MistralFake mistral;
    VoyageFake voyage;
    const VendorResponder respond = [&panel](const VendorRequest& request) -> std::optional<VendorScript> {
        std::printf("# %s call%s%s\n", std::string(to_string(ScriptedPanel::kind_of(request.system, request.user))).c_str(),
                    request.model.empty() ? "" : " to ", request.model.c_str());
        std::fflush(stdout);
        return vendor_script(panel.respond(request.system, request.user));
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

// What a whole debate through the application needs besides the app: a scripted panel answering
// through the Anthropic and OpenAI loopback fakes, the vendor base URLs pointed at them and keys for
// both in an in-memory keychain, all for the life of the rig.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "tests/fakes/scripted_panel.hpp"
#include "tests/fakes/vendor_fakes.hpp"
#include "tests/support/app_harness.hpp"

namespace qv::test {

// A process keychain in memory holding keys ("test-key-<slot>") for exactly the given slots; no key
// variable in the environment can add one.
void use_keys(std::initializer_list<std::string_view> slots);

// User settings for the rig's vendors: three seats (Strategist and Skeptic on Anthropic, Empiricist on
// OpenAI) and no clarification pause. Tests append their own sections.
extern const char* const RIG_PANEL_YAML;

// Harness options whose data folder starts with `yaml` as the user's settings.
HarnessOptions with_user_settings(std::string yaml);

class DebateRig {
public:
    // Starts the fakes, points QUORVANE_ANTHROPIC_BASE_URL / QUORVANE_OPENAI_BASE_URL at them and
    // stores keys for both vendors.
    DebateRig();
    // Drops the panel's call hook, the keychain and the base-URL variables.
    ~DebateRig();
    DebateRig(const DebateRig&) = delete;
    DebateRig& operator=(const DebateRig&) = delete;

    fakes::ScriptedPanel panel;
    fakes::AnthropicFake anthropic;
    fakes::OpenAiFake openai;
};

}  // namespace qv::test

// The scripted panel and vendor fakes set up for whole debates through the application.
#include "tests/support/debate_rig.hpp"

#include <stdlib.h>

#include <fstream>

#include "backend/settings/secret_store.hpp"
#include "backend/util/keychain.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "backend/util/env.hpp"

namespace qv::test {

const char* const RIG_PANEL_YAML = R"(panel:
  - name: Strategist
    provider: anthropic
    model: claude-sonnet-4-6
    role: You are a strategist.
  - name: Empiricist
    provider: openai
    model: gpt-5
    role: You are an empiricist.
  - name: Skeptic
    provider: anthropic
    model: claude-sonnet-4-6
    role: You are a skeptic.
moderator:
  clarification_pause_enabled: false
)";

void use_keys(std::initializer_list<std::string_view> slots) {
    for (std::string_view slot : SUPPORTED_PROVIDERS) qv::set_env(std::string(key_env_var(slot)).c_str(), std::nullopt);
    set_system_keychain(make_memory_keychain());
    reset_keychain_probe();
    for (std::string_view slot : slots) set_key(slot, "test-key-" + std::string(slot));
}

HarnessOptions with_user_settings(std::string yaml) {
    HarnessOptions options;
    options.before_start = [yaml = std::move(yaml)](App& app) {
        const std::filesystem::path config = *app.options().data_dir / "config";
        std::filesystem::create_directories(config);
        std::ofstream(config / "user_settings.yaml") << yaml;
    };
    return options;
}

DebateRig::DebateRig() {
    qv::set_env("QUORVANE_ANTHROPIC_BASE_URL", anthropic.base_url());
    qv::set_env("QUORVANE_OPENAI_BASE_URL", openai.base_url());
    anthropic.set_responder(fakes::panel_responder(panel));
    openai.set_responder(fakes::panel_responder(panel));
    use_keys({"anthropic", "openai"});
}

DebateRig::~DebateRig() {
    panel.on_call(nullptr);
    set_system_keychain(nullptr);
    qv::set_env("QUORVANE_ANTHROPIC_BASE_URL", std::nullopt);
    qv::set_env("QUORVANE_OPENAI_BASE_URL", std::nullopt);
}

}  // namespace qv::test

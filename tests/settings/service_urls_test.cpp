// Base URLs of the outside services: public defaults, per-service environment overrides read at call time.
#include <gtest/gtest.h>

#include <set>

#include "backend/settings/service_urls.hpp"
#include "tests/settings/support.hpp"

namespace qv {
namespace {

using test::ScopedEnv;

TEST(ServiceUrls, DefaultsArePublicHttpsAddresses) {
    struct Case {
        Service service;
        const char* url;
    };
    const Case cases[] = {
        {Service::anthropic, "https://api.anthropic.com"},
        {Service::openai, "https://api.openai.com"},
        {Service::google, "https://generativelanguage.googleapis.com"},
        {Service::mistral, "https://api.mistral.ai"},
        {Service::voyage, "https://api.voyageai.com"},
        {Service::tavily, "https://api.tavily.com"},
        {Service::brave, "https://api.search.brave.com"},
        {Service::ncbi_eutils, "https://eutils.ncbi.nlm.nih.gov"},
        {Service::pushover, "https://api.pushover.net"},
        {Service::model_hub, "https://huggingface.co"},
    };
    for (const auto& c : cases) {
        ScopedEnv unset(std::string(service_endpoint(c.service).env_var).c_str(), std::nullopt);
        EXPECT_EQ(service_base_url(c.service), c.url);
    }
    std::set<std::string_view> names, vars;
    for (std::size_t i = 0; i < SERVICE_ENDPOINTS.size(); ++i) {
        const auto& e = SERVICE_ENDPOINTS[i];
        EXPECT_EQ(static_cast<std::size_t>(e.service), i);  // the table is indexed by the enum
        EXPECT_TRUE(e.default_url.starts_with("https://")) << e.name;
        EXPECT_FALSE(e.default_url.ends_with("/")) << e.name;
        EXPECT_EQ(e.env_var, "QUORVANE_" + [&] {
            std::string up(e.name);
            for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return up;
        }() + "_BASE_URL");
        EXPECT_EQ(service_from_name(e.name), e.service);
        names.insert(e.name);
        vars.insert(e.env_var);
    }
    EXPECT_EQ(names.size(), SERVICE_ENDPOINTS.size());
    EXPECT_EQ(vars.size(), SERVICE_ENDPOINTS.size());
    EXPECT_EQ(service_from_name("openai_typo"), std::nullopt);
}

TEST(ServiceUrls, EnvironmentOverridesAreReadOnEveryCall) {
    {
        ScopedEnv v("QUORVANE_OPENAI_BASE_URL", "http://127.0.0.1:41234/");
        EXPECT_EQ(service_base_url(Service::openai), "http://127.0.0.1:41234");
    }
    {
        ScopedEnv v("QUORVANE_OPENAI_BASE_URL", " http://127.0.0.1:5/prefix// ");
        EXPECT_EQ(service_base_url(Service::openai), "http://127.0.0.1:5/prefix");
    }
    {
        ScopedEnv blank("QUORVANE_VOYAGE_BASE_URL", "  ");
        EXPECT_EQ(service_base_url(Service::voyage), "https://api.voyageai.com");
    }
    ScopedEnv hub("QUORVANE_MODEL_HUB_BASE_URL", "http://127.0.0.1:9");
    EXPECT_EQ(service_base_url(Service::model_hub), "http://127.0.0.1:9");
    EXPECT_EQ(service_base_url(Service::openai), "https://api.openai.com");
}

TEST(ServiceUrls, ManifestAddressHonoursBothVariablesInOrder) {
    ScopedEnv a("QRVN_UPDATE_MANIFEST_URL", std::nullopt);
    ScopedEnv b("QUORVANE_RELEASE_MANIFEST_BASE_URL", std::nullopt);
    const std::string builtin(service_endpoint(Service::release_manifest).default_url);
    EXPECT_EQ(service_base_url(Service::release_manifest), builtin);
    {
        ScopedEnv own("QUORVANE_RELEASE_MANIFEST_BASE_URL", "http://127.0.0.1:7/m.json");
        EXPECT_EQ(service_base_url(Service::release_manifest), "http://127.0.0.1:7/m.json");
        ScopedEnv legacy("QRVN_UPDATE_MANIFEST_URL", "http://127.0.0.1:8/latest/");
        EXPECT_EQ(service_base_url(Service::release_manifest), "http://127.0.0.1:8/latest/");
    }
    EXPECT_EQ(service_base_url(Service::release_manifest), builtin);
}

}  // namespace
}  // namespace qv

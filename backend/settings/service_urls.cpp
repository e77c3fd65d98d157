// The table of outside services and the call-time look-up of their base URLs.
#include "backend/settings/service_urls.hpp"

#include "backend/util/env.hpp"

namespace qv {

const std::array<ServiceEndpoint, 18> SERVICE_ENDPOINTS{{
    {Service::anthropic, "anthropic", "QUORVANE_ANTHROPIC_BASE_URL", "https://api.anthropic.com"},
    {Service::openai, "openai", "QUORVANE_OPENAI_BASE_URL", "https://api.openai.com"},
    {Service::google, "google", "QUORVANE_GOOGLE_BASE_URL", "https://generativelanguage.googleapis.com"},
    {Service::mistral, "mistral", "QUORVANE_MISTRAL_BASE_URL", "https://api.mistral.ai"},
    {Service::voyage, "voyage", "QUORVANE_VOYAGE_BASE_URL", "https://api.voyageai.com"},
    {Service::tavily, "tavily", "QUORVANE_TAVILY_BASE_URL", "https://api.tavily.com"},
    {Service::brave, "brave", "QUORVANE_BRAVE_BASE_URL", "https://api.search.brave.com"},
    {Service::ncbi_eutils, "ncbi_eutils", "QUORVANE_NCBI_EUTILS_BASE_URL", "https://eutils.ncbi.nlm.nih.gov"},
    {Service::arxiv, "arxiv", "QUORVANE_ARXIV_BASE_URL", "https://export.arxiv.org"},
    {Service::pushover, "pushover", "QUORVANE_PUSHOVER_BASE_URL", "https://api.pushover.net"},
    {Service::release_manifest, "release_manifest", "QUORVANE_RELEASE_MANIFEST_BASE_URL",
     "https://quorvane.app/releases/manifest.json"},
    {Service::model_hub, "model_hub", "QUORVANE_MODEL_HUB_BASE_URL", "https://huggingface.co"},
    {Service::anthropic_status, "anthropic_status", "QUORVANE_ANTHROPIC_STATUS_BASE_URL", "https://status.anthropic.com"},
    {Service::openai_status, "openai_status", "QUORVANE_OPENAI_STATUS_BASE_URL", "https://status.openai.com"},
    {Service::google_cloud_status, "google_cloud_status", "QUORVANE_GOOGLE_CLOUD_STATUS_BASE_URL",
     "https://status.cloud.google.com"},
    {Service::voyage_status, "voyage_status", "QUORVANE_VOYAGE_STATUS_BASE_URL", "https://status.voyageai.com"},
    {Service::tavily_status, "tavily_status", "QUORVANE_TAVILY_STATUS_BASE_URL", "https://status.tavily.com"},
    {Service::brave_status, "brave_status", "QUORVANE_BRAVE_STATUS_BASE_URL", "https://status.brave.com"},
}};

const ServiceEndpoint& service_endpoint(Service service) {
    return SERVICE_ENDPOINTS[static_cast<std::size_t>(service)];
}

namespace {

std::optional<std::string> override_of(const char* var) {
    auto value = env_nonempty(var);
    if (!value) return std::nullopt;
    std::string v = *value;
    auto b = v.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    v = v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
    return v;
}

}  // namespace

std::string service_base_url(Service service) {
    const auto& e = service_endpoint(service);
    if (service == Service::release_manifest) {
        if (auto v = override_of("QRVN_UPDATE_MANIFEST_URL")) return *v;
        if (auto v = override_of(std::string(e.env_var).c_str())) return *v;
        return std::string(e.default_url);
    }
    auto v = override_of(std::string(e.env_var).c_str());
    if (!v) return std::string(e.default_url);
    while (!v->empty() && v->back() == '/') v->pop_back();
    return v->empty() ? std::string(e.default_url) : *v;
}

std::optional<Service> service_from_name(std::string_view name) {
    for (const auto& e : SERVICE_ENDPOINTS) {
        if (e.name == name) return e.service;
    }
    return std::nullopt;
}

}  // namespace qv

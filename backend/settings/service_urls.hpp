// Where every outside service lives. Each base URL has a public default and an environment variable
// that replaces it (tests point them at loopback fakes); the variable is read on every call.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class Service {
    anthropic,            // Messages API
    openai,               // Chat Completions
    google,               // Gemini (Generative Language API)
    mistral,              // OpenAI-compatible chat completions
    voyage,               // Voyage AI embeddings
    tavily,               // Tavily search
    brave,                // Brave Search
    ncbi_eutils,          // NCBI E-utilities (PubMed)
    arxiv,                // arXiv query API
    pushover,             // Pushover messages
    release_manifest,     // the release manifest: a full address, not a base
    model_hub,            // where local embedding weights are downloaded from
    anthropic_status,     // the vendors' public status feeds
    openai_status,
    google_cloud_status,
    voyage_status,
    tavily_status,
    brave_status,
};

struct ServiceEndpoint {
    Service service;
    std::string_view name;         // e.g. "openai"
    std::string_view env_var;      // e.g. "QUORVANE_OPENAI_BASE_URL"
    std::string_view default_url;  // scheme and host, without a trailing slash
};

// Every service, in declaration order.
extern const std::array<ServiceEndpoint, 18> SERVICE_ENDPOINTS;

// The service's entry in SERVICE_ENDPOINTS.
const ServiceEndpoint& service_endpoint(Service service);

// The base URL to call now: the service's variable when set and not blank (trailing slashes
// removed), else the public default. Callers append the documented paths ("/v1/messages"). For
// release_manifest it is the manifest's full address, and QRVN_UPDATE_MANIFEST_URL wins over
// QUORVANE_RELEASE_MANIFEST_BASE_URL.
std::string service_base_url(Service service);

// The service whose name is `name`, or nothing.
std::optional<Service> service_from_name(std::string_view name);

}  // namespace qv

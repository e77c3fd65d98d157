// Vendor status: a poll of the vendors' public status feeds, so the user learns of an incident before
// starting a long debate. Advisory only: every failure is an "unknown" record, nothing throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/util/json.hpp"

namespace qv {

enum class Indicator { none, minor, major, critical, maintenance, unknown };

// "none", "minor", ...
std::string_view indicator_name(Indicator indicator);

struct ProviderStatus {
    std::string provider;
    Indicator indicator = Indicator::unknown;
    std::string description;
    std::string status_page_url;  // the vendor's page for people, not the feed
    std::optional<std::string> error;
};

// provider, indicator, description, status_page_url, error, is_healthy (none or unknown),
// needs_attention (minor, major or critical).
json provider_status_json(const ProviderStatus& status);

inline constexpr std::chrono::milliseconds STATUS_CHECK_TIMEOUT{std::chrono::seconds(5)};

struct StatusCheckOptions {
    std::chrono::milliseconds timeout = STATUS_CHECK_TIMEOUT;
};

// The status of anthropic, openai, tavily, brave, voyage and google, in that order, read concurrently
// (one request each, redirects followed over http and https only). Never throws for feed trouble.
awaitable<std::vector<ProviderStatus>> check_all_providers(StatusCheckOptions options = {});

// Provider -> provider_status_json, in the order given.
json provider_statuses_json(const std::vector<ProviderStatus>& statuses);

}  // namespace qv

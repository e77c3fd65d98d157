// Help cards: one explanatory card per secret slot for the onboarding wizard and the Settings page.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "backend/util/json.hpp"

namespace qv {

struct ProviderHelp {
    std::string_view provider;  // the slot id
    std::string_view display_name;
    bool mandatory = false;
    std::string_view what_is_this;
    std::string_view where_to_get_it;
    std::string_view cost_note;
    std::string_view rate_limits;
    std::string_view status_page;  // empty when the service has none
    std::span<const std::string_view> troubleshooting;
};

// The card's JSON: provider, display_name, mandatory, what_is_this, where_to_get_it, cost_note,
// rate_limits, status_page, troubleshooting.
json provider_help_json(const ProviderHelp& card);

// The slot's card, or nothing.
const ProviderHelp* get_help(std::string_view slot);

// All nine cards: mandatory ones first, then by slot id.
std::span<const ProviderHelp> all_help();

}  // namespace qv

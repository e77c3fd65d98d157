// Domain bundles: one-click panels that name an ordered list of role presets, the first for seat 0.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend/presets/role_presets.hpp"
#include "backend/util/json.hpp"

namespace qv {

struct DomainBundle {
    std::string_view id;
    std::string_view display_name;
    std::string_view short_description;
    std::array<std::string_view, 4> role_preset_ids;  // seat order
};

// The built-in bundles in listing order.
std::span<const DomainBundle> list_bundles();

// The bundle with that id, or nullptr.
const DomainBundle* get_bundle(std::string_view id);

// The record with the keys id, display_name, short_description, role_preset_ids.
json domain_bundle_json(const DomainBundle& bundle);

// The bundle's presets in seat order (ids `catalogue` no longer knows are skipped), or nothing for
// an unknown bundle.
std::optional<std::vector<RolePreset>> resolve_bundle(std::string_view id, const RolePresetCatalogue& catalogue);

}  // namespace qv

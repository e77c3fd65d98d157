// Role preset, domain bundle and directive preset routes.
#include "backend/api/presets_routes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/main.hpp"
#include "backend/presets/directives.hpp"
#include "backend/presets/domain_bundles.hpp"
#include "backend/presets/role_presets.hpp"
#include "backend/server/router.hpp"
#include "backend/settings/config_store.hpp"

namespace qv {

namespace {

using DataDir = std::optional<std::filesystem::path>;

// Each call opens a fresh catalogue over the config folder of `data_dir`, so every request sees
// the files as they are at that moment.
RolePresetCatalogue roles_of(const DataDir& data_dir) { return RolePresetCatalogue(config_dir(data_dir)); }
DirectiveCatalogue directives_of(const DataDir& data_dir) { return DirectiveCatalogue(config_dir(data_dir)); }

// Runs a save or delete, answering a bad body with 400 and an unreadable user file with 409.
template <class F>
auto guarded_change(F&& change) {
    // Any other exception passes through unchanged, and the result is whatever `change` returns.
    try {
        return change();
    } catch (const PresetValidationError& e) {
        throw ApiError(400, e.what());
    } catch (const UserPresetFileUnreadable& e) {
        throw ApiError(409, e.what());
    }
}

// Listing records carry whether a user preset has the id (also true on a built-in whose id a user
// preset reuses).
template <class Preset, class ToJson>
json flagged(const Preset& preset, const std::vector<Preset>& user, ToJson to_json) {
    json record = to_json(preset);
    // Compares ids only: with a user preset saved under the id "x", a built-in whose id is also
    // "x" is flagged true as well.
    record["is_user_preset"] =
        std::any_of(user.begin(), user.end(), [&](const Preset& u) { return u.id == preset.id; });
    return record;
}

// Gives one catalogue five routes: the full list, the list grouped by category, a single preset, a
// save and a delete; every lambda copies the path, noun, data folder, opener and converter, and
// `noun` points at the literal passed in by the caller.
template <class Catalogue, class ToJson>
void register_catalogue(Router& router, std::string_view base, std::string_view noun, DataDir data_dir,
                        Catalogue (*open)(const DataDir&), ToJson to_json) {
    const std::string path(base);
    router.get(path, [=](HttpRequest&) -> awaitable<HttpResponse> {
        const Catalogue catalogue = open(data_dir);
        // The user presets are read once per request and reused to flag every record.
        const auto user = catalogue.user_presets();
        json records = json::array();
        for (const auto& preset : catalogue.list_presets()) records.push_back(flagged(preset, user, to_json));
        co_return json_response(records);
    });
    // Registered ahead of the "{preset_id}" pattern, as the header requires.
    router.get(path + "/by-category", [=](HttpRequest&) -> awaitable<HttpResponse> {
        const Catalogue catalogue = open(data_dir);
        const auto user = catalogue.user_presets();
        json groups = json::object();
        for (const auto& [category, presets] : catalogue.presets_by_category()) {
            json records = json::array();
            for (const auto& preset : presets) records.push_back(flagged(preset, user, to_json));
            groups[category] = std::move(records);
        }
        co_return json_response(groups);
    });
    router.get(path + "/{preset_id}", [=](HttpRequest& request) -> awaitable<HttpResponse> {
        const std::string id = request.path_param("preset_id");
        const Catalogue catalogue = open(data_dir);
        const auto preset = catalogue.get_preset(id);
        // For example, an unknown id "foo" under the role routes answers 404 with "Role preset
        // 'foo' not found".
        if (!preset) throw ApiError(404, fmt::format("{} preset '{}' not found", noun, id));
        co_return json_response(flagged(*preset, catalogue.user_presets(), to_json));
    });
    router.post(path, [=](HttpRequest& request) -> awaitable<HttpResponse> {
        // The body is parsed before the catalogue is opened, and the answer is the saved preset
        // run through `to_json`.
        const json body = request.json_body();
        const Catalogue catalogue = open(data_dir);
        co_return json_response(to_json(guarded_change([&] { return catalogue.save_user_preset(body); })));
    });
    router.del(path + "/{preset_id}", [=](HttpRequest& request) -> awaitable<HttpResponse> {
        const std::string id = request.path_param("preset_id");
        const Catalogue catalogue = open(data_dir);
        // The built-in check comes first, so a built-in id never reaches the delete; a user id
        // whose delete returns false answers 404.
        if (!catalogue.is_user_preset(id)) throw ApiError(403, "Cannot delete a built-in preset");
        if (!guarded_change([&] { return catalogue.delete_user_preset(id); }))
            throw ApiError(404, fmt::format("{} preset '{}' not found", noun, id));
        co_return json_response(json{{"status", "deleted"}, {"id", id}});
    });
}

}  // namespace

void register_presets_routes(Router& router, std::optional<std::filesystem::path> data_dir) {
    // Domain bundles come without user flags and have no save or delete routes.
    router.get("/presets/domains", [](HttpRequest&) -> awaitable<HttpResponse> {
        json bundles = json::array();
        for (const DomainBundle& bundle : list_bundles()) bundles.push_back(domain_bundle_json(bundle));
        co_return json_response(bundles);
    });
    register_catalogue(router, "/presets/roles", "Role", data_dir, &roles_of, role_preset_json);
    register_catalogue(router, "/presets/directives", "Directive", data_dir, &directives_of, directive_preset_json);
}

// The data folder is taken from the application's options.
void mount_presets_routes(App& app) { register_presets_routes(app.router(), app.options().data_dir); }

}  // namespace qv

// The machine-readable description of the REST routes (backend/api/openapi.json, compiled in), the
// routes that serve it (/openapi.json) and its viewer (/docs, a page of the built front end).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/server/router.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

QV_DEFINE_ERROR(ApiDescriptionError, Error);

// The page file of the built front end that shows the description.
inline constexpr std::string_view API_VIEWER_FILE = "/docs.html";

// The compiled-in description, parsed once. Throws ApiDescriptionError when the file does not parse
// (a build defect: the route test fails first).
const json& api_description();

// Every (METHOD, path pattern) the description lists, methods in upper case, in file order.
std::vector<std::pair<std::string, std::string>> described_routes(const json& description);

// Registers GET /openapi.json (the description, with `info.version` set to `version`) and GET /docs
// (the viewer page from the front-end folder `frontend_root()` names; 404 when the page is not built).
void register_api_description_routes(Router& router, std::string version,
                                     std::function<std::optional<std::filesystem::path>()> frontend_root);

class App;
// Wires the two routes into the application.
void mount_api_description_routes(App& app);

}  // namespace qv

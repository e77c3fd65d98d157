// The API description routes: the compiled-in description and the viewer page of the front end.
#include "backend/api/api_description.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>

#include "backend/server/static_files.hpp"

namespace qv {

// The compiled-in bytes of openapi.json (generated at build time).
extern const unsigned char OPENAPI_DATA[];
extern const std::size_t OPENAPI_DATA_SIZE;

namespace {

constexpr std::array<std::string_view, 5> HTTP_METHODS{"get", "put", "post", "delete", "patch"};

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

}  // namespace

const json& api_description() {
    static const json description = [] {
        try {
            return parse_json(std::string_view(reinterpret_cast<const char*>(OPENAPI_DATA), OPENAPI_DATA_SIZE));
        } catch (const json::exception& e) {
            throw ApiDescriptionError(std::string("The compiled-in API description does not parse: ") + e.what());
        }
    }();
    return description;
}

std::vector<std::pair<std::string, std::string>> described_routes(const json& description) {
    std::vector<std::pair<std::string, std::string>> routes;
    const auto paths = description.find("paths");
    if (paths == description.end() || !paths->is_object()) return routes;
    for (const auto& [path, item] : paths->items()) {
        if (!item.is_object()) continue;
        for (const auto& [method, operation] : item.items())
            if (std::find(HTTP_METHODS.begin(), HTTP_METHODS.end(), method) != HTTP_METHODS.end())
                routes.emplace_back(upper(method), path);
    }
    return routes;
}

void register_api_description_routes(Router& router, std::string version,
                                     std::function<std::optional<std::filesystem::path>()> frontend_root) {
    // Serialised once: the description never changes while the process runs.
    auto body = std::make_shared<const std::string>([&] {
        json description = api_description();
        description["info"]["version"] = version;
        return dump_compact(description);
    }());
    router.get("/openapi.json", [body](HttpRequest&) -> awaitable<HttpResponse> {
        HttpResponse response;
        response.headers.set("Content-Type", "application/json");
        response.body = *body;
        co_return response;
    });
    // The viewer is a page of the front-end build, so it is served like the page's other files (same
    // security headers) and reads /openapi.json from this server: nothing comes from elsewhere.
    router.get("/docs", [frontend_root = std::move(frontend_root)](HttpRequest& request) -> awaitable<HttpResponse> {
        if (auto root = frontend_root()) {
            request.path = std::string(API_VIEWER_FILE);
            if (auto response = StaticFiles(*root).serve(request)) co_return std::move(*response);
        }
        co_return error_response(404, "The API viewer is part of the built front end (frontend/); build it to get /docs. "
                                      "The description itself is at /openapi.json.");
    });
}

}  // namespace qv

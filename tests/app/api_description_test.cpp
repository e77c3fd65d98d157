// The API description against the application: every registered route is described and every
// described route is registered, the description is internally whole (references resolve, path
// parameters are declared), and the two routes that serve it answer as the page and LAN devices expect.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/api/api_description.hpp"
#include "backend/main.hpp"
#include "tests/support/app_harness.hpp"

namespace qv {
namespace {

using test::AppHarness;
using Route = std::pair<std::string, std::string>;

// A rest parameter "{name:path}" is written "{name}" in the description.
std::string description_form(std::string pattern) {
    static const std::regex REST(R"(\{([A-Za-z0-9_]+):path\})");
    return std::regex_replace(pattern, REST, "{$1}");
}

std::string listed(const std::vector<Route>& routes) {
    std::string out;
    for (const auto& [method, path] : routes) out += "\n  " + method + " " + path;
    return out;
}

TEST(ApiDescription, DescribesExactlyTheRegisteredRoutes) {
    AppHarness app;
    std::set<Route> registered;
    for (const auto& [method, pattern] : app.on_loop([&] { return app.app().router().routes(); }))
        registered.emplace(method, description_form(pattern));
    const auto described_list = described_routes(api_description());
    const std::set<Route> described(described_list.begin(), described_list.end());
    ASSERT_EQ(described.size(), described_list.size()) << "a route is described twice";

    std::vector<Route> undescribed, unregistered;
    std::set_difference(registered.begin(), registered.end(), described.begin(), described.end(),
                        std::back_inserter(undescribed));
    std::set_difference(described.begin(), described.end(), registered.begin(), registered.end(),
                        std::back_inserter(unregistered));
    EXPECT_TRUE(undescribed.empty()) << "registered but missing from backend/api/openapi.json:" << listed(undescribed);
    EXPECT_TRUE(unregistered.empty()) << "described in backend/api/openapi.json but not registered:" << listed(unregistered);
}

// Every "$ref" names an existing component, and every "{name}" in a path is a declared path parameter
// of each of its operations (and nothing else is declared "in: path"): the generated front-end types
// and the viewer both rely on it.
TEST(ApiDescription, ReferencesResolveAndPathParametersAreDeclared) {
    const json& doc = api_description();
    ASSERT_EQ(doc.value("openapi", ""), "3.1.0");
    std::vector<std::string> problems;

    std::function<void(const json&, const std::string&)> check_refs = [&](const json& node, const std::string& where) {
        if (node.is_object()) {
            if (auto ref = node.find("$ref"); ref != node.end()) {
                const std::string target = ref->get<std::string>();
                if (!target.starts_with("#/")) {
                    problems.push_back(where + ": outside reference " + target);
                } else if (!doc.contains(json::json_pointer(target.substr(1)))) {
                    problems.push_back(where + ": dangling " + target);
                }
            }
            for (const auto& [key, value] : node.items()) check_refs(value, where + "/" + key);
        } else if (node.is_array()) {
            for (const auto& value : node) check_refs(value, where);
        }
    };
    check_refs(doc, "");

    static const std::regex PARAM(R"(\{([A-Za-z0-9_]+)\})");
    for (const auto& [path, item] : doc.at("paths").items()) {
        std::set<std::string> in_path;
        for (std::sregex_iterator it(path.begin(), path.end(), PARAM), end; it != end; ++it) in_path.insert((*it)[1]);
        for (const auto& [method, operation] : item.items()) {
            std::set<std::string> declared;
            for (const auto& parameter : operation.value("parameters", json::array()))
                if (parameter.value("in", "") == "path") declared.insert(parameter.value("name", ""));
            if (declared != in_path) problems.push_back(method + " " + path + ": path parameters do not match");
            if (!operation.contains("responses")) problems.push_back(method + " " + path + ": no responses");
            if (!operation.contains("operationId")) problems.push_back(method + " " + path + ": no operationId");
        }
    }
    std::string text;
    for (const auto& problem : problems) text += "\n  " + problem;
    EXPECT_TRUE(problems.empty()) << text;
}

TEST(ApiDescription, ServedToEveryDeviceWithTheProgramVersion) {
    test::HarnessOptions options;
    options.with_frontend = true;
    AppHarness app(options);
    // A LAN device without the token reads it too: the description holds no data.
    for (const std::string target : {"/openapi.json", "/api/openapi.json"}) {
        const auto answer = app.get(target, AppHarness::lan());
        ASSERT_EQ(answer.status, 200) << target;
        EXPECT_EQ(answer.json["info"]["version"], std::string(APP_VERSION));
        EXPECT_EQ(answer.json["paths"], api_description()["paths"]);
    }
    // The harness's front end has no viewer page yet: the answer says where the description is.
    const auto missing = app.get("/docs", {{"Accept", "text/html"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("/openapi.json"), std::string::npos);

    std::ofstream(app.frontend_dir() / "docs.html") << "<html>viewer</html>";
    const auto viewer = app.get("/docs", AppHarness::lan({{"Accept", "text/html"}}));
    ASSERT_EQ(viewer.status, 200);
    EXPECT_EQ(viewer.body, "<html>viewer</html>");
    EXPECT_NE(viewer.header("Content-Type").value_or("").find("text/html"), std::string::npos);
    EXPECT_TRUE(viewer.header("Content-Security-Policy").has_value());
}

}  // namespace
}  // namespace qv

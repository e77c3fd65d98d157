// Tests of the pairing routes through the whole application: who gets the token, what the pairing
// link holds, and the headers that keep the token out of caches and Referer fields.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/shell/routes/pairing_routes.hpp"
#include "backend/runtime/links.hpp"
#include "tests/support/app_harness.hpp"

namespace qv {
namespace {

using test::AppHarness;
using test::HeaderList;

class PairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::set_lan_probe([](std::chrono::milliseconds) { return std::optional<std::string>("192.168.1.20"); });
    }
    void TearDown() override { runtime::set_lan_probe({}); }
};

TEST_F(PairingTest, BootstrapAnswersOnlyTheHostsOwnBrowser) {
    AppHarness app;
    auto own = app.get("/auth/bootstrap");
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(own.json["token"], app.token());
    EXPECT_EQ(own.header("Cache-Control"), "no-store");
    EXPECT_EQ(app.get("/api/auth/bootstrap").json["token"], app.token());

    struct Case {
        const char* what;
        HeaderList headers;
    };
    const Case refused[] = {
        {"forwarded for a LAN address", AppHarness::lan()},
        {"LAN Host from a development proxy", {{"Host", "192.168.1.20:5173"}}},
        {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}},
        {"foreign Origin", {{"Origin", "http://evil.example"}}},
    };
    for (const auto& c : refused) {
        auto answer = app.get("/auth/bootstrap", c.headers);
        EXPECT_EQ(answer.status, 401) << c.what;
        EXPECT_EQ(answer.json["detail"], std::string(BOOTSTRAP_REFUSED_DETAIL)) << c.what;
        EXPECT_EQ(answer.body.find(app.token()), std::string::npos) << c.what;
    }
    EXPECT_EQ(app.get("/auth/bootstrap", {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
}

TEST_F(PairingTest, PairInfoGivesTheLanLinkWithTheTokenAndNeedsTheTokenFromTheLan) {
    AppHarness app;
    auto info = app.get("/auth/pair-info");
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.json["lan_ip"], "192.168.1.20");
    // No built front end is served here: links go to the development server.
    EXPECT_EQ(info.json["url"], "http://192.168.1.20:5173/?pair=" + app.token());
    EXPECT_EQ(info.header("Cache-Control"), "no-store");

    EXPECT_EQ(app.get("/auth/pair-info", AppHarness::lan()).status, 401);
    EXPECT_EQ(app.get("/auth/pair-qr", AppHarness::lan()).status, 401);
    EXPECT_EQ(app.get("/auth/pair-info", app.with_token(AppHarness::lan())).status, 200);
}

TEST_F(PairingTest, PairingLinkUsesTheBoundPortWhenTheBuiltFrontEndIsServed) {
    AppHarness app({.with_frontend = true});
    EXPECT_EQ(app.get("/auth/pair-info").json["url"],
              "http://192.168.1.20:" + std::to_string(app.port()) + "/?pair=" + app.token());
}

TEST_F(PairingTest, AMachineWithOnlyLoopbackPairsOn127001) {
    runtime::set_lan_probe([](std::chrono::milliseconds) { return std::optional<std::string>(); });
    AppHarness app;
    EXPECT_EQ(app.get("/auth/pair-info").json["lan_ip"], "127.0.0.1");
}

TEST_F(PairingTest, PairQrIsUncachedSvgAndEveryAnswerSendsNoReferrer) {
    AppHarness app;
    auto qr = app.get("/auth/pair-qr");
    ASSERT_EQ(qr.status, 200);
    EXPECT_EQ(qr.header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(qr.header("Cache-Control"), "no-store");
    EXPECT_TRUE(qr.body.starts_with("<svg")) << qr.body.substr(0, 60);
    for (auto* target : {"/auth/pair-qr", "/health", "/no-such-route"})
        EXPECT_EQ(app.get(target).header("Referrer-Policy"), "no-referrer") << target;
    EXPECT_EQ(app.get("/sessions", AppHarness::lan()).header("Referrer-Policy"), "no-referrer") << "a 401 too";
}

}  // namespace
}  // namespace qv

// Vendor status against six status-feed fakes: statuspage summaries, Google's incident list, and
// every kind of feed trouble turning into an unknown record.
#include <gtest/gtest.h>

#include <memory>

#include "backend/settings/provider_status.hpp"
#include "backend/settings/service_urls.hpp"
#include "tests/fakes/service_fakes.hpp"
#include "tests/settings/support.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

class ProviderStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::pair<Service, fakes::StatusFeedFake*> feeds[] = {
            {Service::anthropic_status, &anthropic}, {Service::openai_status, &openai},
            {Service::tavily_status, &tavily},       {Service::brave_status, &brave},
            {Service::voyage_status, &voyage},       {Service::google_cloud_status, &google},
        };
        for (const auto& [service, fake] : feeds)
            env_.push_back(std::make_unique<ScopedEnv>(std::string(service_endpoint(service).env_var).c_str(),
                                                       fake->base_url()));
    }

    json poll(StatusCheckOptions options = {}) { return provider_statuses_json(test::run(check_all_providers(options))); }

    fakes::StatusFeedFake anthropic, openai, tavily, brave, voyage, google;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

json incident(json end, std::string latest, json products, std::string desc = "") {
    return json{{"id", "x"},
                {"end", std::move(end)},
                {"most_recent_update", {{"status", std::move(latest)}}},
                {"affected_products", std::move(products)},
                {"external_desc", std::move(desc)}};
}

TEST_F(ProviderStatusTest, ReadsTheFeedsOfSixVendors) {
    openai.set_summary("MAJOR", "Partial outage");
    tavily.set_summary("degraded", "Slow searches");
    brave.set_summary("maintenance", "Scheduled work");
    json result = poll();
    std::vector<std::string> vendors;
    for (const auto& [vendor, status] : result.items()) vendors.push_back(vendor);
    EXPECT_EQ(vendors, (std::vector<std::string>{"anthropic", "openai", "tavily", "brave", "voyage", "google"}));

    EXPECT_EQ(dump_compact(result["anthropic"]),
              R"({"provider":"anthropic","indicator":"none","description":"All Systems Operational",)"
              R"("status_page_url":"https://status.anthropic.com","error":null,"is_healthy":true,"needs_attention":false})");
    EXPECT_EQ(result["openai"]["indicator"], "major");
    EXPECT_EQ(result["openai"]["needs_attention"], true);
    EXPECT_EQ(result["tavily"]["indicator"], "unknown");
    EXPECT_EQ(result["tavily"]["description"], "Slow searches");
    EXPECT_EQ(result["brave"]["is_healthy"], false);
    EXPECT_EQ(result["brave"]["needs_attention"], false);
    EXPECT_EQ(result["google"]["indicator"], "none");
    EXPECT_EQ(result["google"]["description"], "All Google Cloud AI systems operational");
}

TEST_F(ProviderStatusTest, OnlyOngoingAiIncidentsCountForGoogle) {
    json vertex = json::array({json{{"title", "Vertex AI Gemini API"}}});
    google.set_incidents(json::array({
        incident("2026-01-01T00:00:00Z", "SERVICE_OUTAGE", vertex),         // ended
        incident(nullptr, "available", vertex),                             // latest update says AVAILABLE
        incident(nullptr, "SERVICE_OUTAGE", json::array({json{{"title", "Cloud SQL"}}})),  // not AI
        incident(nullptr, "SERVICE_DISRUPTION", vertex),                    // counts
        incident(nullptr, "SERVICE_OUTAGE", json::array(), "Errors in Google AI Studio"),  // counts
    }));
    json result = poll();
    EXPECT_EQ(result["google"]["indicator"], "major");
    EXPECT_EQ(result["google"]["description"], "2 ongoing incident(s) affecting AI products");

    google.set_incidents(json{{"incidents", json::array()}});  // not a list: no incidents
    EXPECT_EQ(poll()["google"]["indicator"], "none");
}

TEST_F(ProviderStatusTest, FeedTroubleIsUnknown) {
    struct Case {
        fakes::FakeReply reply;
        std::string description;
        json error;
    };
    const Case cases[] = {
        {fakes::FakeReply::text(500, "upstream broke"), "Status page returned HTTP 500", "upstream broke"},
        {fakes::FakeReply::text(200, "<html>status</html>", "text/html"), "Status page returned non-JSON", nullptr},
        {fakes::FakeReply::hang(), "Status page unreachable", "(error text)"},
    };
    for (const auto& c : cases) {
        for (auto* fake : {&anthropic, &google}) fake->set_reply(c.reply);
        json result = poll({.timeout = 300ms});
        for (const char* vendor : {"anthropic", "google"}) {
            SCOPED_TRACE(std::string(vendor) + " " + c.description);
            EXPECT_EQ(result[vendor]["indicator"], "unknown");
            EXPECT_EQ(result[vendor]["description"], c.description);
            EXPECT_EQ(result[vendor]["is_healthy"], true);
            if (c.error.is_null() || c.error != "(error text)") {
                EXPECT_EQ(result[vendor]["error"], c.error);
            } else {
                EXPECT_TRUE(result[vendor]["error"].is_string());
            }
        }
        EXPECT_EQ(result["openai"]["indicator"], "none");
    }
}

TEST_F(ProviderStatusTest, FollowsRedirects) {
    fakes::StatusFeedFake moved;
    moved.set_summary("minor", "Elevated errors");
    voyage.set_reply(fakes::FakeReply::redirect(302, moved.base_url() + "/api/v2/status.json"));
    EXPECT_EQ(poll()["voyage"]["indicator"], "minor");
}

}  // namespace
}  // namespace qv

// The model catalogue: vendor and model order, categories, lookups and the JSON form.
#include <gtest/gtest.h>

#include "backend/settings/model_catalogue.hpp"

namespace qv {
namespace {

TEST(ModelCatalogue, ThirteenModelsInVendorOrder) {
    json dict = catalog_as_dict();
    std::vector<std::string> vendors, ids;
    for (const auto& [vendor, models] : dict.items()) {
        vendors.push_back(vendor);
        for (const auto& model : models) ids.push_back(model.at("id").get<std::string>());
    }
    EXPECT_EQ(vendors, (std::vector<std::string>{"anthropic", "openai", "google", "mistral", "voyage"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"claude-opus-4-7", "claude-opus-4-6", "claude-sonnet-4-6",
                                             "claude-haiku-4-5-20251001", "gpt-5", "gpt-5-mini", "gemini-2.5-pro",
                                             "gemini-2.5-flash", "mistral-large-latest", "mistral-medium-latest",
                                             "mistral-small-latest", "voyage-3-large", "voyage-3"}));
    EXPECT_EQ(dump_compact(dict["anthropic"][2]),
              R"({"id":"claude-sonnet-4-6","display_name":"Claude Sonnet 4.6","description":"Balanced — good for )"
              R"(moderation and NLI judging","recommended_for":["moderator","nli_judge","panel"]})");
    EXPECT_EQ(dict["openai"][1]["recommended_for"], json::array());
}

TEST(ModelCatalogue, LookupsByVendorAndRole) {
    EXPECT_EQ(models_for_provider("mistral").size(), 3u);
    EXPECT_TRUE(models_for_provider("tavily").empty());
    EXPECT_TRUE(model_exists("google", "gemini-2.5-flash"));
    EXPECT_FALSE(model_exists("google", "gpt-5"));
    EXPECT_FALSE(model_exists("openai", "GPT-5"));

    struct Case {
        ModelCategory category;
        std::vector<std::string> expected;  // vendor/id
    };
    const Case cases[] = {
        {ModelCategory::nli_judge,
         {"anthropic/claude-opus-4-7", "anthropic/claude-opus-4-6", "anthropic/claude-sonnet-4-6"}},
        {ModelCategory::moderator, {"anthropic/claude-sonnet-4-6"}},
        {ModelCategory::summariser, {"anthropic/claude-haiku-4-5-20251001"}},
        {ModelCategory::embeddings, {"voyage/voyage-3-large", "voyage/voyage-3"}},
        {ModelCategory::panel,
         {"anthropic/claude-opus-4-7", "anthropic/claude-opus-4-6", "anthropic/claude-sonnet-4-6", "openai/gpt-5",
          "google/gemini-2.5-pro", "mistral/mistral-large-latest", "mistral/mistral-medium-latest"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& [vendor, option] : models_for_role(c.category))
            got.push_back(std::string(vendor) + "/" + std::string(option->id));
        EXPECT_EQ(got, c.expected) << model_category_name(c.category);
        EXPECT_EQ(model_category_from_name(model_category_name(c.category)), c.category);
    }
    EXPECT_EQ(model_category_from_name("judge"), std::nullopt);
}

}  // namespace
}  // namespace qv

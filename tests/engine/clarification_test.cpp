// Clustering the members' questions for the session owner.
#include <gtest/gtest.h>

#include "backend/engine/clarification.hpp"

namespace qv {
namespace {

TEST(Clarification, SharedQuestionsClusterAndLoneOnesAreDropped) {
    const auto clusters = cluster_clarification_questions({
        {"A", {"Is the budget fixed or flexible?", "Who maintains the road?"}},
        {"B", {"What budget is available, and is it fixed?"}},
        {"C", {"Is it for the and of the?", "  "}},
    });
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].question, "What budget is available, and is it fixed?");
    EXPECT_EQ(clusters[0].asked_by, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(clarification_keywords("Is the budget fixed or flexible?"),
              (std::set<std::string>{"budget", "fixed", "flexible"}));
    EXPECT_EQ(clarification_keywords("Für Brücken über Flüsse? ÜBERALL"), (std::set<std::string>{"brücken", "flüsse", "überall"}));
    EXPECT_TRUE(cluster_clarification_questions({}).empty());
    EXPECT_EQ(cluster_clarification_questions({{"A", {"Budget fixed?"}}}, 1).size(), 1u);
}

TEST(Clarification, ClustersAreOrderedByAskersThenText) {
    const auto clusters = cluster_clarification_questions({
        {"A", {"Which timeline is planned?", "Which budget is approved?"}},
        {"B", {"Which timeline is planned here?", "Which budget is approved?"}},
        {"C", {"Which budget is approved?"}},
    });
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].asked_by.size(), 3u);
    EXPECT_EQ(clusters[1].question, "Which timeline is planned here?");
}

}  // namespace
}  // namespace qv

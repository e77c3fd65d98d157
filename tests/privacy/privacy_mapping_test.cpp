// The placeholder table: numbering, first assignment stands, stored form, merging, and the one-pass
// replacement of originals by placeholders.
#include <gtest/gtest.h>

#include "backend/privacy/privacy_mapping.hpp"

namespace qv::privacy {
namespace {

TEST(PrivacyMapping, NumbersFromOneWithTwoDigitsFillingGaps) {
    PrivacyMapping mapping = PrivacyMapping::empty();
    EXPECT_EQ(mapping.add_entity("Anna Roth", "PERSON"), "PERSON_01");
    EXPECT_EQ(mapping.add_entity("  Anna Roth ", "PERSON"), "PERSON_01");
    EXPECT_EQ(mapping.add_entity("Müller GmbH", "ORG"), "ORG_01");
    ASSERT_TRUE(mapping.register_placeholder("Bernd Kurz", "PERSON_03"));
    EXPECT_EQ(mapping.next_placeholder("PERSON"), "PERSON_02");
    for (int i = 0; i < 120; ++i) mapping.add_entity("Person " + std::to_string(i), "PERSON");
    EXPECT_TRUE(mapping.original_for("PERSON_100").has_value());
    EXPECT_EQ(mapping.next_placeholder("PERSON"), "PERSON_123");
}

TEST(PrivacyMapping, RefusesBadInput) {
    PrivacyMapping mapping = PrivacyMapping::empty();
    struct Case {
        std::function<void()> call;
        std::string message_start;
    };
    const std::vector<Case> cases{
        {[&] { mapping.next_placeholder("PATIENT"); }, "Unknown entity type 'PATIENT'. Supported: PERSON, ORG, ADDR"},
        {[&] { mapping.add_entity("   ", "PERSON"); }, "Refusing to register an empty entity"},
        {[&] { mapping.register_placeholder("Anna", "PERSON_1"); }, "Placeholder 'PERSON_1' doesn't match PREFIX_NN"},
        {[&] { mapping.register_placeholder("Anna", "PATIENT_01"); }, "Placeholder 'PATIENT_01' doesn't match"},
        {[&] { PrivacyMapping::from_dict(json{{"version", 2}}); }, "Unsupported privacy mapping version: 2"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.message_start;
        } catch (const PrivacyMappingError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message_start)) << error.what();
        }
    }
}

TEST(PrivacyMapping, FirstAssignmentStands) {
    PrivacyMapping mapping = PrivacyMapping::empty();
    mapping.register_placeholder("Anna Roth", "PERSON_01");
    EXPECT_FALSE(mapping.register_placeholder("Bernd Kurz", "PERSON_01"));  // placeholder taken
    EXPECT_FALSE(mapping.register_placeholder("Anna Roth", "PERSON_07"));   // original already named
    EXPECT_EQ(mapping.entities().size(), 1u);
    EXPECT_EQ(*mapping.placeholder_for(" Anna Roth"), "PERSON_01");
}

TEST(PrivacyMapping, StoredFormRoundTripsAndRebuildsReverse) {
    PrivacyMapping mapping = PrivacyMapping::empty();
    mapping.add_entity("Anna Roth", "PERSON");
    mapping.add_warning("Quasi-Identifier erkannt: Kleinbetrieb");
    mapping.add_warning(" Quasi-Identifier erkannt: Kleinbetrieb ");
    const json stored = mapping.to_dict();
    EXPECT_EQ(stored.begin().key(), "version");
    EXPECT_EQ(stored["warnings"].size(), 1u);
    EXPECT_EQ(stored["reverse"]["PERSON_01"], "Anna Roth");

    const PrivacyMapping only_entities = PrivacyMapping::from_dict(json{{"entities", {{"Anna Roth", "PERSON_01"}}}});
    EXPECT_EQ(only_entities.to_dict()["reverse"], stored["reverse"]);
    EXPECT_TRUE(only_entities.diff_since(only_entities).empty());
    EXPECT_THROW(PrivacyMapping::from_dict(json{{"entities", {{"A", "PERSON_01"}, {"B", "PERSON_01"}}}}),
                 PrivacyMappingError);
    EXPECT_THROW(PrivacyMapping::from_dict(json{{"entities", {{"A", "PERSON_01"}}}, {"reverse", {{"PERSON_01", "B"}}}}),
                 PrivacyMappingError);
}

TEST(PrivacyMapping, MergeKeepsStoredPairsAndReportsConflicts) {
    PrivacyMapping stored = PrivacyMapping::empty();
    stored.add_entity("Anna Roth", "PERSON");
    PrivacyMapping sent = PrivacyMapping::empty();
    sent.register_placeholder("Anna Roth", "PERSON_01");
    sent.register_placeholder("Kanzlei Weiß", "ORG_01");
    EXPECT_TRUE(stored.conflicts_with(sent).empty());
    stored.merge(sent);
    EXPECT_EQ(stored.entities().size(), 2u);

    PrivacyMapping clash = PrivacyMapping::empty();
    clash.register_placeholder("Bernd Kurz", "PERSON_01");
    clash.register_placeholder("Anna Roth", "PERSON_02");
    EXPECT_EQ(stored.conflicts_with(clash).size(), 2u);
}

struct ApplyCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string input;
    std::string expected;
};

TEST(ApplyMapping, OnePassTable) {
    const std::vector<ApplyCase> cases{
        {"number beside its own placeholder", {{"Anna Roth", "PERSON_12"}, {"12", "CASE_01"}},
         "Anna Roth, Az. 12", "PERSON_12, Az. CASE_01"},
        {"placeholder already in the text untouched", {{"12", "CASE_01"}}, "PERSON_12 und 12", "PERSON_12 und CASE_01"},
        {"absent original changes nothing", {{"Bernd Kurz", "PERSON_01"}}, "Kein Name hier.", "Kein Name hier."},
        {"company holding a person's name replaced whole",
         {{"Müller", "PERSON_01"}, {"Müller Bau GmbH", "ORG_01"}},
         "Müller Bau GmbH gehört Herrn Müller.", "ORG_01 gehört Herrn PERSON_01."},
        {"overlap goes to the longer original", {{"Anna Roth", "PERSON_01"}, {"Roth Weg 5", "STREET_01"}},
         "Anna Roth Weg 5", "Anna STREET_01"},
        {"one-letter originals never applied", {{"A", "PERSON_01"}}, "A und B", "A und B"},
        {"every occurrence, exact case", {{"Roth", "PERSON_01"}}, "Roth, roth, ROTH, Roth.", "PERSON_01, roth, ROTH, PERSON_01."},
        {"a replacement is never rewritten", {{"Anna", "PERSON_01"}, {"PERSON_01 X", "PERSON_02"}},
         "Anna X", "PERSON_01 X"},
    };
    for (const auto& c : cases) {
        PrivacyMapping mapping = PrivacyMapping::empty();
        for (const auto& [original, placeholder] : c.pairs) ASSERT_TRUE(mapping.register_placeholder(original, placeholder));
        const std::string once = apply_mapping(c.input, mapping);
        EXPECT_EQ(once, c.expected) << c.name;
        EXPECT_EQ(apply_mapping(once, mapping), once) << c.name << " (second pass)";
    }
}

TEST(PlaceholderSpans, FindsOnlyWellFormedStandalonePlaceholders) {
    const std::string text = "PERSON_01, ORG_100; XPERSON_02 PERSON_3 PATIENT_01 (CASE_07)";
    const auto spans = placeholder_spans(text);
    std::vector<std::string> found;
    for (const auto& [b, e] : spans) found.push_back(text.substr(b, e - b));
    EXPECT_EQ(found, (std::vector<std::string>{"PERSON_01", "ORG_100", "CASE_07"}));
}

}  // namespace
}  // namespace qv::privacy

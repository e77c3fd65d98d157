// Reading JSON out of model answers: fence stripping, the object inside prose, the lenient repair
// (checked against a fixture table), and the schema errors the model client passes on.
#include "backend/panel/errors.hpp"
#include "backend/panel/json_extract.hpp"
#include "backend/panel/lenient_json.hpp"
#include "backend/util/json_limits.hpp"
#include "backend/panel/schemas.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// ---- repair table --------------------------------------------------------------------------------

struct RepairCase {
    std::string name;
    std::string input;
    json expected;
    bool valid = false;
};

std::vector<RepairCase> repair_cases() {
    const json doc = parse_json(test::read_test_file("json_repair_cases.json"));
    std::vector<RepairCase> out;
    for (const auto& c : doc.at("cases")) {
        out.push_back(RepairCase{c.at("name").get<std::string>(), c.at("input").get<std::string>(),
                                 c.at("expected"), c.value("valid", false)});
    }
    return out;
}

class RepairTable : public testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, RepairsToIntendedValue) {
    const RepairCase& c = GetParam();
    const std::string repaired = repair_model_json(c.input);
    EXPECT_EQ(parse_json(repaired), c.expected) << "repaired text: " << repaired;
    if (c.valid) {
        EXPECT_EQ(repaired, c.input) << "valid JSON must come back unchanged";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixture, RepairTable, testing::ValuesIn(repair_cases()),
                         [](const testing::TestParamInfo<RepairCase>& info) { return info.param.name; });

TEST(RepairTable, CoversEveryFaultKind) {
    // Guards the fixture itself against losing whole groups of cases.
    const auto cases = repair_cases();
    for (const char* prefix : {"valid_", "trailing_comma", "missing_comma", "single_quote", "unquoted_keys",
                               "unclosed_", "mismatched_closer", "line_comment", "block_comment",
                               "python_literals", "unescaped_inner_quotes", "raw_newline", "number_"}) {
        const bool found = std::any_of(cases.begin(), cases.end(),
                                       [&](const RepairCase& c) { return c.name.rfind(prefix, 0) == 0; });
        EXPECT_TRUE(found) << prefix;
    }
}

TEST(Repair, RefusesWhatIsNotJson) {
    for (const char* text : {"", "   ", "{\"a\": 1} hope this helps", "[1, :]", "{\"a\": 1, {}}"}) {
        EXPECT_THROW(repair_model_json(text), JsonRepairError) << text;
    }
    // Prose before the object reads as bare text at best, never as the object: the extraction
    // hands the repair the object alone.
    EXPECT_TRUE(parse_json(repair_model_json("Sure: {\"a\": 1}")).is_string());
}

TEST(Repair, SurvivesDeepNestingWithoutCrashing) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(repair_model_json(nested(MAX_JSON_DEPTH)), nested(MAX_JSON_DEPTH));
    // Unclosed containers are closed at the end of the text, deep ones too.
    EXPECT_EQ(repair_model_json("{\"a\": " + std::string(MAX_JSON_DEPTH - 1, '[')),
              "{\"a\": " + nested(MAX_JSON_DEPTH - 1) + "}");
    for (const std::string& deep : {nested(MAX_JSON_DEPTH + 1), nested(40000), std::string(100000, '['),
                                    std::string(100000, '{')}) {
        EXPECT_THROW(repair_model_json(deep), JsonRepairError) << deep.size();
    }
}

// ---- extraction ----------------------------------------------------------------------------------

struct ExtractCase {
    const char* name;
    std::string raw;
    const char* expected;  // compact JSON
};

class Extraction : public testing::TestWithParam<ExtractCase> {};

TEST_P(Extraction, FindsTheValue) {
    const ExtractCase& c = GetParam();
    const auto value = extract_json(c.raw);
    ASSERT_TRUE(value.has_value()) << c.raw;
    EXPECT_EQ(dump_compact(*value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Extraction,
    testing::Values(
        ExtractCase{"plain", R"({"a": 1})", R"({"a":1})"},
        ExtractCase{"fence_with_tag", "```json\n{\"a\": 1}\n```", R"({"a":1})"},
        ExtractCase{"fence_tag_any_case", "```JSON\n{\"a\": 1}\n```", R"({"a":1})"},
        ExtractCase{"fence_tag_on_own_line", "```\njson\n{\"a\": 1}\n```", R"({"a":1})"},
        ExtractCase{"fence_without_line_break", "```{\"a\": 1}```", R"({"a":1})"},
        ExtractCase{"fence_not_closed", "  ```json\n{\"a\": [1, 2]}\n", R"({"a":[1,2]})"},
        ExtractCase{"prose_around", "Here is my answer:\n{\"a\": {\"b\": 2}}\nHope it helps!",
                    R"({"a":{"b":2}})"},
        ExtractCase{"list_of_objects", R"([{"a": 1}, {"a": 2}])", R"([{"a":1},{"a":2}])"},
        ExtractCase{"repair_trailing_comma", "```json\n{\"a\": 1,}\n```", R"({"a":1})"},
        ExtractCase{"repair_inside_prose", "Sure! {'a': True, b: [1, 2,],} Cheers.",
                    R"({"a":true,"b":[1,2]})"},
        ExtractCase{"repair_truncated_after_prose", "My answer: {\"a\": \"cut", R"({"a":"cut"})"},
        ExtractCase{"strict_scalar_kept", "42", "42"}),
    [](const testing::TestParamInfo<ExtractCase>& info) { return std::string(info.param.name); });

TEST(Extraction, RepairResultMustBeNonEmptyContainer) {
    EXPECT_FALSE(extract_json("I cannot answer that.").has_value());
    EXPECT_FALSE(extract_json("{,}").has_value());
    EXPECT_FALSE(extract_json("").has_value());
}

TEST(Extraction, StripCodeFence) {
    EXPECT_EQ(strip_code_fence("  ```json\n  {}\n```  "), "{}");
    EXPECT_EQ(strip_code_fence("```\nJson {}```"), "{}");
    EXPECT_EQ(strip_code_fence("{} ```"), "{}");
    EXPECT_EQ(strip_code_fence("no fence"), "no fence");
}

TEST(Extraction, StripJudgeFenceCutsAtTheLastFence) {
    EXPECT_EQ(strip_judge_fence("  ```JSON {\"a\": 1}```  "), "{\"a\": 1}");
    EXPECT_EQ(strip_judge_fence("```json\n{}\n``` Hope this helps."), "{}");
    EXPECT_EQ(strip_judge_fence("```\n{}"), "{}");
    EXPECT_EQ(strip_judge_fence("{} ```"), "{} ```");  // no leading fence: left as it is
}

std::string schema_error_of(std::string_view raw) {
    try {
        parse_json_into<Phase1Output>(raw);
    } catch (const ModelSchemaError& e) {
        EXPECT_EQ(e.name(), "ModelSchemaError");
        return e.what();
    }
    return "(no error)";
}

TEST(ParseInto, NotJsonAfterRepair) {
    EXPECT_EQ(schema_error_of("I refuse."),
              "Response was not valid JSON even after repair. Raw response (first 500 chars): "
              "\"I refuse.\"");
    EXPECT_EQ(schema_error_of(""),
              "Response was not valid JSON even after repair. Raw response (first 500 chars): "
              "(empty response)");
}

TEST(ParseInto, PreviewIsCutAtFiveHundredCharacters) {
    std::string raw = "x";
    for (int i = 0; i < 600; ++i) raw += "é";
    const std::string expected_preview = "\"x" + [] {
        std::string s;
        for (int i = 0; i < 499; ++i) s += "é";
        return s;
    }() + "\"";
    EXPECT_EQ(schema_error_of(raw),
              "Response was not valid JSON even after repair. Raw response (first 500 chars): " +
                  expected_preview);
}

TEST(ParseInto, SchemaMismatchNamesRecordAndShowsParsedJson) {
    EXPECT_EQ(schema_error_of(R"([{"core_position": "P"}])"),
              "Response did not match Phase1Output schema: must be an object (got a list). "
              "Parsed JSON: [{\"core_position\": \"P\"}]");
    const std::string missing = schema_error_of(R"({"core_position": "P", "key_claims": []})");
    EXPECT_EQ(missing.rfind("Response did not match Phase1Output schema: key_claims: must hold at "
                            "least one item; recommendation_draft: field required. Parsed JSON: {",
                            0),
              0u)
        << missing;
}

TEST(ParseInto, TooDeepAnAnswerIsASchemaError) {
    const std::string deep = std::string(40000, '[') + std::string(40000, ']');
    for (const std::string& raw : {deep, "{\"core_position\": " + deep + "}", "Here: " + deep}) {
        const std::string error = schema_error_of(raw);
        EXPECT_EQ(error.rfind("Response was not valid JSON even after repair. Raw response (first 500 chars): ", 0), 0u)
            << error.substr(0, 200);
        EXPECT_LT(error.size(), 700u);
    }
}

TEST(ParseInto, SchemaMismatchQuotesABoundedPreview) {
    // A large answer of the wrong shape: the message quotes only the start of it.
    json big = json::array();
    for (int i = 0; i < 20000; ++i) big.push_back({{"n", i}, {"nested", {{"x", json::array({i, i})}}}});
    const std::string error = schema_error_of(dump_compact(big));
    EXPECT_EQ(error.rfind("Response did not match Phase1Output schema: must be an object (got a list). "
                          "Parsed JSON: [{\"n\": 0, ",
                          0),
              0u);
    EXPECT_LT(error.size(), 700u);
}

TEST(ParseInto, ValidatesRecoveredAnswer) {
    const auto out = parse_json_into<CritiqueOutput>(
        "```json\n{\"updated_position\": \"U\", \"consensus_ready\": true,}\n```");
    EXPECT_EQ(out.updated_position, "U");
    EXPECT_TRUE(out.consensus_ready);
    EXPECT_EQ(out.suggest_mode_change, ModeSuggestion::none);
}

}  // namespace
}  // namespace qv

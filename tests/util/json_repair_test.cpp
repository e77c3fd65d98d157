// Lenient JSON repair: each broken form models produce must come back as the intended value.
#include <gtest/gtest.h>

#include "backend/util/json.hpp"
#include "backend/util/json_repair.hpp"

namespace qv {
namespace {

struct RepairCase {
    const char* name;
    const char* input;
    const char* expected;  // compact JSON of the intended value
};

class JsonRepair : public testing::TestWithParam<RepairCase> {};

TEST_P(JsonRepair, RecoversIntendedValue) {
    const RepairCase& c = GetParam();
    json got = parse_json(repair_json(c.input));
    EXPECT_EQ(got, parse_json(c.expected)) << repair_json(c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRepair,
    testing::Values(
        RepairCase{"valid", R"({"a": [1, 2.5, "x"], "b": {"c": null}})", R"({"a":[1,2.5,"x"],"b":{"c":null}})"},
        RepairCase{"trailing_commas", R"({"a": [1, 2,], "b": 3,})", R"({"a":[1,2],"b":3})"},
        RepairCase{"doubled_comma", R"([1,, 2])", R"([1,2])"},
        RepairCase{"unescaped_inner_quotes", R"({"r": "he said "no" to it"})", R"({"r":"he said \"no\" to it"})"},
        RepairCase{"raw_newline_in_string", "{\"r\": \"two\nlines\"}", R"({"r":"two\nlines"})"},
        RepairCase{"single_quotes", R"({'label': 'neutral', 'n': 1})", R"({"label":"neutral","n":1})"},
        RepairCase{"bare_keys_and_python_literals", R"({ok: True, no: False, nil: None})",
                   R"({"ok":true,"no":false,"nil":null})"},
        RepairCase{"prose_and_fence_around", "Sure! ```json\n{\"a\": 1}\n``` hope this helps",
                   R"({"a":1})"},
        RepairCase{"unclosed_fence_and_object", "```json\n{\"a\": {\"b\": [1, 2", R"({"a":{"b":[1,2]}})"},
        RepairCase{"unclosed_string", R"({"a": "cut off)", R"({"a":"cut off"})"},
        RepairCase{"dangling_key", R"({"a": 1, "b":)", R"({"a":1,"b":null})"},
        RepairCase{"missing_commas", R"({"a": 1 "b": [1 2]})", R"({"a":1,"b":[1,2]})"},
        RepairCase{"comments", "{\"a\": 1, // note\n \"b\": /* x */ 2}", R"({"a":1,"b":2})"},
        RepairCase{"escapes_kept", R"({"a": "tab\tq\"\u00e9"})", R"({"a":"tab\tq\"é"})"},
        RepairCase{"leading_dot_number", R"({"c": .9})", R"({"c":0.9})"},
        RepairCase{"mismatched_closer", R"({"a": [1, 2})", R"({"a":[1,2]})"}),
    [](const testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

TEST(JsonRepairErrors, TextWithoutObjectOrArrayIsRefused) {
    EXPECT_THROW(repair_json("no json here"), JsonRepairError);
    EXPECT_THROW(repair_json(""), JsonRepairError);
}

}  // namespace
}  // namespace qv

// The short-tail summariser: the model's summary capped, the raw preview when the model cannot be used.
#include <gtest/gtest.h>


#include "backend/summary/short_tail.hpp"
#include "backend/util/log.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv {
namespace {

using test::run;

struct Recorder {
    std::vector<context::DigestRequest> requests;
    std::vector<std::string> answer;
    context::DigestCall call() {
        return [this](context::DigestRequest r) -> awaitable<std::vector<std::string>> {
            requests.push_back(r);
            co_return answer;
        };
    }
};

context::KeyLookup key(std::optional<std::string> value) {
    return [value](std::string_view) { return value; };
}

TEST(ShortTail, ModelSummaryIsCappedWithAnEllipsis) {
    set_log_level(LogLevel::critical);
    Recorder r;
    r.answer = {std::string(200, 'a'), std::string(149, 'b')};  // 350 characters once joined
    ShortTailSummariser s(SummariserConfig{}, r.call(), key("k"));
    const std::string out = run(s.summarise("A", "some text"));
    EXPECT_EQ(out, std::string(200, 'a') + " " + std::string(98, 'b') + "…");
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0].max_tokens, 120);
    EXPECT_EQ(r.requests[0].temperature, 0.3);
    EXPECT_EQ(r.requests[0].model, "claude-haiku-4-5-20251001");
    EXPECT_EQ(r.requests[0].user, "Message to summarise:\n\nsome text");
    EXPECT_NE(r.requests[0].system.find("debate panelist named 'A'"), std::string::npos);
}

TEST(ShortTail, RawPreviewWhenTheModelCannotBeUsed) {
    Recorder r;
    ShortTailSummariser no_key(SummariserConfig{}, r.call(), key(std::nullopt));
    EXPECT_EQ(run(no_key.summarise("A", std::string(500, 'x'))), std::string(293, 'x') + "… [raw]");
    EXPECT_TRUE(r.requests.empty());
    EXPECT_EQ(run(no_key.summarise("A", "a\n\nb   c")), "a b c [raw]");

    r.answer = {"  "};
    ShortTailSummariser empty(SummariserConfig{}, r.call(), key("k"));
    EXPECT_EQ(run(empty.summarise("A", "short")), "short [raw]");

    SummariserConfig narrow;
    narrow.max_chars = 40;
    EXPECT_EQ(raw_preview(std::string(100, 'z'), 40), std::string(33, 'z') + "… [raw]");
    EXPECT_EQ(raw_preview(std::string(100, 'z'), 10), std::string(19, 'z') + "… [raw]");  // budget at least 20
}

TEST(ShortTail, LanguageParagraphOnlyWithALanguage) {
    EXPECT_NE(short_tail_system_prompt("A", 300, std::string("German")).find("OUTPUT LANGUAGE: German."),
              std::string::npos);
    const auto plain = short_tail_system_prompt("A", 300, std::nullopt);
    EXPECT_EQ(plain.find("OUTPUT LANGUAGE"), std::string::npos);
    EXPECT_NE(plain.find("Replace references like `@<ulid>.cN`"), std::string::npos);
}

}  // namespace
}  // namespace qv

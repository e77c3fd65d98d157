// The pseudonymiser and OCR against the loopback Mistral fake: replacement with the session's
// table, proposals that clash, chunking, halving on truncation, the retry ladder and the failures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/panel/retry_wait.hpp"
#include "backend/privacy/pseudonymizer.hpp"
#include "backend/util/text.hpp"
#include "tests/fakes/pseudonymizer_fake.hpp"
#include "tests/support/run_awaitable.hpp"
#include "backend/util/env.hpp"

namespace qv::privacy {
namespace {

class Pseudonymizer : public ::testing::Test {
protected:
    void SetUp() override {
        qv::set_env("QUORVANE_MISTRAL_BASE_URL", fake_.base_url());
        qv::set_env("MISTRAL_API_KEY", "test-mistral-key");
    }
    void TearDown() override {
        qv::set_env("QUORVANE_MISTRAL_BASE_URL", std::nullopt);
        qv::set_env("MISTRAL_API_KEY", std::nullopt);
    }
    PseudonymizeResult run(std::string text, PrivacyMapping mapping = PrivacyMapping::empty()) {
        return test::run(pseudonymize(std::move(text), std::move(mapping)));
    }
    std::string failure(std::string text) {
        try {
            run(std::move(text));
        } catch (const PseudonymizerUnavailable& error) {
            return error.what();
        }
        return "no failure";
    }
    ScopedRetryWaitScale no_waits_{0.0};
    fakes::PseudonymizerFake fake_;
};

TEST_F(Pseudonymizer, BlankTextNeedsNoCall) {
    const auto result = run("  \n ");
    EXPECT_EQ(result.pseudonymized_text, "  \n ");
    EXPECT_EQ(fake_.mistral().request_count(), 0u);
}

TEST_F(Pseudonymizer, ReplacesWithStableNumbersAndIsIdempotent) {
    fake_.seed("Anna Roth", "PERSON", "PERSON_01");
    fake_.seed("Bernd Kurz", "PERSON", "PERSON_01");  // proposes a taken placeholder
    fake_.seed("Clara Berg", "PERSON", "ORG_05");     // proposes a placeholder of another type
    fake_.seed("Roth Bau GmbH", "ORG");
    fake_.seed("Geisterfirma", "ORG");                // not in the text: never registered
    const auto first = run("Anna Roth (Roth Bau GmbH) verklagt Bernd Kurz; Zeugin Clara Berg.");
    EXPECT_EQ(first.pseudonymized_text, "PERSON_01 (ORG_01) verklagt PERSON_02; Zeugin PERSON_03.");
    EXPECT_EQ(first.new_entities.size(), 4u);
    EXPECT_FALSE(first.mapping.placeholder_for("Geisterfirma"));

    const auto request = fake_.mistral().last_request();
    EXPECT_EQ(request.model, "mistral-large-latest");
    EXPECT_EQ(request.body["max_tokens"], 32768);
    EXPECT_EQ(request.body["response_format"]["type"], "json_object");
    EXPECT_TRUE(request.system.ends_with("Verwende ausschliesslich die Typen: PERSON, ORG, ADDR, STREET, CITY, PHONE, "
                                         "EMAIL, IBAN, CASE, DOB."));

    const auto second = run(first.pseudonymized_text, first.mapping);
    EXPECT_TRUE(second.new_entities.empty());
    EXPECT_EQ(second.pseudonymized_text, first.pseudonymized_text);
    // The known table travels with the request, keys sorted.
    EXPECT_NE(fake_.mistral().last_request().user.find(R"({"Anna Roth":"PERSON_01","Bernd Kurz":"PERSON_02")"),
              std::string::npos);
}

TEST_F(Pseudonymizer, LongTextIsChunkedAtBlankLinesAndMappedAgain) {
    fake_.seed("Anna Roth", "PERSON");
    const std::string fifty(50000, 'a');
    run(fifty);
    EXPECT_EQ(fake_.texts().size(), 1u);

    // The name is only detected in the second chunk; the first chunk's mention is replaced afterwards
    // because the whole text is mapped once more.
    std::string first(25000, 'x'), second(25000, 'y');
    first.replace(10, 10, " Anna Roth");
    second.replace(100, 10, " Anna Roth");
    fake_.mistral().push(fakes::VendorScript::answer_json({{"new_entities", fakes::vendor_json::array()}}));
    const auto result = run(first + "\n\n" + second);
    const auto requests = fake_.mistral().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(fakes::PseudonymizerFake::text_of(requests[1].user), first);
    EXPECT_EQ(fakes::PseudonymizerFake::text_of(requests[2].user), second);
    EXPECT_EQ(result.pseudonymized_text.find("Anna Roth"), std::string::npos);
}

TEST_F(Pseudonymizer, TruncatedAnswerHalvesAtTheNearestBlankLine) {
    fake_.seed("Anna Roth", "PERSON");
    fake_.truncate_above(2000);
    std::string text = std::string(1400, 'a') + "\n\n" + "Anna Roth" + std::string(1589, 'b');
    const auto result = run(text);
    const auto texts = fake_.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], std::string(1400, 'a'));
    EXPECT_TRUE(texts[2].starts_with("Anna Roth"));
    EXPECT_TRUE(result.pseudonymized_text.starts_with(std::string(1400, 'a') + "\n\nPERSON_01"));

    fake_.truncate_above(1);
    EXPECT_TRUE(failure(std::string(1400, 'c')).starts_with("Mistral output truncated even at minimum chunk size (1400 chars, min=1500)"));
}

TEST(HalvingCut, PrefersBlankLineThenLineThenSentenceThenMiddle) {
    struct Case {
        std::string text;
        std::string first, second;
    };
    const std::vector<Case> cases{
        {"aa\n\nbbbbbb\n\ncc", "aa\n\nbbbbbb", "cc"},
        {"aaaa\nbb\ncc", "aaaa", "bb\ncc"},
        {"Eins. Zwei drei. Vier", "Eins. Zwei drei.", "Vier"},
        {"äöüäöüäö", "äöüä", "öüäö"},
    };
    for (const auto& c : cases) {
        const auto [end, begin] = halving_cut(c.text);
        EXPECT_EQ(c.text.substr(0, end), c.first) << c.text;
        EXPECT_EQ(c.text.substr(begin), c.second) << c.text;
    }
}

TEST_F(Pseudonymizer, FailuresTable) {
    using fakes::VendorScript;
    struct Case {
        std::vector<VendorScript> scripts;
        std::string message_start;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {{VendorScript::reject_key()}, "Mistral auth failed: HTTP 401. Prüfen: API-Key unter Settings.", 1},
        {{VendorScript::no_credit()}, "Mistral-Guthaben erschöpft — unter", 1},
        {{VendorScript::error(400, "invalid_request_error", "Anna Roth is bad")},
         "Mistral rejected the pseudonymization request: HTTP 400", 1},
        {std::vector<VendorScript>(4, VendorScript::server_error()), "Mistral unreachable after 3 retries: HTTP 5", 4},
        {{VendorScript::no_choices()}, "Mistral returned no choices", 1},
        {{VendorScript::answer("```json\n{\"warnings\": []}\n```")}, "Mistral response is missing 'new_entities'", 1},
        {{VendorScript::answer("[1, 2]")}, "Mistral response is not a JSON object", 1},
        {{VendorScript::answer("no json at all")}, "Mistral response couldn't be parsed as JSON even after repair.", 1},
    };
    for (const auto& c : cases) {
        const std::size_t before = fake_.mistral().request_count();
        for (const auto& script : c.scripts) fake_.mistral().push(script);
        const std::string message = failure("Anna Roth wohnt hier.");
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        EXPECT_EQ(message.find("Anna Roth is bad"), std::string::npos);  // the vendor's text is never quoted
        EXPECT_EQ(fake_.mistral().request_count() - before, c.requests) << c.message_start;
    }
    // A 503 and then an answer: retried, and the text goes through.
    fake_.seed("Anna Roth", "PERSON");
    fake_.mistral().push(VendorScript::server_error());
    EXPECT_EQ(run("Anna Roth").pseudonymized_text, "PERSON_01");
    // A fenced answer is read.
    fake_.mistral().push(VendorScript::answer("```json\n{\"new_entities\": [{\"original\": \"Anna Roth\", \"type\": "
                                              "\"person\"}]}\n```"));
    EXPECT_EQ(run("Anna Roth").pseudonymized_text, "PERSON_01");

    qv::set_env("MISTRAL_API_KEY", std::nullopt);
    EXPECT_TRUE(failure("Anna Roth").starts_with("Kein Mistral API-Schlüssel hinterlegt — Mandatsmodus erfordert Mistral."));
}

TEST_F(Pseudonymizer, OcrReadsSeededImagesAndRefusesTheRest) {
    const std::string png = "\x89PNG fake image bytes";
    fake_.seed_image(png, "  Anna Roth, 74613 Öhringen \n");
    EXPECT_EQ(test::run(ocr_image(png, "image/png")), "Anna Roth, 74613 Öhringen");
    const auto request = fake_.mistral().last_request();
    EXPECT_EQ(request.model, "pixtral-large-latest");
    EXPECT_EQ(request.body["max_tokens"], 8192);

    const auto ocr_failure = [&](std::string bytes, std::string mime) -> std::string {
        try {
            test::run(ocr_image(std::move(bytes), std::move(mime)));
        } catch (const PseudonymizerUnavailable& error) {
            return error.what();
        }
        return "no failure";
    };
    EXPECT_TRUE(ocr_failure("", "image/png").starts_with("OCR-Eingabe leer"));
    EXPECT_TRUE(ocr_failure(png, "image/heic").starts_with("Mime-Type 'image/heic' wird von Pixtral nicht unterstützt."));
    EXPECT_TRUE(ocr_failure("other bytes", "image/jpeg").starts_with("Pixtral lieferte keinen erkennbaren Text."));
    fake_.mistral().push(fakes::VendorScript::truncated("Anna"));
    EXPECT_TRUE(ocr_failure(png, "image/png").starts_with("Pixtral hat die OCR-Ausgabe bei max_tokens abgeschnitten"));
    fake_.mistral().push(fakes::VendorScript::reject_key());
    EXPECT_TRUE(ocr_failure(png, "image/png").starts_with("Mistral auth failed for OCR: HTTP 401."));
}

}  // namespace
}  // namespace qv::privacy

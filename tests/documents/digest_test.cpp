// The fact digest against the Anthropic fake: when a call is made, what it sends, and the fallbacks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/documents/document_store.hpp"
#include "backend/documents/fact_digest.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/keychain.hpp"
#include "tests/fakes/vendor_fakes.hpp"
#include "tests/support/run_awaitable.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fakes::VendorScript;

// Builds n space-separated numbered words, so the digest threshold can be probed by word count;
// words(3) gives "wort0 wort1 wort2" and words(0) gives an empty string.
std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string("wort") + std::to_string(i);
    return out;
}

// Maps every text to the same one-component vector, so documents can be chunked and stored without
// an embeddings service and the vendor fake sees only digest requests.
EmbedTexts unit_embedder() {
    return [](std::vector<std::string> texts) -> awaitable<std::vector<Embedding>> {
        co_return std::vector<Embedding>(texts.size(), Embedding{1.0});
    };
}

class DigestTest : public ::testing::Test {
protected:
    // Points the vendor base URL at the fake and installs an in-memory keychain that holds a test
    // key. Each test gets its own data folder, named from the process id and the test name, and
    // wiped first so files from an earlier run cannot show up.
    void SetUp() override {
        qv::set_env("QUORVANE_ANTHROPIC_BASE_URL", anthropic.base_url());
        set_system_keychain(make_memory_keychain());
        reset_keychain_probe();
        set_key("anthropic", "test-key-anthropic");
        root_ = fs::temp_directory_path() / ("qv-digest-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        store_ = Persistence(root_);
        // Every add_document call below names session "S", which is created here.
        store_.create_session(json{{"id", "S"}});
    }
    // Clears the keychain and the base URL again, so later tests in the same binary neither find
    // the key nor reach this fake.
    void TearDown() override {
        set_system_keychain(nullptr);
        reset_keychain_probe();
        qv::set_env("QUORVANE_ANTHROPIC_BASE_URL", std::nullopt);
        fs::remove_all(root_);
    }
    // Builds a new store with the default summariser config on each call; all of them use store_,
    // so a document added through one is loaded through the next.
    DocumentStore docs() const { return DocumentStore(store_, unit_embedder(), SummariserConfig{}); }

    fakes::AnthropicFake anthropic;
    fs::path root_;
    Persistence store_;
};

// 150 words make no request, and the stored digest is the text with its surrounding spaces and
// newline trimmed. 250 words make exactly one request, and the answer is stored without its
// trailing space, so the cut-off lies between 150 and 250 words.
TEST_F(DigestTest, ShortTextsMakeNoCallLongOnesTheDigestRequest) {
    const auto short_doc = test::run(docs().add_document(
        "S", ParsedDocument{.name = "short.txt", .mime = "text/plain", .raw_bytes = "", .text = "  " + words(150) + "\n"}));
    EXPECT_EQ(anthropic.request_count(), 0u);
    EXPECT_EQ(short_doc.digest_status, "raw_fallback");
    EXPECT_EQ(docs().load_document_digest("S", short_doc.document.id), words(150));

    // An answer must be queued before the call that consumes it.
    anthropic.push(VendorScript::answer("## Facts\n- wort1 "));
    const auto long_doc = test::run(docs().add_document(
        "S", ParsedDocument{.name = "lang.txt", .mime = "text/plain", .raw_bytes = "", .text = words(250)}));
    ASSERT_EQ(anthropic.request_count(), 1u);
    EXPECT_EQ(long_doc.digest_status, "model");
    EXPECT_EQ(docs().load_document_digest("S", long_doc.document.id), "## Facts\n- wort1");
    const auto request = anthropic.last_request();
    // These checks pin the fixed request: max_tokens 1500, temperature 0.2, the system prompt
    // constant, and one user message that wraps the document name and the full text in a fixed
    // header and closing instruction.
    EXPECT_EQ(request.body["model"], "claude-haiku-4-5-20251001");
    EXPECT_EQ(request.body["max_tokens"], 1500);
    EXPECT_EQ(request.body["temperature"], 0.2);
    EXPECT_EQ(request.body["system"], std::string(FACT_DIGEST_SYSTEM_PROMPT));
    EXPECT_EQ(request.body["messages"][0]["content"][0]["text"],
              "DOCUMENT \xE2\x80\x94 lang.txt:\n\n" + words(250) + "\n\nProduce the factual digest now.");
}

// A server error and a missing key both end in raw_fallback, with the whole text stored as the
// digest.
TEST_F(DigestTest, WithoutAKeyOrOnFailureTheDigestIsTheText) {
    anthropic.push(VendorScript::server_error());
    const auto failed = test::run(docs().add_document(
        "S", ParsedDocument{.name = "a.txt", .mime = "text/plain", .raw_bytes = "", .text = words(300)}));
    EXPECT_EQ(failed.digest_status, "raw_fallback");
    EXPECT_EQ(docs().load_document_digest("S", failed.document.id), words(300));

    // An empty in-memory keychain removes the key; the unchanged request count shows that no call
    // is even attempted.
    set_system_keychain(make_memory_keychain());
    reset_keychain_probe();
    const std::size_t before = anthropic.request_count();
    const auto keyless = test::run(docs().add_document(
        "S", ParsedDocument{.name = "b.txt", .mime = "text/plain", .raw_bytes = "", .text = words(300)}));
    EXPECT_EQ(anthropic.request_count(), before);
    EXPECT_EQ(keyless.digest_status, "raw_fallback");
    EXPECT_EQ(docs().load_document_digest("S", keyless.document.id), words(300));
    // Called directly, the digest function throws DigestUnavailable for the same keyless case that
    // add_document reported above as raw_fallback.
    try {
        test::run(extract_fact_digest(words(300), SummariserConfig{}, "b.txt"));
        FAIL();
    } catch (const DigestUnavailable& e) {
        EXPECT_STREQ(e.what(), "No Anthropic API key available for digest");
    }
}

// Only the PNG reaches the fake, as a base64 image block followed by a text block whose prompt
// asks for OCR. Images have no text to fall back on, so a skipped or failed image gets the status
// "empty".
TEST_F(DigestTest, ImagesGoAsImageBlocksOnlyInTheVendorsFormats) {
    anthropic.push(VendorScript::answer("Laborwert 5 mg/dl"));
    const auto png = test::run(docs().add_document(
        "S", ParsedDocument{.name = "labor.png", .mime = "image/png", .raw_bytes = "\x89PNG", .text = ""}));
    ASSERT_EQ(anthropic.request_count(), 1u);
    const auto content = anthropic.last_request().body["messages"][0]["content"];
    EXPECT_EQ(content[0], (fakes::vendor_json{{"type", "image"},
                                              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw=="}}}}));
    EXPECT_EQ(content[1]["text"].get<std::string>().rfind("IMAGE \xE2\x80\x94 labor.png\n\nOCR this image AND", 0), 0u);
    EXPECT_EQ(png.digest_status, "model");
    EXPECT_EQ(docs().load_document_digest("S", png.document.id), "Laborwert 5 mg/dl");

    // No answer is queued for these two, and the request count staying at 1 shows that neither
    // HEIC nor an image one byte over MAX_DIGEST_IMAGE_BYTES is sent.
    const auto heic = test::run(docs().add_document(
        "S", ParsedDocument{.name = "x.heic", .mime = "image/heic", .raw_bytes = "HEIC", .text = ""}));
    const auto huge = test::run(docs().add_document(
        "S", ParsedDocument{.name = "big.jpg", .mime = "image/jpeg", .raw_bytes = std::string(MAX_DIGEST_IMAGE_BYTES + 1, 'j'), .text = ""}));
    EXPECT_EQ(anthropic.request_count(), 1u);
    EXPECT_EQ(heic.digest_status, "empty");
    EXPECT_EQ(huge.digest_status, "empty");

    // A failed image call stores an empty digest rather than raising.
    anthropic.push(VendorScript::server_error());
    const auto failed = test::run(docs().add_document(
        "S", ParsedDocument{.name = "c.gif", .mime = "image/gif", .raw_bytes = "GIF8", .text = ""}));
    EXPECT_EQ(failed.digest_status, "empty");
    EXPECT_EQ(docs().load_document_digest("S", failed.document.id), "");
}

}  // namespace
}  // namespace qv

// The documents, export, report and audit routes through the whole application: real sockets,
// the vendor fakes behind the digest, the word encoder behind the embeddings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "backend/api/documents_routes.hpp"
#include "backend/api/orchestrator_runner.hpp"
#include "backend/audit/audit_log.hpp"
#include "backend/documents/pdf_text.hpp"
#include "backend/main.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/server/http.hpp"
#include "tests/fakes/pseudonymizer_fake.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/debate_rig.hpp"
#include "tests/support/pdf_writer.hpp"
#include "tests/support/scoped_env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::HttpResult;

// The upload() header names this same boundary, so only bodies built by form() split into parts on
// the server.
constexpr std::string_view BOUNDARY = "qvBoundary7MA4YWxkTrZu0gW";

// A multipart form with one part; `field` is its name.
std::string form(std::string_view filename, std::string_view mime, std::string_view data, std::string_view field = "file") {
    // The part header names the form field and the filename. Passing a field other than "file" is
    // how the "no file field" case sends a form with no file part.
    std::string body = "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
                       "\"; filename=\"" + std::string(filename) + "\"\r\n";
    // An empty mime leaves out the part's Content-Type line entirely, rather than sending an empty
    // one.
    if (!mime.empty()) body += "Content-Type: " + std::string(mime) + "\r\n";
    body += "\r\n";
    body.append(data);
    // The CRLF before the closing delimiter belongs to the delimiter, so the part's content is
    // exactly `data`, byte for byte.
    body += "\r\n--" + std::string(BOUNDARY) + "--\r\n";
    return body;
}

// Returns n distinct tokens joined by single spaces. For example, words(3) is "fact0 fact1 fact2",
// which is 17 characters; tests compare char_count with words(n).size().
std::string words(std::size_t n, std::string_view stem = "fact") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(stem) + std::to_string(i);
    return out;
}

// Lists the names directly inside dir. Because of the error_code overload, a directory that was
// never created gives an empty set instead of throwing, so "nothing stored" also holds when no
// folder exists.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

class DocumentRoutes : public ::testing::Test {
protected:
    // Suite-wide setup: retry waits are scaled by 0.0, and the word encoder is installed before
    // any test builds its application.
    static void SetUpTestSuite() {
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }
    // Clears PDF limits after each test, so the tight limits set in RefusedUploadsStoreNothing
    // cannot leak into later tests, even when an assertion fails.
    void TearDown() override { set_pdf_limits(std::nullopt); }

    test::DebateRig rig;
    // The rig's panel YAML gets a consensus section with max_rounds 1 appended, which limits a
    // started run to one round.
    AppHarness h{test::with_user_settings(std::string(test::RIG_PANEL_YAML) + "consensus:\n  max_rounds: 1\n")};

    // Keys in `extra` add to or overwrite the default title, topic and goal; for example
    // {"mandatsmodus": true} gives a private session on the same topic. The status check does not
    // stop the test, so a failed create still reads r.json["id"].
    std::string create_session(json extra = json::object()) {
        json body{{"title", "Bridge"}, {"topic", "Should the city build the bridge?"}, {"goal", "Decide"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
        const HttpResult r = h.post("/sessions", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["id"];
    }
    // `query` is appended as given, so it must start with "?". The Content-Type carries the
    // boundary that form() uses.
    HttpResult upload(const std::string& id, const std::string& body, std::string_view query = "") {
        return h.request("POST", "/sessions/" + id + "/documents" + std::string(query), body,
                         {{"Content-Type", "multipart/form-data; boundary=" + std::string(BOUNDARY)}});
    }
    // The directory holding a session's document files; tests list it to check what actually
    // reached disk.
    fs::path docs_dir(const std::string& id) { return h.data_dir() / "sessions" / id / "documents"; }
    // Reads the session's audit route and returns each entry's event_type in order, with "" for an
    // entry that has none.
    std::vector<std::string> audit_types(const std::string& id) {
        std::vector<std::string> out;
        const HttpResult audit = h.get("/sessions/" + id + "/audit");
        for (const auto& e : audit.json["entries"]) out.push_back(e.value("event_type", ""));
        return out;
    }
};

TEST_F(DocumentRoutes, UploadListTextAndDigestInLaterPhase1Prompts) {
    const std::string id = create_session();
    // The fake vendor returns this answer to the next Anthropic request, which the upload's digest
    // call consumes; that is why last_request() below is the digest request.
    rig.anthropic.push(fakes::VendorScript::answer("## Digest\n- Span 480 m, cost 12 M EUR"));
    const HttpResult up = upload(id, form("gutachten.txt", "text/plain", words(250)));
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string doc = up.json["id"];
    // chunk_count is copied from the response itself, so every other field is checked exactly
    // while the chunk count is left free. char_count equals the byte length of the uploaded text.
    EXPECT_EQ(up.json, (json{{"id", doc}, {"name", "gutachten.txt"}, {"mime", "text/plain"}, {"char_count", words(250).size()},
                             {"chunk_count", up.json["chunk_count"]}, {"pseudonymized", false}, {"digest_status", "model"}}));
    const auto digest_request = rig.anthropic.last_request();
    EXPECT_EQ(digest_request.model, "claude-haiku-4-5-20251001");
    EXPECT_NE(digest_request.user.find("DOCUMENT — gutachten.txt:"), std::string::npos);

    const HttpResult listed = h.get("/sessions/" + id + "/documents");
    ASSERT_EQ(listed.json.size(), 1u);
    EXPECT_EQ(listed.json[0]["id"], doc);
    const HttpResult text = h.get("/sessions/" + id + "/documents/" + doc + "/text");
    EXPECT_EQ(text.json["text"], words(250));
    EXPECT_EQ(text.json["digest"], "## Digest\n- Span 480 m, cost 12 M EUR");
    EXPECT_EQ(text.json["is_mandatsmodus"], false);
    // An unknown document id gets a detail naming both the id and the session.
    EXPECT_EQ(h.get("/sessions/" + id + "/documents/NOPE/text").json["detail"],
              "Document NOPE not found in session " + id);
    // Listing documents for an unknown session answers an empty array, not an error.
    EXPECT_EQ(h.get("/sessions/UNKNOWN/documents").json, json::array());

    ASSERT_EQ(h.post("/sessions/" + id + "/run").status, 200);
    // The run goes on in the background; waiting for the "main" stream to finish makes sure every
    // Phase 1 prompt has been sent before the vendor requests are searched.
    h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });
    // The digest must appear under its "=== name ===" heading in at least one prompt to either
    // vendor; which panel member receives it is not pinned down.
    bool seen = false;
    for (const auto& r : rig.anthropic.requests())
        if (r.user.find("=== gutachten.txt ===\n## Digest\n- Span 480 m, cost 12 M EUR") != std::string::npos) seen = true;
    for (const auto& r : rig.openai.requests())
        if (r.user.find("=== gutachten.txt ===\n## Digest") != std::string::npos) seen = true;
    EXPECT_TRUE(seen);
    const auto types = audit_types(id);
    EXPECT_NE(std::find(types.begin(), types.end(), "document.uploaded"), types.end());
}

TEST_F(DocumentRoutes, RefusedUploadsStoreNothing) {
    // Tight limits for the PDF reader: 768 << 20 bytes (768 MiB) of address space, 2 CPU seconds
    // and 20 s of wall time. The deflate bomb case below expands to 400 << 20 bytes.
    set_pdf_limits(PdfLimits{.address_space_bytes = std::uint64_t{768} << 20, .cpu_seconds = 2, .wall_time = std::chrono::seconds(20)});
    const std::string id = create_session();
    std::ifstream in(std::string(QUORVANE_FIXTURES_DIR) + "/documents/encrypted.pdf", std::ios::binary);
    const std::string encrypted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* what;
        std::string body;
        std::string query;
        int status;
        std::string detail;
    };
    // The "no pseudonymiser" case has an empty detail, so only its 503 status is checked.
    const std::vector<Case> cases = {
        {"scan", form("scan.pdf", "application/pdf", test::make_image_only_pdf(1)), "", 400,
         "PDF parsing produced no text from either backend"},
        {"encrypted", form("secret.pdf", "application/pdf", encrypted), "", 400,
         "PDF is encrypted (password-protected) and cannot be read. Remove the password and upload it again."},
        {"bomb", form("bomb.pdf", "application/pdf", test::make_deflate_bomb_pdf(std::size_t{400} << 20)), "", 400,
         "PDF too large or too complex to read"},
        {"zip", form("data.zip", "application/zip", "PK\x03\x04"), "", 400, "Unsupported mime type: application/zip"},
        {"no file field", form("a.txt", "text/plain", "hello", "attachment"), "", 400,
         "No file in the upload: send the document in a form field named 'file'."},
        {"bad mode", form("a.txt", "text/plain", "hello"), "?mode=secret", 400,
         "Unknown mode 'secret'. Valid values: auto, pseudonymize, raw."},
        {"no pseudonymiser", form("a.txt", "text/plain", "Anna Muster"), "?mode=pseudonymize", 503, ""},
    };
    // All cases upload to one session, so the single empty-directory check afterwards covers every
    // refused upload. SCOPED_TRACE labels each failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResult r = upload(id, c.body, c.query);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.detail.empty()) EXPECT_EQ(r.json["detail"], c.detail);
    }
    EXPECT_TRUE(files_in(docs_dir(id)).empty());
    // Uploading to an unknown session answers 404.
    EXPECT_EQ(upload("UNKNOWN", form("a.txt", "text/plain", "x")).status, 404);

    // A Mandatsmodus session pseudonymises every upload by default: without a pseudonymiser, none is stored.
    const std::string private_id = create_session({{"mandatsmodus", true}});
    // No pseudonymiser is configured here, so both the text and the image are refused with 503.
    EXPECT_EQ(upload(private_id, form("a.txt", "text/plain", "Anna Muster")).status, 503);
    EXPECT_EQ(upload(private_id, form("scan.png", "image/png", "\x89PNG")).status, 503);
    // A refused private upload leaves neither a document file nor a privacy mapping file behind.
    EXPECT_TRUE(files_in(docs_dir(private_id)).empty());
    EXPECT_FALSE(fs::exists(h.data_dir() / "sessions" / private_id / "privacy_mapping.json"));
}

// The size limit is inclusive. Exactly MAX_UPLOAD_FILE_BYTES of payload is accepted; one byte
// more, or 1 MiB more, gets 413 with the same detail; only the first upload ends up listed.
TEST_F(DocumentRoutes, TheFileLimitIsExact) {
    const std::string id = create_session();
    // Only the file's bytes count toward the limit; the multipart framing around them does not.
    const std::string limit(MAX_UPLOAD_FILE_BYTES, 'h');
    const HttpResult ok = upload(id, form("big.heic", "image/heic", limit));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json["digest_status"], "empty");  // HEIC never goes to the vision model
    // No vendor request at all proves that the accepted HEIC upload was not sent for a digest.
    EXPECT_EQ(rig.anthropic.request_count(), 0u);
    const HttpResult over = upload(id, form("big.heic", "image/heic", limit + "h"));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.json["detail"], "File too large — maximum is 25 MB.");
    const HttpResult far_over = upload(id, form("big.heic", "image/heic", limit + std::string(1 << 20, 'h')));
    EXPECT_EQ(far_over.status, 413);
    EXPECT_EQ(far_over.json["detail"], "File too large — maximum is 25 MB.");
    EXPECT_EQ(h.get("/sessions/" + id + "/documents").json.size(), 1u);
}

TEST_F(DocumentRoutes, MandatsmodusUploadsStoreOnlyPseudonymisedText) {
    // Replaces the pseudonymisation hook from the app's loop. The hook adds PERSON_01 to the
    // stored mapping, uses fixed OCR text when image bytes are present, and renames the document
    // PERSON_01.txt.
    h.on_loop([this] {
        h.app().state().document_hooks->pseudonymise_upload =
            [](Persistence store, std::string session_id, UploadToPseudonymise upload) -> awaitable<PseudonymisedUpload> {
            json mapping = store.load_privacy_mapping(session_id).value_or(json::object());
            mapping["PERSON_01"] = "Anna Muster";
            store.save_privacy_mapping(session_id, mapping);
            std::string text = upload.image_bytes.empty() ? upload.text : "OCR: Anna Muster";
            // 11 is the length of "Anna Muster". Each search restarts from the beginning, and the
            // placeholder does not contain the name, so the loop stops once every occurrence is
            // replaced.
            for (std::size_t at; (at = text.find("Anna Muster")) != std::string::npos;) text.replace(at, 11, "PERSON_01");
            co_return PseudonymisedUpload{.name = "PERSON_01.txt", .text = text};
        };
        return 0;
    });
    const std::string id = create_session({{"mandatsmodus", true}});
    // Raw mode is refused with 400 in a Mandatsmodus session.
    const HttpResult raw = upload(id, form("a.txt", "text/plain", "x"), "?mode=raw");
    EXPECT_EQ(raw.status, 400);
    const HttpResult text = upload(id, form("Anna Muster.txt", "text/plain", "Anna Muster ist krank."));
    ASSERT_EQ(text.status, 200) << text.body;
    EXPECT_EQ(text.json["name"], "PERSON_01.txt");
    EXPECT_EQ(text.json["pseudonymized"], true);
    const HttpResult image = upload(id, form("scan.png", "image/png", "\x89PNG"));
    ASSERT_EQ(image.status, 200) << image.body;
    // The image is stored as text/plain because only its pseudonymised OCR text is kept.
    EXPECT_EQ(image.json["mime"], "text/plain");
    const std::string a = text.json["id"], b = image.json["id"];
    // Exactly a text file, a chunks file and a digest for each document; no original bytes and no
    // original file name reach disk.
    EXPECT_EQ(files_in(docs_dir(id)), (std::set<std::string>{a + ".txt", a + ".chunks.json", a + ".digest.md", b + ".txt",
                                                             b + ".chunks.json", b + ".digest.md"}));
    EXPECT_EQ(h.get("/sessions/" + id + "/documents/" + a + "/text").json["text"], "PERSON_01 ist krank.");
    EXPECT_EQ(h.get("/sessions/" + id + "/documents/" + b + "/text").json["text"], "OCR: PERSON_01");
    EXPECT_EQ(h.get("/sessions/" + id + "/documents/" + a + "/text").json["is_mandatsmodus"], true);
}

TEST_F(DocumentRoutes, MandatsmodusUploadsGoThroughTheMistralPseudonymiser) {
    // Seeds the fake so that "Anna Muster" becomes a PERSON placeholder and these scan bytes OCR
    // to a text containing the name.
    fakes::PseudonymizerFake fake;
    fake.seed("Anna Muster", "PERSON");
    const std::string scan = "\x89PNG scan bytes";
    fake.seed_image(scan, "Befund von Anna Muster");
    test::use_keys({"anthropic", "openai", "mistral"});
    // Points the Mistral base URL at the fake for the lifetime of this object; the mistral key set
    // by use_keys enables that vendor.
    test::ScopedEnv mistral_url("QUORVANE_MISTRAL_BASE_URL", fake.base_url());

    const std::string id = create_session({{"mandatsmodus", true}});
    const HttpResult text = upload(id, form("Anna Muster.txt", "text/plain", "Anna Muster ist krank."));
    const HttpResult image = upload(id, form("scan.png", "image/png", scan));
    ASSERT_EQ(text.status, 200) << text.body;
    ASSERT_EQ(image.status, 200) << image.body;

    // Name and text pseudonymised with one placeholder; the image only as its pseudonymised OCR text.
    EXPECT_EQ(text.json["name"].get<std::string>().find("Anna"), std::string::npos) << text.json["name"];
    const std::string a = text.json["id"], b = image.json["id"];
    const std::string stored_text = h.get("/sessions/" + id + "/documents/" + a + "/text").json["text"];
    const std::string stored_scan = h.get("/sessions/" + id + "/documents/" + b + "/text").json["text"];
    EXPECT_EQ(stored_text.find("Anna Muster"), std::string::npos) << stored_text;
    EXPECT_NE(stored_text.find("PERSON_"), std::string::npos) << stored_text;
    EXPECT_EQ(stored_scan.find("Anna Muster"), std::string::npos) << stored_scan;
    EXPECT_EQ(image.json["mime"], "text/plain");
    // No stored file name may contain ".png", so the scan's bytes are not kept in any form.
    for (const auto& name : files_in(docs_dir(id))) EXPECT_EQ(name.find(".png"), std::string::npos) << name;
    // The fake must have received text, which shows the uploads really passed through it.
    EXPECT_FALSE(fake.texts().empty());
}

TEST_F(DocumentRoutes, SwitchingPrivacyModeOnPseudonymisesDocumentsAndDropsImageBytesOnlyOnSuccess) {
    const std::string id = create_session();
    const std::string scan = "\x89PNG private scan";
    const HttpResult image = upload(id, form("scan.png", "image/png", scan));
    ASSERT_EQ(image.status, 200) << image.body;
    const HttpResult note = upload(id, form("note.txt", "text/plain", "Anna Muster ist krank."));
    ASSERT_EQ(note.status, 200) << note.body;
    const std::string img = image.json["id"], txt = note.json["id"];
    // Image bytes are considered kept when a file in the documents directory starts with the
    // image's id and ends in ".png".
    auto has_image_bytes = [&] {
        for (const auto& name : files_in(docs_dir(id)))
            if (name.starts_with(img) && name.ends_with(".png")) return true;
        return false;
    };
    ASSERT_TRUE(has_image_bytes());

    fakes::PseudonymizerFake fake;
    fake.seed("Anna Muster", "PERSON");
    test::use_keys({"anthropic", "openai", "mistral"});
    // Held in an optional so the environment override can be swapped mid-test; reset() restores
    // the previous value before the next emplace.
    std::optional<test::ScopedEnv> mistral_url;
    // First the pseudonymiser is unreachable: the save fails, runs stay refused, nothing is lost.
    mistral_url.emplace("QUORVANE_MISTRAL_BASE_URL", "http://127.0.0.1:9");
    const HttpResult failed = h.put("/sessions/" + id, {{"mandatsmodus", true}});
    EXPECT_EQ(failed.status, 503) << failed.body;
    // While the privacy switch is pending, starting a run answers 409.
    EXPECT_EQ(h.post("/sessions/" + id + "/run").status, 409);
    EXPECT_TRUE(has_image_bytes());

    // A later save succeeds: texts pseudonymised, the image's bytes gone, runs allowed again.
    mistral_url.reset();
    mistral_url.emplace("QUORVANE_MISTRAL_BASE_URL", fake.base_url());
    const HttpResult saved = h.put("/sessions/" + id, {{"mandatsmodus", true}});
    // The override is dropped as soon as the save returns; the fake itself stays alive until the
    // end of the test.
    mistral_url.reset();
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The default of true makes a missing privacy_pending field fail the check, just like a true
    // value would.
    EXPECT_EQ(saved.json.value("privacy_pending", true), false);
    EXPECT_FALSE(has_image_bytes());
    const std::string text = h.get("/sessions/" + id + "/documents/" + txt + "/text").json["text"];
    EXPECT_EQ(text.find("Anna Muster"), std::string::npos) << text;
    // Only the absence of 409 is checked: the run is no longer refused for pending privacy,
    // whatever its own outcome.
    EXPECT_NE(h.post("/sessions/" + id + "/run").status, 409);
}

TEST_F(DocumentRoutes, DeleteNamesOnlyDocuments) {
    const std::string id = create_session();
    const HttpResult up = upload(id, form("note.md", "text/markdown", "short note"));
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string doc = up.json["id"];
    EXPECT_EQ(h.del("/sessions/" + id + "/documents/UNKNOWN").status, 404);
    // Ids that would name a path: whatever layer refuses them, nothing is deleted.
    for (std::string_view bad : {"..", "a%2Fb", "%2E%2E", "a/b", "*"}) {
        const HttpResult r = h.del("/sessions/" + id + "/documents/" + std::string(bad));
        // Any status of 400 or above passes, whichever layer answers.
        EXPECT_GE(r.status, 400) << bad;
    }
    // After the refused deletes, the document and session.json are both still present.
    EXPECT_EQ(h.get("/sessions/" + id + "/documents").json.size(), 1u);
    EXPECT_TRUE(fs::exists(h.data_dir() / "sessions" / id / "session.json"));
    EXPECT_EQ(h.del("/sessions/" + id + "/documents/" + doc).status, 204);
    EXPECT_EQ(h.get("/sessions/" + id + "/documents").json, json::array());
    // A second delete of the same document gets the same not-found detail that the text route
    // uses.
    EXPECT_EQ(h.del("/sessions/" + id + "/documents/" + doc).json["detail"],
              "Document " + doc + " not found in session " + id);
    EXPECT_EQ(h.del("/sessions/NOPE/documents/" + doc).status, 404);
    const auto entries = h.get("/sessions/" + id + "/audit").json["entries"];
    const json& last = entries.back();
    EXPECT_EQ(last["event_type"], "document.deleted");
    // The last audit entry records the deleted document's metadata; char_count 10 is the length of
    // "short note".
    EXPECT_EQ(last["data"], (json{{"doc_id", doc}, {"name", "note.md"}, {"mime", "text/markdown"}, {"char_count", 10}}));
}

TEST_F(DocumentRoutes, DuplicateCopiesDocuments) {
    const std::string id = create_session();
    ASSERT_EQ(upload(id, form("note.md", "text/markdown", "short note")).status, 200);
    const HttpResult copy = h.post("/sessions/" + id + "/duplicate");
    ASSERT_EQ(copy.status, 200) << copy.body;
    // The copy gets a new id, and its own documents route lists the one uploaded document.
    EXPECT_EQ(h.get("/sessions/" + copy.json["id"].get<std::string>() + "/documents").json.size(), 1u);
}

}  // namespace
}  // namespace qv

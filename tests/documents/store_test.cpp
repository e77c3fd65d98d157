// The chunker, the store's files, listing, deleting, copying and re-pseudonymisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "backend/documents/document_store.hpp"
#include "backend/storage/data_dir.hpp"
#include "backend/util/env.hpp"
#include "backend/util/text.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Concatenates n copies of s; n of 0 gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Vectors whose first component is the chunk's code-point length.
EmbedTexts counting_embedder(int* calls = nullptr) {
    // calls counts embedder invocations (one per batch of texts), not texts.
    return [calls](std::vector<std::string> texts) -> awaitable<std::vector<Embedding>> {
        if (calls) ++*calls;
        std::vector<Embedding> out;
        // Puts the text's code-point length first, so a test can tell from a stored vector which
        // text was embedded.
        for (const auto& t : texts) out.push_back({static_cast<double>(text::utf8_length(t)), 0.5});
        co_return out;
    };
}

// The unreachable co_return makes the lambda a coroutine, so the exception surfaces when the
// result is awaited inside add_document rather than when the embedder is called.
EmbedTexts failing_embedder() {
    return [](std::vector<std::string>) -> awaitable<std::vector<Embedding>> {
        throw EmbeddingsError("backend down");
        co_return std::vector<Embedding>{};
    };
}

// Lists the names of a folder's direct entries; through the error_code overload, a missing folder
// gives an empty set instead of throwing.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

class StoreTest : public ::testing::Test {
protected:
    // Gives each test its own folder and two sessions; S2 is the target for copying and for
    // deleting across sessions.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qv-docs-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        store_ = Persistence(root_);
        store_.create_session(json{{"id", "S1"}});
        store_.create_session(json{{"id", "S2"}});
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path docs(std::string_view sid = "S1") const { return store_.documents_dir(sid); }

    fs::path root_;
    Persistence store_;
};

// Blank text gives no chunks, and 1000 characters fit one chunk. 1001 characters give windows 0 to
// 1000 and 850 to 1001, a 150-character overlap. With two 600-character paragraphs, the second
// chunk repeats the last 150 characters of the first, and its start_char is the second paragraph's
// offset, 600 + 2 = 602, minus 150.
TEST(ChunkText, SizesAndOverlaps) {
    EXPECT_TRUE(chunk_text("  \n ").empty());
    const auto one = chunk_text(repeat("a", 1000));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].end_char, 1000);

    const auto windows = chunk_text(repeat("b", 1001));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].start_char, 0);
    EXPECT_EQ(windows[0].end_char, 1000);
    EXPECT_EQ(windows[1].start_char, 850);
    EXPECT_EQ(windows[1].end_char, 1001);

    const std::string p1 = repeat("c", 450) + repeat("d", 150);
    const std::string p2 = repeat("e", 600);
    const auto two = chunk_text(p1 + "\n\n" + p2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].text, p1);
    EXPECT_EQ(two[1].text, repeat("d", 150) + "\n\n" + p2);
    EXPECT_EQ(two[1].start_char, 602 - 150);
    EXPECT_EQ(two[1].index, 1);
}

TEST(ChunkText, ShortParagraphsAreNotClosedEarly) {
    // 3 x 120 characters stay under the 400 minimum, so the long paragraph joins them.
    const std::string small = repeat("s", 120);
    const std::string big = repeat("L", 900);
    const auto chunks = chunk_text(small + "\n\n" + small + "\n\n" + small + "\n\n" + big);
    ASSERT_EQ(chunks.size(), 1u);
    // 3 × 120 + 900 characters plus three two-character separators gives 1266 in one chunk, past
    // the 1000-character window.
    EXPECT_EQ(text::utf8_length(chunks[0].text), 3 * 120 + 900 + 6u);
}

TEST(ChunkText, OffsetsCountCodePoints) {
    // Each "ä" is two bytes but one character.
    const std::string p1 = repeat("\xC3\xA4", 600);
    const std::string p2 = repeat("\xE6\x97\xA5", 600);
    const auto chunks = chunk_text(p1 + "\n\n" + p2);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].end_char, 600);
    EXPECT_EQ(chunks[1].start_char, 602 - 150);
    // The offsets stay in code points although the second paragraph uses three-byte characters:
    // 452 + 150 overlap + 2 separator + 600 = 1204.
    EXPECT_EQ(chunks[1].end_char, 602 - 150 + 150 + 2 + 600);
    // 300 bytes are exactly the 150 two-byte characters of the overlap, so the overlap is cut by
    // code points, never mid-character.
    EXPECT_EQ(chunks[1].text.substr(0, 300), repeat("\xC3\xA4", 150));
}

// A name's own extension is kept when it fits the type, in its original case (".HEIF"). A bare
// name gets the type's default (".jpg", ".html"), and text/csv gives ".bin" even for a ".csv"
// name.
TEST(OriginalExtension, ByTypeAndName) {
    struct Case {
        const char* name;
        const char* mime;
        const char* ext;
    };
    for (const Case& c : std::vector<Case>{{"a.pdf", "application/pdf", ".pdf"},
                                           {"x", "text/html", ".html"},
                                           {"IMG.HEIF", "image/heic", ".HEIF"},
                                           {"photo", "image/jpeg", ".jpg"},
                                           {"r.rst", "text/x-rst", ".rst"},
                                           {"notes.txt", "text/plain", ".txt"},
                                           {"data.csv", "text/csv", ".bin"}}) {
        EXPECT_EQ(original_extension(c.name, c.mime), c.ext) << c.name;
    }
}

// A text upload writes four files: the raw bytes as an ".orig" copy with the original's extension
// (keeping its CR LF), the text, the chunks and the digest. With no key in this environment, the
// short text's digest is the text itself.
TEST_F(StoreTest, TextUploadKeepsItsOriginalBesideTheText) {
    DocumentStore docs_store(store_, counting_embedder());
    const std::string body = "Befund: \xC3\xA4rztlich unauff\xC3\xA4llig.";
    ParsedDocument parsed{.name = "befund.txt", .mime = "text/plain", .raw_bytes = "RAW\r\n" + body, .text = body};
    const AddedDocument added = test::run(docs_store.add_document("S1", parsed));
    const std::string id = added.document.id;
    EXPECT_EQ(added.document.char_count, static_cast<std::int64_t>(text::utf8_length(body)));
    EXPECT_EQ(added.document.chunk_count, 1);
    EXPECT_EQ(added.digest_status, "raw_fallback");
    EXPECT_EQ(files_in(docs()), (std::set<std::string>{id + ".orig.txt", id + ".txt", id + ".chunks.json", id + ".digest.md"}));
    EXPECT_EQ(store_.read_decrypted_bytes(docs() / (id + ".orig.txt")), "RAW\r\n" + body);
    // Every file is enveloped.
    std::ifstream raw(docs() / (id + ".txt"), std::ios::binary);
    std::string head(4, '\0');
    raw.read(head.data(), 4);
    EXPECT_EQ(head, "QRVN");

    EXPECT_EQ(docs_store.load_document_text("S1", id), body);
    EXPECT_EQ(docs_store.load_document_digest("S1", id), body);
    const auto chunks = docs_store.load_chunks("S1", id);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].vector, (Embedding{static_cast<double>(text::utf8_length(body)), 0.5}));
    // The chunks record keeps its keys in this fixed order.
    const json record = *store_.read_json_decrypted(docs() / (id + ".chunks.json"));
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"doc_id", "name", "mime", "char_count", "chunks"}));
    // Each digest is preceded by a "=== name ===" header line.
    EXPECT_EQ(docs_store.load_all_digests("S1"), "=== befund.txt ===\n" + body);
}

// An image has no text, so it gets no chunks and an empty digest, while its bytes are stored under
// the id plus ".png". The second upload, whose raw_bytes are empty, gets no original file. Listing
// follows insertion order, and the 16 in the row is the code-point count of "PERSON_01 wrote.".
TEST_F(StoreTest, ImagesAndPseudonymisedUploads) {
    DocumentStore docs_store(store_, counting_embedder());
    const auto image = test::run(docs_store.add_document(
        "S1", ParsedDocument{.name = "scan.png", .mime = "image/png", .raw_bytes = "PNGDATA", .text = ""}));
    EXPECT_EQ(image.document.char_count, 0);
    EXPECT_EQ(image.document.chunk_count, 0);
    EXPECT_EQ(image.digest_status, "empty");
    const auto pseudo = test::run(docs_store.add_document(
        "S1", ParsedDocument{.name = "PERSON_01.txt", .mime = "text/plain", .raw_bytes = "", .text = "PERSON_01 wrote."}));
    const std::string a = image.document.id, b = pseudo.document.id;
    EXPECT_EQ(files_in(docs()), (std::set<std::string>{a + ".png", a + ".chunks.json", a + ".digest.md", b + ".txt",
                                                        b + ".chunks.json", b + ".digest.md"}));
    const auto listed = docs_store.list_documents("S1");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, a);
    EXPECT_EQ(listed[1].to_row(), (json{{"id", b}, {"name", "PERSON_01.txt"}, {"mime", "text/plain"}, {"char_count", 16},
                                         {"chunk_count", 1}}));
    EXPECT_EQ(docs_store.load_all_chunks("S1").size(), 1u);
}

// When embedding fails, add_document throws EmbeddingsError and leaves neither a file nor a listed
// document behind.
TEST_F(StoreTest, AFailedEmbeddingLeavesNoFile) {
    DocumentStore docs_store(store_, failing_embedder());
    ParsedDocument parsed{.name = "a.pdf", .mime = "application/pdf", .raw_bytes = "%PDF", .text = "some text"};
    EXPECT_THROW(test::run(docs_store.add_document("S1", parsed)), EmbeddingsError);
    EXPECT_TRUE(files_in(docs()).empty());
    EXPECT_TRUE(docs_store.list_documents("S1").empty());
}

// Traversal, a sub-path, an empty id, a wildcard and an unknown id are all refused with false, and
// the nested file they might reach survives. A real id deletes once, then returns false, and also
// returns false in a session that does not hold it.
TEST_F(StoreTest, DeleteOnlyNamesPlainIds) {
    DocumentStore docs_store(store_, counting_embedder());
    const auto added = test::run(docs_store.add_document(
        "S1", ParsedDocument{.name = "a.md", .mime = "text/markdown", .raw_bytes = "x", .text = "x"}));
    // A file of the same session whose name a pattern or a path could reach.
    fs::create_directories(docs() / "a");
    std::ofstream(docs() / "a" / "b.txt") << "keep";
    for (std::string_view bad : {"..", "a/b", "", "*", "UNKNOWN"}) EXPECT_FALSE(docs_store.delete_document("S1", bad)) << bad;
    EXPECT_TRUE(fs::exists(docs() / "a" / "b.txt"));
    EXPECT_EQ(docs_store.list_documents("S1").size(), 1u);
    EXPECT_TRUE(docs_store.delete_document("S1", added.document.id));
    EXPECT_TRUE(docs_store.list_documents("S1").empty());
    EXPECT_FALSE(docs_store.delete_document("S1", added.document.id));
    EXPECT_FALSE(docs_store.delete_document("S2", added.document.id));
}

// The copy has the same file names as the source, and its text loads with the same name header.
TEST_F(StoreTest, CopyDocumentsBringsEveryFile) {
    DocumentStore docs_store(store_, counting_embedder());
    test::run(docs_store.add_document("S1", ParsedDocument{.name = "a.txt", .mime = "text/plain", .raw_bytes = "hi", .text = "hi"}));
    docs_store.copy_documents("S1", "S2");
    EXPECT_EQ(files_in(docs("S2")), files_in(docs("S1")));
    EXPECT_EQ(docs_store.load_all_text("S2"), "=== a.txt ===\nhi");
}

// Text documents go through the pseudonymise callback, which also grows the mapping, while stored
// digests go through apply with that mapping. Changed documents lose their original files and
// report a new chunk count. The image counts as changed only because its digest was rewritten, and
// the untouched markdown keeps its original.
TEST_F(StoreTest, RePseudonymisationRewritesTextsDigestsAndDropsOriginals) {
    DocumentStore docs_store(store_, counting_embedder());
    const auto text_doc = test::run(docs_store.add_document(
        "S1", ParsedDocument{.name = "brief.txt", .mime = "text/plain", .raw_bytes = "Anna Muster", .text = "Anna Muster ist krank."}));
    const auto clean_doc = test::run(docs_store.add_document(
        "S1", ParsedDocument{.name = "plain.md", .mime = "text/markdown", .raw_bytes = "no names", .text = "no names"}));
    const auto image = test::run(docs_store.add_document(
        "S1", ParsedDocument{.name = "photo.jpg", .mime = "image/jpeg", .raw_bytes = "JPEG", .text = ""}));
    // The image's digest as the vision model would have written it.
    store_.atomic_write_encrypted_bytes(docs() / (image.document.id + ".digest.md"), "Foto von Anna Muster");

    int calls = 0;
    // Replaces each 11-byte "Anna Muster" with PERSON_01 and adds the mapping entry only when the
    // text actually changed.
    PseudonymiseText pseudonymise = [&calls](std::string text, json mapping) -> awaitable<std::pair<std::string, json>> {
        ++calls;
        std::string out = text;
        for (std::size_t at; (at = out.find("Anna Muster")) != std::string::npos;) out.replace(at, 11, "PERSON_01");
        if (out != text) mapping["PERSON_01"] = "Anna Muster";
        co_return std::pair<std::string, json>{out, mapping};
    };
    // Applies the same replacement as the callback above; the mapping argument is not consulted.
    auto apply = [](std::string_view text, const json&) {
        std::string out(text);
        for (std::size_t at; (at = out.find("Anna Muster")) != std::string::npos;) out.replace(at, 11, "PERSON_01");
        return out;
    };
    // Starts from an empty mapping; it returns the merged mapping and one record per document, in
    // listing order.
    auto [mapping, records] = test::run(docs_store.re_pseudonymize_documents("S1", json::object(), pseudonymise, apply));
    EXPECT_EQ(mapping, (json{{"PERSON_01", "Anna Muster"}}));
    const std::string t = text_doc.document.id, c = clean_doc.document.id, i = image.document.id;
    EXPECT_EQ(records, (json::array({json{{"id", t}, {"name", "brief.txt"}, {"changed", true}, {"new_chunk_count", 1}},
                                      json{{"id", c}, {"name", "plain.md"}, {"changed", false}},
                                      json{{"id", i}, {"name", "photo.jpg"}, {"changed", true}, {"new_chunk_count", 0}}})));
    EXPECT_EQ(docs_store.load_document_text("S1", t), "PERSON_01 ist krank.");
    EXPECT_EQ(docs_store.load_chunks("S1", t)[0].chunk.text, "PERSON_01 ist krank.");
    EXPECT_EQ(docs_store.load_document_digest("S1", t), "PERSON_01 ist krank.");
    EXPECT_EQ(docs_store.load_document_digest("S1", i), "Foto von PERSON_01");
    const auto names = files_in(docs());
    EXPECT_FALSE(names.contains(t + ".orig.txt"));
    EXPECT_FALSE(names.contains(i + ".jpg"));
    EXPECT_TRUE(names.contains(c + ".md"));

    // A second pass changes nothing.
    auto [again, second] = test::run(docs_store.re_pseudonymize_documents("S1", mapping, pseudonymise, apply));
    // Run again with the first pass's mapping, every record reports no change.
    for (const auto& r : second) EXPECT_FALSE(r["changed"].get<bool>()) << r.dump();
}

}  // namespace
}  // namespace qv

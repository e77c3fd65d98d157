// Tests of the update check: version order, the manifest cache and its refusals, the update summary,
// and the release download against a loopback manifest fake (checksum, size, version and scheme rules).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/shell/update_check.hpp"
#include "backend/util/crypto.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fakes::FakeReply;

// `base` with the keys of `changes` set.
json with(json base, const json& changes) {
    base.update(changes);
    return base;
}

TEST(Versions, CompareNumbersByValueTextBelowNumbersAndPrefixesFirst) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"0.14.16", "0.15.0", -1},  {"0.14.10", "0.14.9", 1},    {"0.14", "0.14.0", -1},
        {"0.15.0rc1", "0.15.0", -1}, {"0.15.0rc1", "0.15.0rc2", -1}, {"1.0.0", "1.0.0", 0},
        {" 1 . 2", "1.2", 0},         {"99999999999999999999999.0", "1.0", 1}, {"0.14.016", "0.14.16", 0},
        {"", "0", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(shell::compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(Versions, OnlyPlainNamesMayNameARelease) {
    const std::vector<std::string> good = {"0.15.0", "1.0.0-rc.1", "A", std::string(64, '9')};
    const std::vector<std::string> bad = {"", "../evil", ".15", "-1", "1/2", "1 2", "1.0\n", std::string(65, '9')};
    for (const auto& version : good) EXPECT_TRUE(shell::is_release_version(version)) << version;
    for (const auto& version : bad) EXPECT_FALSE(shell::is_release_version(version)) << version;
}

TEST(Versions, PlainHttpOnlyBetweenLoopbackLiterals) {
    struct Case {
        const char* manifest;
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/m.json", "http://127.0.0.1:10/r.zip", "http,https"},
        {"http://[::1]:9/m.json", "http://127.0.0.5/r.zip", "http,https"},
        {"http://127.0.0.1:9/m.json", "http://example.com/r.zip", "https"},
        {"http://localhost:9/m.json", "http://127.0.0.1/r.zip", "https"},
        {"https://quorvane.app/m.json", "http://127.0.0.1/r.zip", "https"},
        {"https://quorvane.app/m.json", "https://cdn.example/r.zip", "https"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::allowed_protocols(c.manifest, c.url), c.expected) << c.url;
}

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::clear_cached_manifest();
        std::string pattern = (fs::temp_directory_path() / "qv-update-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        shell::clear_cached_manifest();
        fs::remove_all(root_);
    }

    std::string manifest_address() const { return fake_.base_url() + "/manifest.json"; }
    std::string archive_url() const { return fake_.base_url() + "/release.zip"; }
    void serve_manifest(const json& manifest) { fake_.script("GET", "/manifest.json", FakeReply::json(200, manifest.dump())); }
    void serve_archive(const std::string& bytes) {
        fake_.script("GET", "/release.zip", FakeReply::text(200, bytes, "application/zip"));
    }
    json release(const std::string& bytes) const {
        return json{{"latest", "0.15.0"},
                    {"download_url", archive_url()},
                    {"sha256", sha256_hex(bytes)},
                    {"size_bytes", bytes.size()}};
    }
    std::size_t archive_requests() const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests()) n += r.path == "/release.zip";
        return n;
    }

    // Runs one download and returns its events; `revealed` gets what was shown.
    std::vector<json> download() {
        shell::DownloadSetup setup{.manifest_address = manifest_address(),
                                   .downloads_dir = root_ / "Downloads",
                                   .reveal = [this](const fs::path& file) -> awaitable<void> {
                                       revealed_.push_back(file);
                                       co_return;
                                   }};
        std::vector<json> events;
        auto emit = [&events](json event) -> awaitable<void> {
            events.push_back(std::move(event));
            co_return;
        };
        test::run(shell::download_release(setup, emit));
        return events;
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        if (fs::exists(root_ / "Downloads"))
            for (const auto& entry : fs::directory_iterator(root_ / "Downloads")) out.push_back(entry.path().filename());
        return out;
    }

    fakes::FakeServer fake_;
    fs::path root_;
    std::vector<fs::path> revealed_;
};

TEST_F(UpdateCheckTest, WithoutASnapshotTheSummaryReportsTheRunningVersion) {
    EXPECT_EQ(shell::update_status("0.14.16"), (json{{"current", "0.14.16"},
                                                     {"latest", "0.14.16"},
                                                     {"update_available", false},
                                                     {"is_below_minimum", false},
                                                     {"download_url", ""},
                                                     {"release_notes_url", ""},
                                                     {"released_at", ""},
                                                     {"critical", false},
                                                     {"notes", nullptr},
                                                     {"fetched_at", 0}}));
    EXPECT_TRUE(shell::is_cache_stale());
}

TEST_F(UpdateCheckTest, ANewerReleaseAboveTheMinimumMakesTheRunningVersionOutdatedAndUnsupported) {
    serve_manifest(json{{"latest", "0.15.0"}, {"min_required", "0.14.20"}, {"critical", true}, {"notes_de", "Neu"}});
    ASSERT_TRUE(test::run(shell::refresh_manifest(manifest_address())));
    json status = shell::update_status("0.14.16");
    EXPECT_EQ(status["latest"], "0.15.0");
    EXPECT_EQ(status["update_available"], true);
    EXPECT_EQ(status["is_below_minimum"], true);
    EXPECT_EQ(status["critical"], true);
    EXPECT_EQ(status["notes"], "Neu");
    EXPECT_GT(status["fetched_at"].get<std::int64_t>(), 0);
    EXPECT_FALSE(shell::is_cache_stale());
    EXPECT_EQ(shell::update_status("0.15.0")["update_available"], false);
}

TEST_F(UpdateCheckTest, ARefreshThatFailsOrBringsAnUnusableManifestKeepsTheOldSnapshot) {
    serve_manifest(json{{"latest", "0.15.0"}});
    ASSERT_TRUE(test::run(shell::refresh_manifest(manifest_address())));
    struct Case {
        const char* what;
        FakeReply reply;
    };
    const Case cases[] = {
        {"no latest", FakeReply::json(200, R"({"download_url": "x"})")},
        {"latest unsafe for a file name", FakeReply::json(200, R"({"latest": "../../evil"})")},
        {"latest not a text", FakeReply::json(200, R"({"latest": 15})")},
        {"critical not a boolean", FakeReply::json(200, R"({"latest": "0.16.0", "critical": "yes"})")},
        {"not an object", FakeReply::json(200, R"(["0.16.0"])")},
        {"not JSON", FakeReply::text(200, "<html>")},
        {"error status", FakeReply::json(500, R"({"latest": "0.16.0"})")},
        {"over the size cap", FakeReply::json(200, R"({"latest": "0.16.0", "pad": ")" +
                                                       std::string(shell::MAX_MANIFEST_BYTES, 'x') + "\"}")},
    };
    for (const auto& c : cases) {
        fake_.clear_routes();
        fake_.script("GET", "/manifest.json", c.reply);
        EXPECT_FALSE(test::run(shell::refresh_manifest(manifest_address()))) << c.what;
        ASSERT_TRUE(shell::get_cached_manifest()) << c.what;
        EXPECT_EQ(shell::get_cached_manifest()->latest, "0.15.0") << c.what;
    }
}

TEST_F(UpdateCheckTest, ADownloadIsVerifiedKeptUnderItsVersionAndRevealed) {
    // Large enough for progress events between the first and the last.
    std::string bytes(1300 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    serve_manifest(release(bytes));
    serve_archive(bytes);
    auto events = download();
    ASSERT_FALSE(events.empty());
    const fs::path target = root_ / "Downloads" / "quorvane-0.15.0.zip";
    EXPECT_EQ(events.front(), (json{{"phase", "fetching_manifest"}}));
    EXPECT_EQ(events[1], (json{{"phase", "downloading"}, {"total", bytes.size()}, {"received", 0},
                               {"path", target.string()}, {"version", "0.15.0"}}));
    ASSERT_GE(events.size(), 7u);
    EXPECT_EQ(events[2]["phase"], "downloading");
    EXPECT_GE(events[2]["received"].get<std::size_t>(), shell::PROGRESS_STEP_BYTES);
    const auto n = events.size();
    EXPECT_EQ(events[n - 4], (json{{"phase", "downloading"}, {"total", bytes.size()}, {"received", bytes.size()}}));
    EXPECT_EQ(events[n - 3], (json{{"phase", "verifying"}}));
    EXPECT_EQ(events[n - 2], (json{{"phase", "revealing"}, {"path", target.string()}}));
    EXPECT_EQ(events[n - 1], (json{{"phase", "done"}, {"path", target.string()}, {"version", "0.15.0"},
                                   {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}}));
    std::ifstream in(target, std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_TRUE(kept.str() == bytes);
    EXPECT_EQ(files(), std::vector<fs::path>{"quorvane-0.15.0.zip"});
    EXPECT_EQ(revealed_, std::vector<fs::path>{target});
}

TEST_F(UpdateCheckTest, AFailedDownloadEndsWithItsReasonAndLeavesNoFile) {
    const std::string bytes = "PK\x03\x04 release archive";
    struct Case {
        const char* what;
        json manifest;
        std::string archive;
        int archive_status;
        std::string message_start;
        bool archive_requested;
    };
    std::string upper_sha = sha256_hex(bytes);
    for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    json upper = with(release(bytes), json{{"sha256", upper_sha}});
    const Case cases[] = {
        {"digest differs", with(release(bytes), json{{"sha256", sha256_hex("other")}}), bytes, 200,
         "Prüfsumme stimmt nicht: erwartet " + sha256_hex("other").substr(0, 12) + "…, erhalten " +
             sha256_hex(bytes).substr(0, 12) + "… — Datei wurde verworfen.",
         true},
        {"checksum in upper case", upper, bytes, 200, "Prüfsumme stimmt nicht", true},
        {"more bytes than announced", with(release(bytes), json{{"size_bytes", 5}}), bytes, 200,
         "Datei-Größe falsch: erwartet 5", true},
        {"fewer bytes than announced", with(release(bytes), json{{"size_bytes", bytes.size() + 1}}), bytes, 200,
         "Datei-Größe falsch: erwartet " + std::to_string(bytes.size() + 1) + ", erhalten " +
             std::to_string(bytes.size()),
         true},
        {"archive missing", release(bytes), "gone", 404, "Download fehlgeschlagen: HTTP 404", true},
        {"no checksum", with(release(bytes), json{{"sha256", nullptr}}), bytes, 200,
         "Update-Manifest enthält keine Prüfsumme", false},
        {"version unsafe for a file name", with(release(bytes), json{{"latest", "../../.bashrc"}}), bytes, 200,
         "Update-Manifest nennt keine gültige Version", false},
        {"no download_url", json{{"latest", "0.15.0"}}, bytes, 200,
         "Update-Manifest hat unerwartetes Format — kein download_url enthalten.", false},
        {"plain http to another host", with(release(bytes), json{{"download_url", "http://example.com/r.zip"}}),
         bytes, 200, "Download fehlgeschlagen: nur https-Adressen", false},
    };
    for (const auto& c : cases) {
        fake_.clear_routes();
        serve_manifest(c.manifest);
        fake_.script("GET", "/release.zip", FakeReply::text(c.archive_status, c.archive, "application/zip"));
        const std::size_t before = archive_requests();
        auto events = download();
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.back()["phase"], "error") << c.what;
        EXPECT_TRUE(events.back()["message"].get<std::string>().starts_with(c.message_start))
            << c.what << ": " << events.back()["message"];
        EXPECT_EQ(archive_requests() > before, c.archive_requested) << c.what;
        EXPECT_TRUE(files().empty()) << c.what;
    }
    EXPECT_TRUE(revealed_.empty());
}

TEST_F(UpdateCheckTest, AnUnreachableManifestIsReportedInBand) {
    fake_.script("GET", "/manifest.json", FakeReply::drop());
    auto events = download();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["phase"], "error");
    EXPECT_TRUE(events[1]["message"].get<std::string>().starts_with("Update-Manifest konnte nicht geladen werden: "));
    EXPECT_TRUE(events[1]["message"].get<std::string>().ends_with(
        ". Bitte Internet-Verbindung prüfen oder später erneut versuchen."));
}

TEST(DownloadSlot, OneDownloadAtATime) {
    auto first = shell::claim_download_slot();
    ASSERT_TRUE(first);
    EXPECT_TRUE(shell::download_in_progress());
    EXPECT_FALSE(shell::claim_download_slot());
    first.reset();
    EXPECT_FALSE(shell::download_in_progress());
    EXPECT_TRUE(shell::claim_download_slot());
}

}  // namespace
}  // namespace qv

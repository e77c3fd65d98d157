// Tests of the pairing QR codes (decoded by an independent reader), the token line and the banner.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/shell/pairing.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string PAIRING_LINK = "http://192.168.1.50:5173/?pair=Xq3vN0aZ-_k9LmPqRsTuVwXyZ0123456789abcdEFGH";

class QrTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-qr-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs a command line and returns its standard output; the exit status goes to `status`.
    static std::string run(const std::string& command, int& status) {
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        int raw = ::pclose(pipe);
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return out;
    }

    // What zbarimg reads from the image, without the line end.
    std::string decode(const fs::path& image) {
        int status = -1;
        std::string text = run("zbarimg --quiet --raw '" + image.string() + "' 2>/dev/null", status);
        EXPECT_EQ(status, 0) << "zbarimg found no code in " << image;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    fs::path root_;
};

TEST_F(QrTest, SvgRendersToAnImageThatDecodesToThePairingLink) {
    std::string svg = shell::qr_svg(PAIRING_LINK);
    EXPECT_FALSE(svg.starts_with("<?xml")) << "no XML declaration";
    EXPECT_NE(svg.find(R"(fill="#ffffff")"), std::string::npos) << "white background";
    std::ofstream(root_ / "pair.svg") << svg;
    int status = -1;
    run("rsvg-convert -o '" + (root_ / "pair.png").string() + "' '" + (root_ / "pair.svg").string() + "'", status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(decode(root_ / "pair.png"), PAIRING_LINK);
}

TEST_F(QrTest, SvgSideIsTheModulesPlusAQuietZoneOfTwoAtEightUnitsEach) {
    std::string svg = shell::qr_svg(PAIRING_LINK);
    const std::string view_box = "viewBox=\"0 0 ";
    auto at = svg.find(view_box);
    ASSERT_NE(at, std::string::npos);
    int side = std::stoi(svg.substr(at + view_box.size()));
    ASSERT_EQ(side % 8, 0);
    int modules = side / 8 - 4;
    EXPECT_EQ((modules - 21) % 4, 0) << "a QR side is 21 + 4k modules, got " << modules;
    // The first finder pattern's corner module sits right inside the quiet zone.
    EXPECT_NE(svg.find("M16,16h8v8h-8z"), std::string::npos);
}

// The terminal drawing, turned back into pixels (each character two module rows, each module 4x4
// pixels, black on white) and read by the same decoder as a photo of the terminal would be.
TEST_F(QrTest, TerminalDrawingDecodesToThePairingLink) {
    std::string drawing = shell::qr_terminal(PAIRING_LINK);
    std::vector<std::vector<bool>> modules;
    std::istringstream lines(drawing);
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line.starts_with("\x1b[30;107m")) << "black on white";
        ASSERT_TRUE(line.ends_with("\x1b[0m")) << "colours reset at the line end";
        std::string body = line.substr(9, line.size() - 9 - 4);
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < body.size();) {
            if (body[i] == ' ') {
                top.push_back(false), bottom.push_back(false), ++i;
                continue;
            }
            std::string glyph = body.substr(i, 3);
            i += 3;
            top.push_back(glyph == "█" || glyph == "▀");
            bottom.push_back(glyph == "█" || glyph == "▄");
            ASSERT_TRUE(glyph == "█" || glyph == "▀" || glyph == "▄") << "unexpected glyph";
        }
        modules.push_back(top);
        modules.push_back(bottom);
    }
    ASSERT_FALSE(modules.empty());
    const int scale = 4;
    const std::size_t width = modules[0].size();
    std::ofstream pbm(root_ / "terminal.pbm");
    pbm << "P1\n" << width * scale << " " << modules.size() * scale << "\n";
    for (const auto& row : modules) {
        ASSERT_EQ(row.size(), width);
        for (int r = 0; r < scale; ++r) {
            for (bool dark : row)
                for (int c = 0; c < scale; ++c) pbm << (dark ? "1 " : "0 ");
            pbm << "\n";
        }
    }
    pbm.close();
    EXPECT_EQ(decode(root_ / "terminal.pbm"), PAIRING_LINK);
}

TEST(BannerTest, TokenLineShowsTheWholeTokenAndItsShortForm) {
    std::string token = "ABCDEF0123456789012345678901234567890uvwxyz";
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(shell::banner_line(token), "pairing token: " + token + "  (short: ABCDEF…uvwxyz)");
}

TEST(BannerTest, LanLineAndQrAppearOnlyWhenGivenAndTheStorageLineTellsTheState) {
    shell::BannerFacts facts{.version = "0.14.16",
                             .build_mode = "dev (source)",
                             .local_url = "http://localhost:8000",
                             .lan_url = std::nullopt,
                             .token = "ABCDEF0123456789012345678901234567890uvwxyz",
                             .qr_url = std::nullopt,
                             .storage_source = std::nullopt,
                             .storage_error = "no key"};
    std::string plain = shell::format_banner(facts);
    EXPECT_NE(plain.find("  │  Quorvane  v0.14.16                          │\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("  │  Backend ready  (dev (source))               │\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("  🌐  \x1b]8;;http://localhost:8000\x1b\\http://localhost:8000\x1b]8;;\x1b\\\n"),
              std::string::npos);
    EXPECT_EQ(plain.find("(LAN / phone)"), std::string::npos);
    EXPECT_EQ(plain.find("\x1b[30;107m"), std::string::npos);
    EXPECT_NE(plain.find("  ⚠️  Storage encryption unavailable: no key\n\n"), std::string::npos);

    facts.lan_url = "http://192.168.1.50:8000";
    facts.qr_url = PAIRING_LINK;
    facts.storage_source = "keychain";
    std::string full = shell::format_banner(facts);
    auto token_line = full.find("  🔑  pairing token: ");
    auto qr = full.find("\x1b[30;107m");
    auto storage = full.find("  🔒  Storage encryption: active  (master key: keychain)\n\n");
    EXPECT_NE(full.find("http://192.168.1.50:8000\x1b]8;;\x1b\\  (LAN / phone)\n"), std::string::npos);
    ASSERT_NE(token_line, std::string::npos);
    ASSERT_NE(qr, std::string::npos);
    ASSERT_NE(storage, std::string::npos);
    EXPECT_LT(token_line, qr);
    EXPECT_LT(qr, storage);
}

}  // namespace
}  // namespace qv

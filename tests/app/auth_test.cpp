// Tests of the app token: the token file's form and permissions, reading it back, replacing an empty
// one, living on in memory when the file cannot be written, and verification.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/auth.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-token-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        file_ = root_ / ".venv" / "auth.token";
        auth::reset();
    }
    void TearDown() override {
        auth::reset();
        fs::remove_all(root_);
    }

    std::string read_file() const {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_file(std::string_view text, fs::perms perms = fs::perms(0644)) const {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << text;
        fs::permissions(file_, perms);
    }
    fs::perms perms() const { return fs::status(file_).permissions() & fs::perms::mask; }

    static void expect_fresh_token(const std::string& token) {
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
    }

    fs::path root_;
    fs::path file_;
};

TEST_F(TokenTest, NewTokenIsWrittenAlone43UrlSafeCharactersMode0600) {
    std::string token = auth::initialize(file_);
    expect_fresh_token(token);
    EXPECT_EQ(read_file(), token);
    EXPECT_EQ(perms(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(auth::get_token(), token);
    // In memory it stays; from the file it comes back after a restart.
    EXPECT_EQ(auth::initialize(root_ / "elsewhere"), token);
    auth::reset();
    EXPECT_EQ(auth::initialize(file_), token);
}

TEST_F(TokenTest, ExistingTokenIsReadTrimmed) {
    write_file("  existing-token\n");
    EXPECT_EQ(auth::initialize(file_), "existing-token");
}

TEST_F(TokenTest, BlankFileIsReplacedWithA0600File) {
    write_file(" \n", fs::perms(0644));
    std::string token = auth::initialize(file_);
    expect_fresh_token(token);
    EXPECT_EQ(read_file(), token);
    EXPECT_EQ(perms(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TokenTest, UnwritableFileLeavesTheTokenInMemory) {
    std::ofstream(root_ / "plain-file") << "x";
    std::string token = auth::initialize(root_ / "plain-file" / "auth.token");
    expect_fresh_token(token);
    EXPECT_EQ(auth::get_token(), token);
}

TEST_F(TokenTest, GetTokenBeforeInitializeFails) {
    try {
        auth::get_token();
        ADD_FAILURE() << "no error";
    } catch (const auth::AuthError& e) {
        EXPECT_STREQ(e.what(), "auth.initialize() must be called during startup");
    }
    EXPECT_FALSE(auth::verify(std::string_view("anything")));
}

TEST_F(TokenTest, VerifyNeedsTheExactToken) {
    std::string token = auth::initialize(file_);
    EXPECT_TRUE(auth::verify(std::string_view(token)));
    EXPECT_FALSE(auth::verify(std::nullopt));
    EXPECT_FALSE(auth::verify(std::string_view("")));
    EXPECT_FALSE(auth::verify(std::string_view(token).substr(1)));
    EXPECT_FALSE(auth::verify(token + "x"));
}

}  // namespace
}  // namespace qv

// Tests of finding the resource folder from a program's location: an installed prefix, the build
// tree's binaries at every depth, a folder too far up to count, and the variable that overrides it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/util/resources.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

class ResourceDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-resources-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::path(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A resource folder at `prefix`/share/quorvane holding the marker file.
    void make_resources(const fs::path& prefix) {
        fs::create_directories(prefix / RESOURCE_SUBDIR);
        std::ofstream(prefix / RESOURCE_SUBDIR / RESOURCE_MARKER) << "{}\n";
    }

    fs::path root_;
};

TEST_F(ResourceDir, FoundBesideOrAboveTheProgram) {
    make_resources(root_ / "prefix");
    make_resources(root_ / "build");
    struct Case {
        fs::path program;
        fs::path expected;
    };
    const Case cases[] = {
        {root_ / "prefix" / "bin" / "quorvane", root_ / "prefix" / RESOURCE_SUBDIR},
        {root_ / "build" / "quorvane", root_ / "build" / RESOURCE_SUBDIR},
        {root_ / "build" / "tests" / "engine" / "test_engine", root_ / "build" / RESOURCE_SUBDIR},
        {root_ / "build" / "tests" / "a" / "b" / "test_deep", root_ / "build" / RESOURCE_SUBDIR},
    };
    for (const Case& c : cases) EXPECT_EQ(resource_dir_for(c.program), c.expected) << c.program;
}

TEST_F(ResourceDir, TheNearestFolderWinsAndAFolderWithoutTheMarkerDoesNot) {
    const fs::path inner = root_ / "outer" / "inner";
    make_resources(root_ / "outer");
    make_resources(inner);
    EXPECT_EQ(resource_dir_for(inner / "bin" / "quorvane"), inner / RESOURCE_SUBDIR);
    // A share/quorvane without defaults.yaml is someone else's leftover, not a resource folder.
    fs::create_directories(inner / "bin" / RESOURCE_SUBDIR);
    EXPECT_EQ(resource_dir_for(inner / "bin" / "quorvane"), inner / RESOURCE_SUBDIR);
}

TEST_F(ResourceDir, NothingNearbyNamesWhereAnInstallWouldHoldIt) {
    // Four levels above the program's folder is too far to belong to it.
    make_resources(root_);
    const fs::path program = root_ / "a" / "b" / "c" / "d" / "bin" / "quorvane";
    EXPECT_EQ(resource_dir_for(program), root_ / "a" / "b" / "c" / "d" / RESOURCE_SUBDIR);
    EXPECT_EQ(resource_dir_for(fs::path("/quorvane")), fs::path("/") / RESOURCE_SUBDIR);
}

TEST_F(ResourceDir, TheVariableOverridesTheSearch) {
    qv::set_env(RESOURCE_DIR_ENV, (root_ / "elsewhere").string());
    EXPECT_EQ(resource_dir(), root_ / "elsewhere");
    qv::set_env(RESOURCE_DIR_ENV, std::nullopt);
    // This test binary lives in the build tree, which keeps its resources in <build>/share/quorvane.
    EXPECT_TRUE(fs::is_regular_file(resource_dir() / RESOURCE_MARKER)) << resource_dir();
    EXPECT_TRUE(fs::is_regular_file(resource_dir() / "cl100k_base.tiktoken")) << resource_dir();
}

}  // namespace
}  // namespace qv

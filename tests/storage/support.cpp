// Temporary folders and keychain set-up for the storage tests.
#include "support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "backend/util/log.hpp"
#include "backend/util/env.hpp"

namespace qv::testing_support {

namespace fs = std::filesystem;

namespace {
// Keep the system keychain out of every test, whatever a test restores.
const bool keychain_off = [] {
    qv::set_env("QUORVANE_KEYCHAIN", "off");
    set_log_level(LogLevel::critical);
    return true;
}();
}  // namespace

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-storage-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> all_files(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

void StoreTest::SetUp() { use_keychain(make_memory_keychain()); }

void StoreTest::TearDown() {
    set_system_keychain(nullptr);
    reset_master_key_cache_for_tests();
}

void StoreTest::use_keychain(std::shared_ptr<Keychain> keychain) {
    keychain_ = keychain;
    set_system_keychain(std::move(keychain));
    reset_master_key_cache_for_tests();
}

}  // namespace qv::testing_support

// Shared helpers of the encoder tests: the tiny generated model, its expected outputs, temp folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "backend/util/crypto.hpp"
#include "backend/util/json.hpp"

namespace qv::encoder_test {

inline std::filesystem::path fixture_dir() { return std::filesystem::path(QUORVANE_FIXTURES_DIR) / "encoder"; }

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline const json& expected() {
    static const json e = parse_json(read_file(fixture_dir() / "expected.json"));
    return e;
}

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("qv-encoder-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qv::encoder_test

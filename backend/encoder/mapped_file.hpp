// A read-only memory map of a whole file, so that model weights are shared with the page cache
// instead of copied onto the heap.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace qv {

class MappedFile {
public:
    // Maps the file read-only. Throws ModelFormatError when it cannot be opened or mapped.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qv

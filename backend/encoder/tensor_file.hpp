// The encoder's own weight file: a checkpoint's float tensors converted once into the safetensors
// layout (little-endian u64 header length, JSON header, contiguous F32 data), then mapped read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/encoder/checkpoint_reader.hpp"
#include "backend/encoder/mapped_file.hpp"

namespace qv {

// Writes every float tensor of the checkpoint, contiguous, with `metadata` in the header's
// "__metadata__"; integer buffers are left out. Writes to "<out>.part" and renames it into place
// only when complete, so a cut conversion never leaves a usable half file. `cancelled` is asked
// between tensors; once it says yes the part file is removed and ModelCacheError "... cancelled" is
// thrown. Throws ModelCacheError when the file cannot be written.
void write_tensor_file(const Checkpoint& checkpoint, const std::filesystem::path& out,
                       const std::map<std::string, std::string>& metadata,
                       const std::function<bool()>& cancelled = {});

class TensorFile {
public:
    struct Tensor {
        std::vector<std::int64_t> shape;
        const float* data = nullptr;
        std::size_t numel = 0;
    };

    // Maps and checks the file. Throws ModelFormatError when it is malformed, holds a tensor that is
    // not F32, or a tensor's bytes lie outside the file or are misaligned.
    explicit TensorFile(const std::filesystem::path& path);

    // The tensor of that name, or null.
    const Tensor* find(std::string_view name) const;
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

private:
    MappedFile file_;
    std::map<std::string, Tensor, std::less<>> tensors_;
    std::map<std::string, std::string> metadata_;
};

}  // namespace qv

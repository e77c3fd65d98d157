// Reads PyTorch checkpoints in torch.save's zip format without running any of their pickle code:
// a small interpreter accepts only the opcodes and globals a state dict of tensors needs and
// refuses everything else, so a tampered file cannot execute anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/encoder/mapped_file.hpp"

namespace qv {

enum class TensorDtype { float32, int64 };

// Size in bytes of one element.
std::size_t dtype_size(TensorDtype dtype);

// One tensor as the pickle describes it: a view (offset, shape, stride; in elements) on a storage
// that lives in the archive as data/<storage_key>.
struct PickledTensor {
    std::string name;
    TensorDtype dtype = TensorDtype::float32;
    std::string storage_key;
    std::uint64_t storage_numel = 0;
    std::uint64_t offset = 0;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> stride;

    std::uint64_t numel() const;
};

// Interprets a state-dict pickle (protocols 2 to 4) and returns its tensors in file order. Allowed
// globals: collections.OrderedDict, torch._utils._rebuild_tensor_v2, torch.FloatStorage and
// torch.LongStorage. Throws ModelFormatError naming the refused global or opcode, or the defect.
std::vector<PickledTensor> parse_state_dict_pickle(std::string_view pickle);

// One entry of a zip archive whose data is stored uncompressed.
struct ZipEntry {
    std::string name;
    std::uint64_t data_offset = 0;  // from the start of the archive
    std::uint64_t size = 0;
};

// Lists the archive's entries (zip64 included). Throws ModelFormatError on a malformed archive or a
// compressed entry (torch.save stores every entry uncompressed).
std::vector<ZipEntry> read_zip_directory(std::string_view archive);

// A tensor of a mapped checkpoint: its description and the first byte of its storage.
struct CheckpointTensor {
    PickledTensor info;
    const unsigned char* storage = nullptr;
};

// A mapped PyTorch checkpoint with every tensor's storage located and bounds-checked.
class Checkpoint {
public:
    // Maps and checks the file. Throws ModelFormatError when it is not a zip-format checkpoint, its
    // pickle is refused, a storage is missing or too small, or a tensor reaches outside its storage.
    explicit Checkpoint(const std::filesystem::path& path);

    const std::vector<CheckpointTensor>& tensors() const { return tensors_; }

private:
    MappedFile file_;
    std::vector<CheckpointTensor> tensors_;
};

}  // namespace qv

// Conversion of a checkpoint into the mapped weight file, and its checked reader.
#include "backend/encoder/tensor_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "backend/encoder/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

namespace {

// Data starts on this boundary so that every tensor is aligned for vector loads.
constexpr std::size_t DATA_ALIGN = 64;
// Upper bound on the header length the reader accepts, so a corrupt length field cannot make it
// parse most of a large file as JSON text.
constexpr std::uint64_t MAX_HEADER = 64u << 20;

// Deleter for the owning unique_ptr; closing through it discards fclose's result.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

class Writer {
public:
    // "wb" truncates any earlier part file; the 1 MiB buffer batches the many per-tensor writes.
    explicit Writer(const std::filesystem::path& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
        if (!file_) fail();
        std::setvbuf(file_.get(), nullptr, _IOFBF, 1 << 20);
    }
    void write(const void* data, std::size_t n) {
        // Zero-length writes are skipped; a short write throws with the errno left by fwrite.
        if (n > 0 && std::fwrite(data, 1, n, file_.get()) != n) fail();
    }
    void finish() {
        // Flush and fsync before closing, so the bytes are on disk before the caller renames the
        // part into place.
        if (std::fflush(file_.get()) != 0 || ::fsync(fileno(file_.get())) != 0) fail();
        // release hands the FILE straight to fclose, so the deleter never closes it a second time
        // and a close error still throws.
        if (std::fclose(file_.release()) != 0) fail();
    }
    // Closes and removes the unfinished file.
    void abandon() noexcept {
        // Closes through the deleter. Removal errors are ignored because this only runs when the
        // write is being given up.
        file_.reset();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

private:
    [[noreturn]] void fail() const {
        throw ModelCacheError(fmt::format("Cannot write {}: {}", path_.string(), std::strerror(errno)));
    }
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// Copies a strided view into `out` in row-major order.
void gather(const CheckpointTensor& t, std::vector<float>& out) {
    const auto& info = t.info;
    out.resize(info.numel());
    const std::size_t dims = info.shape.size();
    std::vector<std::int64_t> index(dims, 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t at = info.offset;
        for (std::size_t d = 0; d < dims; ++d) at += static_cast<std::uint64_t>(index[d] * info.stride[d]);
        // Offsets count elements and are scaled by sizeof(float); memcpy reads the bytes without
        // assuming that storage is float-aligned.
        std::memcpy(&out[i], t.storage + at * sizeof(float), sizeof(float));
        // Steps the index like an odometer, with the last dimension fastest. For shape [2,3] and
        // strides [1,2], the reads come from element offsets 0, 2, 4, 1, 3, 5.
        for (std::size_t d = dims; d-- > 0;) {
            if (++index[d] < info.shape[d]) break;
            index[d] = 0;
        }
    }
}

// Row-major contiguity means each stride equals the product of the later dimensions; size-1
// dimensions are skipped because their stride is never used. For example, shape [2,3] needs
// strides [3,1].
bool is_contiguous(const PickledTensor& t) {
    std::int64_t expected = 1;
    for (std::size_t d = t.shape.size(); d-- > 0;) {
        if (t.shape[d] != 1 && t.stride[d] != expected) return false;
        expected *= t.shape[d];
    }
    return true;
}

}  // namespace

void write_tensor_file(const Checkpoint& checkpoint, const std::filesystem::path& out,
                       const std::map<std::string, std::string>& metadata, const std::function<bool()>& cancelled) {
    json header = json::object();
    json meta = json::object();
    for (auto& [k, v] : metadata) meta[k] = v;
    header["__metadata__"] = meta;
    std::vector<const CheckpointTensor*> floats;
    std::uint64_t offset = 0;
    // This first pass only lays out the header: each F32 tensor gets data_offsets relative to the
    // data start, packed back to back, and other dtypes are skipped.
    for (auto& t : checkpoint.tensors()) {
        if (t.info.dtype != TensorDtype::float32) continue;
        std::uint64_t bytes = t.info.numel() * sizeof(float);
        header[t.info.name] = {{"dtype", "F32"}, {"shape", t.info.shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
        floats.push_back(&t);
    }
    std::string text = dump_compact(header);
    // Spaces pad the 8-byte length plus the header to a multiple of 64. A 100-byte header gives
    // (64 - 108 % 64) % 64 = 20 spaces, so the data starts at byte 128.
    text.append((DATA_ALIGN - (8 + text.size()) % DATA_ALIGN) % DATA_ALIGN, ' ');

    auto part = out;
    part += ".part";
    {
        Writer w(part);
        unsigned char len[8];
        // The header length, padding included, is written as a little-endian u64.
        for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(text.size() >> (8 * i));
        w.write(len, 8);
        w.write(text.data(), text.size());
        std::vector<float> scratch;
        for (auto* t : floats) {
            // Checked before each tensor, so a cancel waits for at most one tensor's write; an
            // empty function never cancels.
            if (cancelled && cancelled()) {
                w.abandon();
                throw ModelCacheError(fmt::format("Writing {} was cancelled", out.string()));
            }
            // Contiguous tensors are written straight from storage; the others are first gathered
            // into the reused scratch buffer.
            if (is_contiguous(t->info)) {
                w.write(t->storage + t->info.offset * sizeof(float), t->info.numel() * sizeof(float));
            } else {
                gather(*t, scratch);
                w.write(scratch.data(), scratch.size() * sizeof(float));
            }
        }
        w.finish();
    }
    std::error_code ec;
    // Only a finished part reaches this point; rename replaces any earlier file at out.
    std::filesystem::rename(part, out, ec);
    if (ec) throw ModelCacheError(fmt::format("Cannot write {}: {}", out.string(), ec.message()));
}

TensorFile::TensorFile(const std::filesystem::path& path) : file_(path) {
    auto bad = [&](std::string_view why) {
        return ModelFormatError(fmt::format("Malformed weight file {}: {}", path.string(), why));
    };
    if (file_.size() < 8) throw bad("too small");
    std::uint64_t len = 0;
    // Reads the first 8 bytes as a little-endian length, starting from byte 7.
    for (int i = 7; i >= 0; --i) len = (len << 8) | file_.data()[i];
    // size >= 8 was checked above, so size - 8 cannot wrap.
    if (len > MAX_HEADER || len > file_.size() - 8) throw bad("header length out of range");
    json header;
    try {
        header = parse_json(file_.view().substr(8, len));
    } catch (const json::exception& e) {
        throw bad(e.what());
    }
    if (!header.is_object()) throw bad("header is not a JSON object");
    // The header's data_offsets are relative to this point, as write_tensor_file lays them out.
    const std::size_t data_start = 8 + len;
    const std::size_t data_size = file_.size() - data_start;
    try {
        for (auto& [name, entry] : header.items()) {
            if (name == "__metadata__") {
                // A metadata value that is not a string throws json::exception, which is reported
                // as a malformed file below.
                for (auto& [k, v] : entry.items()) metadata_[k] = v.get<std::string>();
                continue;
            }
            if (entry.at("dtype") != "F32") throw bad(fmt::format("tensor '{}' is not F32", name));
            const auto& offsets = entry.at("data_offsets");
            if (offsets.size() != 2) throw bad("tensor entry incomplete");
            Tensor t;
            std::uint64_t numel = 1;
            for (auto& d : entry.at("shape")) {
                // Each dimension and the running element count are both capped at 2^40.
                if (!d.is_number_unsigned() || d.get<std::uint64_t>() > (1ull << 40)) throw bad("bad dimension");
                t.shape.push_back(d.get<std::int64_t>());
                numel *= d.get<std::uint64_t>();
                if (numel > (1ull << 40)) throw bad("tensor too large");
            }
            auto begin = offsets[0].get<std::uint64_t>();
            auto end = offsets[1].get<std::uint64_t>();
            // The byte span must match the shape exactly: shape [2,3] needs end - begin = 24.
            if (begin > end || end > data_size || end - begin != numel * sizeof(float)) {
                throw bad(fmt::format("tensor '{}' lies outside the file", name));
            }
            if ((data_start + begin) % alignof(float) != 0) throw bad(fmt::format("tensor '{}' is misaligned", name));
            // The pointer goes straight into the mapping, so it is valid only while this
            // TensorFile lives.
            t.data = reinterpret_cast<const float*>(file_.data() + data_start + begin);
            t.numel = numel;
            tensors_.emplace(name, std::move(t));
        }
    } catch (const json::exception& e) {
        throw bad(e.what());
    }
}

// The std::less<> comparator lets a string_view be looked up without building a std::string.
const TensorFile::Tensor* TensorFile::find(std::string_view name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

}  // namespace qv

// The zip directory reader and the restricted pickle interpreter behind Checkpoint. Only the opcodes
// torch.save emits for a state dict are known here; any other opcode, and any global outside the
// four a state dict needs, ends the read with a ModelFormatError before anything is built from it.
#include "backend/encoder/checkpoint_reader.hpp"

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "backend/encoder/errors.hpp"

namespace qv {

std::size_t dtype_size(TensorDtype dtype) { return dtype == TensorDtype::float32 ? 4 : 8; }

std::uint64_t PickledTensor::numel() const {
    std::uint64_t n = 1;
    for (auto d : shape) n *= static_cast<std::uint64_t>(d);
    return n;
}

namespace {

// ---- pickle values ---------------------------------------------------------------------------

enum class Kind { none, boolean, integer, floating, text, tuple, list, dict, global, storage, tensor };
enum class Global { ordered_dict, rebuild_tensor, float_storage, long_storage };

struct Value;
using ValuePtr = std::shared_ptr<Value>;

struct Value {
    Kind kind = Kind::none;
    bool boolean = false;
    std::int64_t integer = 0;
    double floating = 0;
    std::string text;
    std::vector<ValuePtr> items;                             // tuple, list
    std::vector<std::pair<ValuePtr, ValuePtr>> entries;      // dict
    Global global = Global::ordered_dict;
    PickledTensor tensor;                                     // storage (dtype, key, numel) or tensor
};

ValuePtr make(Kind kind) {
    auto v = std::make_shared<Value>();
    v->kind = kind;
    return v;
}

std::optional<Global> allowed_global(std::string_view module, std::string_view name) {
    if (module == "collections" && name == "OrderedDict") return Global::ordered_dict;
    if (module == "torch._utils" && name == "_rebuild_tensor_v2") return Global::rebuild_tensor;
    if (module == "torch" && name == "FloatStorage") return Global::float_storage;
    if (module == "torch" && name == "LongStorage") return Global::long_storage;
    return std::nullopt;
}

class PickleMachine {
public:
    explicit PickleMachine(std::string_view data) : data_(data) {}

    ValuePtr run() {
        while (true) {
            if (pos_ >= data_.size()) fail("the pickle ends without STOP");
            std::size_t at = pos_;
            auto op = static_cast<unsigned char>(data_[pos_++]);
            switch (op) {
                case 0x80: read_bytes(1); break;             // PROTO
                case 0x95: read_bytes(8); break;             // FRAME
                case '.': {                                  // STOP
                    if (stack_.size() != 1 || !marks_.empty()) fail("the pickle's stack is unbalanced");
                    return stack_.back();
                }
                case '(': marks_.push_back(stack_.size()); break;  // MARK
                case ')': push(make(Kind::tuple)); break;           // EMPTY_TUPLE
                case 't': push(tuple_of(pop_mark())); break;        // TUPLE
                case 0x85: push(tuple_of(pop_n(1))); break;         // TUPLE1
                case 0x86: push(tuple_of(pop_n(2))); break;         // TUPLE2
                case 0x87: push(tuple_of(pop_n(3))); break;         // TUPLE3
                case ']': push(make(Kind::list)); break;            // EMPTY_LIST
                case 'a': append(pop_n(1)); break;                  // APPEND
                case 'e': append(pop_mark()); break;                // APPENDS
                case '}': push(make(Kind::dict)); break;            // EMPTY_DICT
                case 's': set_items(pop_n(2)); break;               // SETITEM
                case 'u': set_items(pop_mark()); break;             // SETITEMS
                case 'N': push(make(Kind::none)); break;            // NONE
                case 0x88: push(boolean(true)); break;              // NEWTRUE
                case 0x89: push(boolean(false)); break;             // NEWFALSE
                case 'J': push(integer(read_signed(4))); break;     // BININT
                case 'K': push(integer(read_unsigned(1))); break;   // BININT1
                case 'M': push(integer(read_unsigned(2))); break;   // BININT2
                case 0x8a: push(integer(read_long1())); break;      // LONG1
                case 'G': push(floating(read_double())); break;     // BINFLOAT
                case 'X': push(text(read_bytes(read_unsigned(4)))); break;     // BINUNICODE
                case 0x8c: push(text(read_bytes(read_unsigned(1)))); break;    // SHORT_BINUNICODE
                case 0x8d: push(text(read_bytes(read_unsigned(8)))); break;    // BINUNICODE8
                case 'c': {                                         // GLOBAL
                    std::string module(read_line());
                    std::string name(read_line());
                    push(global(module, name));
                    break;
                }
                case 0x93: {                                        // STACK_GLOBAL
                    auto parts = pop_n(2);
                    if (parts[0]->kind != Kind::text || parts[1]->kind != Kind::text) {
                        fail("STACK_GLOBAL without two strings");
                    }
                    push(global(parts[0]->text, parts[1]->text));
                    break;
                }
                case 'q': memo_[read_unsigned(1)] = top(); break;   // BINPUT
                case 'r': memo_[read_unsigned(4)] = top(); break;   // LONG_BINPUT
                case 0x94: memo_[memo_.size()] = top(); break;      // MEMOIZE
                case 'h': push(memo_get(read_unsigned(1))); break;  // BINGET
                case 'j': push(memo_get(read_unsigned(4))); break;  // LONG_BINGET
                case 'Q': push(persistent_load(pop_n(1)[0])); break;  // BINPERSID
                case 'R': {                                         // REDUCE
                    auto call = pop_n(2);
                    push(reduce(call[0], call[1]));
                    break;
                }
                case 'b': build(pop_n(1)[0]); break;                // BUILD
                default:
                    throw ModelFormatError(fmt::format(
                        "Refused pickle opcode 0x{:02x} at offset {} in the checkpoint", op, at));
            }
        }
    }

private:
    [[noreturn]] void fail(std::string_view why) const {
        throw ModelFormatError(fmt::format("Malformed checkpoint pickle at offset {}: {}", pos_, why));
    }

    std::string_view read_bytes(std::uint64_t n) {
        if (n > data_.size() - pos_) fail("truncated");
        auto out = data_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    std::uint64_t read_unsigned(int n) {
        auto b = read_bytes(n);
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    std::int64_t read_signed(int n) {
        auto v = read_unsigned(n);
        if (n < 8 && (v >> (8 * n - 1)) != 0) v |= ~std::uint64_t{0} << (8 * n);  // sign-extend
        return static_cast<std::int64_t>(v);
    }
    std::int64_t read_long1() {
        auto n = read_unsigned(1);
        if (n > 8) fail("integer wider than 64 bits");
        return n == 0 ? 0 : read_signed(static_cast<int>(n));
    }
    double read_double() {
        auto b = read_bytes(8);
        std::uint64_t bits = 0;
        for (char c : b) bits = (bits << 8) | static_cast<unsigned char>(c);  // big-endian
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    std::string_view read_line() {
        auto end = data_.find('\n', pos_);
        if (end == std::string_view::npos) fail("unterminated GLOBAL");
        auto out = data_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return out;
    }

    void push(ValuePtr v) { stack_.push_back(std::move(v)); }
    ValuePtr top() {
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) fail("memo of an empty stack");
        return stack_.back();
    }
    std::vector<ValuePtr> pop_n(std::size_t n) {
        std::size_t floor = marks_.empty() ? 0 : marks_.back();
        if (stack_.size() < floor + n) fail("stack underflow");
        std::vector<ValuePtr> out(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        return out;
    }
    std::vector<ValuePtr> pop_mark() {
        if (marks_.empty()) fail("no MARK");
        std::size_t m = marks_.back();
        marks_.pop_back();
        std::vector<ValuePtr> out(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
        stack_.resize(m);
        return out;
    }
    ValuePtr memo_get(std::uint64_t key) {
        auto it = memo_.find(key);
        if (it == memo_.end()) fail("unknown memo key");
        return it->second;
    }

    static ValuePtr tuple_of(std::vector<ValuePtr> items) {
        auto v = make(Kind::tuple);
        v->items = std::move(items);
        return v;
    }
    static ValuePtr boolean(bool b) {
        auto v = make(Kind::boolean);
        v->boolean = b;
        return v;
    }
    static ValuePtr integer(std::int64_t i) {
        auto v = make(Kind::integer);
        v->integer = i;
        return v;
    }
    static ValuePtr floating(double d) {
        auto v = make(Kind::floating);
        v->floating = d;
        return v;
    }
    static ValuePtr text(std::string_view s) {
        auto v = make(Kind::text);
        v->text = std::string(s);
        return v;
    }
    static ValuePtr global(std::string_view module, std::string_view name) {
        auto kind = allowed_global(module, name);
        if (!kind) {
            throw ModelFormatError(
                fmt::format("Refused pickle global '{}.{}' in the checkpoint", module, name));
        }
        auto v = make(Kind::global);
        v->global = *kind;
        return v;
    }

    void append(std::vector<ValuePtr> items) {
        auto target = pop_n(1)[0];
        if (target->kind != Kind::list) fail("APPEND to something that is not a list");
        for (auto& i : items) target->items.push_back(std::move(i));
        push(target);
    }
    void set_items(std::vector<ValuePtr> kv) {
        auto target = pop_n(1)[0];
        if (target->kind != Kind::dict) fail("SETITEM on something that is not a dict");
        if (kv.size() % 2 != 0) fail("odd number of items for SETITEMS");
        for (std::size_t i = 0; i < kv.size(); i += 2) target->entries.emplace_back(kv[i], kv[i + 1]);
        push(target);
    }
    // Only an OrderedDict takes a state: its attributes (the state dict's _metadata) are dropped.
    void build(const ValuePtr& state) {
        auto target = pop_n(1)[0];
        if (target->kind != Kind::dict) fail("BUILD on something that is not a dict");
        if (state->kind != Kind::dict && state->kind != Kind::none) fail("BUILD with an unexpected state");
        push(target);
    }

    static std::int64_t as_int(const ValuePtr& v, std::string_view what) {
        if (v->kind != Kind::integer) {
            throw ModelFormatError(fmt::format("Malformed checkpoint pickle: {} is not an integer", what));
        }
        return v->integer;
    }
    static std::vector<std::int64_t> as_ints(const ValuePtr& v, std::string_view what) {
        if (v->kind != Kind::tuple) {
            throw ModelFormatError(fmt::format("Malformed checkpoint pickle: {} is not a tuple", what));
        }
        std::vector<std::int64_t> out;
        for (auto& i : v->items) {
            auto n = as_int(i, what);
            if (n < 0) throw ModelFormatError(fmt::format("Malformed checkpoint pickle: negative {}", what));
            out.push_back(n);
        }
        return out;
    }

    // ('storage', torch.<Type>Storage, key, location, numel)
    ValuePtr persistent_load(const ValuePtr& pid) {
        const auto& it = pid->items;
        if (pid->kind != Kind::tuple || it.size() != 5 || it[0]->kind != Kind::text ||
            it[0]->text != "storage" || it[1]->kind != Kind::global || it[2]->kind != Kind::text) {
            fail("unexpected persistent id");
        }
        auto v = make(Kind::storage);
        switch (it[1]->global) {
            case Global::float_storage: v->tensor.dtype = TensorDtype::float32; break;
            case Global::long_storage: v->tensor.dtype = TensorDtype::int64; break;
            default: fail("persistent id without a storage type");
        }
        v->tensor.storage_key = it[2]->text;
        auto numel = as_int(it[4], "storage size");
        if (numel < 0) fail("negative storage size");
        v->tensor.storage_numel = static_cast<std::uint64_t>(numel);
        return v;
    }

    ValuePtr reduce(const ValuePtr& callable, const ValuePtr& args) {
        if (callable->kind != Kind::global || args->kind != Kind::tuple) fail("REDUCE of a non-callable");
        switch (callable->global) {
            case Global::ordered_dict:
                if (!args->items.empty()) fail("OrderedDict with arguments");
                return make(Kind::dict);
            case Global::rebuild_tensor: return rebuild_tensor(args->items);
            default: fail("a storage type is not callable");
        }
    }

    // _rebuild_tensor_v2(storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
    ValuePtr rebuild_tensor(const std::vector<ValuePtr>& a) {
        if (a.size() < 6 || a.size() > 7 || a[0]->kind != Kind::storage) fail("unexpected tensor arguments");
        auto v = make(Kind::tensor);
        v->tensor = a[0]->tensor;
        auto offset = as_int(a[1], "storage offset");
        if (offset < 0) fail("negative storage offset");
        v->tensor.offset = static_cast<std::uint64_t>(offset);
        v->tensor.shape = as_ints(a[2], "tensor size");
        v->tensor.stride = as_ints(a[3], "tensor stride");
        if (v->tensor.shape.size() != v->tensor.stride.size() || v->tensor.shape.size() > 8) {
            fail("tensor size and stride disagree");
        }
        // Bounds that keep every later extent computation far from overflow.
        constexpr std::int64_t LIMIT = std::int64_t{1} << 40;
        std::int64_t numel = 1;
        for (std::size_t d = 0; d < v->tensor.shape.size(); ++d) {
            if (v->tensor.shape[d] > LIMIT || v->tensor.stride[d] > LIMIT) fail("tensor too large");
            numel *= v->tensor.shape[d];
            if (numel > LIMIT) fail("tensor too large");
        }
        return v;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
    std::vector<ValuePtr> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, ValuePtr> memo_;
};

// ---- zip ----------------------------------------------------------------------------------------

std::uint64_t le(std::string_view s, std::size_t at, int n) {
    if (at + static_cast<std::size_t>(n) > s.size()) throw ModelFormatError("Malformed zip archive: truncated");
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

constexpr std::uint64_t U32_MAX = 0xFFFFFFFFu;

// The central directory's offset and entry count, from the end records (zip64 when marked so).
std::pair<std::uint64_t, std::uint64_t> find_central_directory(std::string_view zip) {
    if (zip.size() < 22) throw ModelFormatError("Not a zip-format checkpoint (file too small)");
    std::size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
    for (std::size_t at = zip.size() - 22 + 1; at-- > lowest;) {
        if (le(zip, at, 4) != 0x06054b50) continue;
        std::uint64_t count = le(zip, at + 10, 2);
        std::uint64_t offset = le(zip, at + 16, 4);
        if ((count == 0xFFFF || offset == U32_MAX) && at >= 20 && le(zip, at - 20, 4) == 0x07064b50) {
            std::uint64_t z64 = le(zip, at - 20 + 8, 8);
            if (le(zip, z64, 4) != 0x06064b50) throw ModelFormatError("Malformed zip64 end record");
            count = le(zip, z64 + 32, 8);
            offset = le(zip, z64 + 48, 8);
        }
        return {offset, count};
    }
    throw ModelFormatError("Not a zip-format checkpoint (no end of central directory)");
}

}  // namespace

std::vector<PickledTensor> parse_state_dict_pickle(std::string_view pickle) {
    auto root = PickleMachine(pickle).run();
    if (root->kind != Kind::dict) throw ModelFormatError("The checkpoint does not hold a state dict");
    std::vector<PickledTensor> out;
    for (auto& [key, value] : root->entries) {
        if (key->kind != Kind::text) throw ModelFormatError("The checkpoint's state dict has a non-text key");
        if (value->kind != Kind::tensor) {
            throw ModelFormatError(fmt::format("State dict entry '{}' is not a tensor", key->text));
        }
        out.push_back(value->tensor);
        out.back().name = key->text;
    }
    return out;
}

std::vector<ZipEntry> read_zip_directory(std::string_view zip) {
    auto [at, count] = find_central_directory(zip);
    std::vector<ZipEntry> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (le(zip, at, 4) != 0x02014b50) throw ModelFormatError("Malformed zip central directory");
        auto flags = le(zip, at + 8, 2);
        auto method = le(zip, at + 10, 2);
        std::uint64_t compressed = le(zip, at + 20, 4);
        std::uint64_t size = le(zip, at + 24, 4);
        auto name_len = le(zip, at + 28, 2);
        auto extra_len = le(zip, at + 30, 2);
        auto comment_len = le(zip, at + 32, 2);
        std::uint64_t local = le(zip, at + 42, 4);
        if (at + 46 + name_len > zip.size()) throw ModelFormatError("Malformed zip central directory");
        std::string name(zip.substr(at + 46, name_len));
        // zip64 extra field: the 64-bit values, in order, of whichever fields are saturated
        for (std::uint64_t e = at + 46 + name_len; e + 4 <= at + 46 + name_len + extra_len;) {
            auto id = le(zip, e, 2);
            auto len = le(zip, e + 2, 2);
            if (id == 0x0001) {
                std::uint64_t p = e + 4;
                if (size == U32_MAX) size = le(zip, p, 8), p += 8;
                if (compressed == U32_MAX) compressed = le(zip, p, 8), p += 8;
                if (local == U32_MAX) local = le(zip, p, 8);
            }
            e += 4 + len;
        }
        if ((flags & 1) != 0 || method != 0 || compressed != size) {
            throw ModelFormatError(fmt::format("Zip entry '{}' is compressed or encrypted", name));
        }
        if (le(zip, local, 4) != 0x04034b50) throw ModelFormatError("Malformed zip local header");
        std::uint64_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
        if (data > zip.size() || size > zip.size() - data) {
            throw ModelFormatError(fmt::format("Zip entry '{}' reaches past the end of the file", name));
        }
        out.push_back({std::move(name), data, size});
        at += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

Checkpoint::Checkpoint(const std::filesystem::path& path) : file_(path) {
    auto zip = file_.view();
    std::map<std::string, ZipEntry, std::less<>> entries;
    const ZipEntry* pickle = nullptr;
    for (auto& e : read_zip_directory(zip)) entries[e.name] = e;
    std::string prefix;
    for (auto& [name, e] : entries) {
        auto slash = name.find('/');
        if (slash != std::string::npos && name.substr(slash) == "/data.pkl") {
            if (pickle != nullptr) throw ModelFormatError("The checkpoint holds more than one pickle");
            pickle = &e;
            prefix = name.substr(0, slash + 1);
        }
    }
    if (pickle == nullptr) throw ModelFormatError(fmt::format("{} holds no data.pkl", path.string()));
    if (auto bo = entries.find(prefix + "byteorder"); bo != entries.end()) {
        if (zip.substr(bo->second.data_offset, bo->second.size) != "little") {
            throw ModelFormatError("The checkpoint was written on a big-endian machine");
        }
    }
    for (auto& t : parse_state_dict_pickle(zip.substr(pickle->data_offset, pickle->size))) {
        auto it = entries.find(prefix + "data/" + t.storage_key);
        if (it == entries.end()) {
            throw ModelFormatError(fmt::format("Storage of tensor '{}' is missing from the checkpoint", t.name));
        }
        auto elem = dtype_size(t.dtype);
        if (t.storage_numel > it->second.size / elem) {
            throw ModelFormatError(fmt::format("Storage of tensor '{}' is truncated", t.name));
        }
        if (t.numel() > 0) {
            std::uint64_t last = t.offset;
            for (std::size_t d = 0; d < t.shape.size(); ++d) {
                last += static_cast<std::uint64_t>(t.shape[d] - 1) * static_cast<std::uint64_t>(t.stride[d]);
            }
            if (last >= t.storage_numel) {
                throw ModelFormatError(fmt::format("Tensor '{}' reaches outside its storage", t.name));
            }
        }
        tensors_.push_back({std::move(t), file_.data() + it->second.data_offset});
    }
}

}  // namespace qv

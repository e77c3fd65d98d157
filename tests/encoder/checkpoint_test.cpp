// The checkpoint reader on the generated model, on a malicious checkpoint and on hand-made pickles,
// and the converted weight file.
#include <gtest/gtest.h>

#include <cstring>

#include "backend/encoder/checkpoint_reader.hpp"
#include "backend/encoder/errors.hpp"
#include "backend/encoder/tensor_file.hpp"
#include "tests/encoder/fixture.hpp"

namespace qv {
namespace {

using encoder_test::expected;
using encoder_test::fixture_dir;
using encoder_test::TempDir;

// A linear search by name that throws when the name is absent, so the test fails with the missing
// name instead of reading an invalid reference.
const CheckpointTensor& tensor_named(const Checkpoint& c, const std::string& name) {
    for (auto& t : c.tensors()) {
        if (t.info.name == name) return t;
    }
    throw std::runtime_error("no tensor " + name);
}

TEST(Checkpoint, ReadsTheGeneratedStateDict) {
    Checkpoint c(fixture_dir() / "pytorch_model.bin");
    // 6 embedding entries (position_ids included), 16 per layer, 2 for the pooler
    EXPECT_EQ(c.tensors().size(), 6u + 2 * 16 + 2);
    const auto& word = tensor_named(c, "embeddings.word_embeddings.weight");
    EXPECT_EQ(word.info.dtype, TensorDtype::float32);
    EXPECT_EQ(word.info.shape, (std::vector<std::int64_t>{202, 32}));
    EXPECT_EQ(word.info.stride, (std::vector<std::int64_t>{32, 1}));
    const auto& ids = tensor_named(c, "embeddings.position_ids");
    EXPECT_EQ(ids.info.dtype, TensorDtype::int64);
    std::int64_t third;
    // position_ids are int64, so element i sits at byte (offset + i) × 8 of the storage; a value
    // of 2 at index 2 matches arange.
    std::memcpy(&third, ids.storage + (ids.info.offset + 2) * 8, 8);
    EXPECT_EQ(third, 2);  // arange
    const auto& pooler = tensor_named(c, "pooler.dense.weight");
    // Strides {1, 32} show the reader keeps the view's real strides instead of assuming row-major
    // layout.
    EXPECT_EQ(pooler.info.stride, (std::vector<std::int64_t>{1, 32}));  // saved as a transposed view
}

TEST(Checkpoint, RefusesACheckpointThatCallsOsSystem) {
    try {
        Checkpoint c(fixture_dir() / "malicious.bin");
        FAIL() << "the malicious checkpoint was accepted";
    } catch (const ModelFormatError& e) {
        EXPECT_NE(std::string(e.what()).find("Refused pickle global 'posix.system'"), std::string::npos) << e.what();
    }
}

TEST(Checkpoint, RefusesAFileThatIsNotAZip) {
    TempDir dir;
    // 100 bytes of 'x' are not a zip archive, so the constructor must throw ModelFormatError.
    encoder_test::write_file(dir.path() / "x.bin", std::string(100, 'x'));
    EXPECT_THROW(Checkpoint(dir.path() / "x.bin"), ModelFormatError);
}

// Encodes n as 4 bytes, least significant first; for example, bin32(5) is 05 00 00 00.
std::string bin32(std::uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (8 * i));
    return s;
}
// Writes 'X', then the 4-byte length, then the bytes of s; for example, unicode("w") is 6 bytes
// long.
std::string unicode(const std::string& s) { return "X" + bin32(static_cast<std::uint32_t>(s.size())) + s; }

// A well-formed one-tensor state dict, the shape the refusals below are variations of.
std::string tensor_pickle(const std::string& storage_global, int numel, int dim0) {
    // numel and dim0 are each written as a single byte, so this builder only covers values up to
    // 255.
    return "\x80\x02" "ccollections\nOrderedDict\n)R(" + unicode("w") +
           "ctorch._utils\n_rebuild_tensor_v2\n((" + unicode("storage") + "c" + storage_global + "\n" +
           unicode("0") + unicode("cpu") + "K" + std::string(1, static_cast<char>(numel)) + std::string("tQK\x00K", 5) +
           std::string(1, static_cast<char>(dim0)) + "\x85K\x01\x85\x89" "ccollections\nOrderedDict\n)RtRu.";
}

TEST(StateDictPickle, AcceptsAMinimalStateDict) {
    // Six elements with shape {6}: the storage key, element count and shape come back as written.
    auto tensors = parse_state_dict_pickle(tensor_pickle("torch\nFloatStorage", 6, 6));
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_EQ(tensors[0].name, "w");
    EXPECT_EQ(tensors[0].storage_key, "0");
    EXPECT_EQ(tensors[0].storage_numel, 6u);
    EXPECT_EQ(tensors[0].shape, (std::vector<std::int64_t>{6}));
}

struct Refusal {
    const char* label;
    std::string pickle;
    const char* message;
};

class StateDictRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StateDictRefusal, IsRefusedWithAReason) {
    try {
        parse_state_dict_pickle(GetParam().pickle);
        FAIL() << "accepted";
    } catch (const ModelFormatError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Each case is named by its label; the test passes when the error message contains the case's
// text.
INSTANTIATE_TEST_SUITE_P(
    Pickles, StateDictRefusal,
    ::testing::Values(
        Refusal{"os_system", "\x80\x02" "cos\nsystem\n" + unicode("id") + "\x85R.", "Refused pickle global 'os.system'"},
        Refusal{"builtins_eval_stack_global", "\x80\x04" + unicode("builtins") + unicode("eval") + "\x93.",
                "Refused pickle global 'builtins.eval'"},
        Refusal{"foreign_storage_type", tensor_pickle("torch\nDoubleStorage", 6, 6),
                "Refused pickle global 'torch.DoubleStorage'"},
        Refusal{"inst_opcode", "\x80\x02(ios\nsystem\n.", "Refused pickle opcode 0x69"},
        Refusal{"newobj_opcode", "\x80\x02" "ccollections\nOrderedDict\n)\x81.", "Refused pickle opcode 0x81"},
        Refusal{"ordered_dict_with_arguments", "\x80\x02" "ccollections\nOrderedDict\n" + unicode("x") + "\x85R.",
                "OrderedDict with arguments"},
        Refusal{"storage_called", "\x80\x02" "ctorch\nFloatStorage\n)R.", "not callable"},
        Refusal{"truncated", tensor_pickle("torch\nFloatStorage", 6, 6).substr(0, 40), "Malformed"},
        Refusal{"not_a_dict", "\x80\x02]." , "does not hold a state dict"},
        Refusal{"value_not_a_tensor", "\x80\x02}" + unicode("w") + "K\x01s.", "is not a tensor"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TensorFile, ConversionKeepsEveryFloatTensorAndGathersStridedOnes) {
    TempDir dir;
    Checkpoint c(fixture_dir() / "pytorch_model.bin");
    const auto out = dir.path() / "model.safetensors";
    // Writes to a ".part" file first; after a successful write, only the final file remains.
    write_tensor_file(c, out, {{"source", "abc"}});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "model.safetensors.part"));

    TensorFile f(out);
    EXPECT_EQ(f.metadata().at("source"), "abc");
    // The int64 position_ids buffer is left out of the converted file.
    EXPECT_EQ(f.find("embeddings.position_ids"), nullptr);  // integer buffer left out
    const auto* word = f.find("embeddings.word_embeddings.weight");
    ASSERT_NE(word, nullptr);
    // Each tensor's data starts on a 64-byte boundary within the mapped file.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(word->data) % 64, 0u);
    const auto& src = tensor_named(c, "embeddings.word_embeddings.weight");
    // The word embeddings are contiguous, so their bytes match the source storage from offset × 4
    // onward.
    EXPECT_EQ(std::memcmp(word->data, src.storage + src.info.offset * 4, word->numel * 4), 0);

    const auto* pooler = f.find("pooler.dense.weight");
    ASSERT_NE(pooler, nullptr);
    const auto& row0 = expected()["pooler_weight_row0"];
    ASSERT_EQ(row0.size(), 32u);
    // The strided pooler view is gathered into row-major order, so its first row matches the
    // expected values.
    for (std::size_t j = 0; j < row0.size(); ++j) EXPECT_EQ(pooler->data[j], row0[j].get<float>()) << j;
}

TEST(TensorFile, ACancelledConversionStopsBetweenTensorsAndLeavesNoFile) {
    TempDir dir;
    Checkpoint c(fixture_dir() / "pytorch_model.bin");
    const auto out = dir.path() / "model.safetensors";
    int asked = 0;
    // Cancelled after the second tensor: a shutdown mid-conversion.
    EXPECT_THROW(write_tensor_file(c, out, {}, [&] { return ++asked > 2; }), ModelCacheError);
    // Exactly three calls means the conversion stops at the first true answer and does not ask
    // again.
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "model.safetensors.part"));
}

TEST(TensorFile, RefusesMalformedFiles) {
    TempDir dir;
    Checkpoint c(fixture_dir() / "pytorch_model.bin");
    write_tensor_file(c, dir.path() / "ok.safetensors", {});
    const std::string good = encoder_test::read_file(dir.path() / "ok.safetensors");
    // Three broken files: too short to hold a header length, a header length far past the end, and
    // tensor data cut short by 4 bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"too_small", "abc"},
        {"header_past_end", std::string("\xff\xff\x00\x00\x00\x00\x00\x00", 8) + "{}"},
        {"data_cut_short", good.substr(0, good.size() - 4)},
    };
    for (const auto& [label, bytes] : cases) {
        encoder_test::write_file(dir.path() / "bad", bytes);
        EXPECT_THROW(TensorFile(dir.path() / "bad"), ModelFormatError) << label;
    }
}

}  // namespace
}  // namespace qv

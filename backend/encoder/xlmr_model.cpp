// Forward pass with OpenBLAS sgemm for every product and plain loops for LayerNorm, softmax and GELU,
// all spread over the cores by our own fork-join. Sequences of a batch are laid end to end in one
// token matrix: the dense layers then run as one large product, and attention runs per sequence and
// head, so no padding is ever computed.
#include "backend/encoder/xlmr_model.hpp"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "backend/encoder/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

namespace {

// Tokens run through the dense layers at once; bounds the activations' memory (about 4 GB of FFN
// activations would otherwise be needed for 32 sequences of 8192 tokens).
constexpr std::size_t TOKEN_BUDGET = 16384;

struct Linear {
    const float* weight = nullptr;  // [out, in], row-major as stored
    const float* bias = nullptr;    // [out]
    std::size_t in = 0, out = 0;
};

struct Norm {
    const float* gamma = nullptr;
    const float* beta = nullptr;
};

struct Layer {
    Linear query, key, value, attn_out;
    Norm attn_norm;
    Linear ffn_in, ffn_out;
    Norm out_norm;
};

// Every step of the pass, products included, is split over the cores here, with OpenBLAS held to
// one thread. Left to its own threads, OpenBLAS parallelised only the products: its idle
// thread then spun in sched_yield between them (a sixth of the run in the kernel), taking a core
// from the softmax, GELU and layer norms, which ran on one thread while the other core idled. With
// one split for everything no thread ever spins, and starting a thread per step (tens of
// microseconds) is small against a step of a 512-token chunk (milliseconds).
class Cores {
public:
    // As many threads as OpenBLAS was set to use (OPENBLAS_NUM_THREADS, else every core). The
    // first call holds OpenBLAS to one thread for good: the encoder is its only user in the process,
    // and a fixed split keeps every pass's vectors bit for bit the same, concurrent passes included.
    static unsigned count() {
        static const unsigned n = [] {
            const int threads = std::max(1, openblas_get_num_threads());
            openblas_set_num_threads(1);
            return static_cast<unsigned>(threads);
        }();
        return n;
    }

    // Calls fn(begin, end, worker) on up to count() even slices of [0, items), the caller taking the
    // first; rethrows the first exception a slice threw once all are done.
    template <typename Fn>
    static void split(std::size_t items, Fn&& fn) {
        const auto n = static_cast<unsigned>(std::min<std::size_t>(count(), items));
        if (n <= 1) {
            fn(std::size_t{0}, items, 0u);
            return;
        }
        std::exception_ptr error;
        std::mutex error_mutex;
        const auto slice = [&](unsigned w) {
            try {
                fn(items * w / n, items * (w + 1) / n, w);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
            }
        };
        std::vector<std::thread> others;
        others.reserve(n - 1);
        for (unsigned w = 1; w < n; ++w) others.emplace_back(slice, w);
        slice(0);
        for (auto& t : others) t.join();
        if (error) std::rethrow_exception(error);
    }
};

void add_layer_norm_rows(float* x, const float* residual, std::size_t r0, std::size_t r1, std::size_t width,
                         const Norm& n, float eps) {
    for (std::size_t r = r0; r < r1; ++r) {
        float* row = x + r * width;
        if (residual != nullptr) {
            const float* res = residual + r * width;
            for (std::size_t i = 0; i < width; ++i) row[i] += res[i];
        }
        double mean = 0;
        for (std::size_t i = 0; i < width; ++i) mean += row[i];
        mean /= static_cast<double>(width);
        double var = 0;
        for (std::size_t i = 0; i < width; ++i) var += (row[i] - mean) * (row[i] - mean);
        var /= static_cast<double>(width);
        const auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
        const auto m = static_cast<float>(mean);
        for (std::size_t i = 0; i < width; ++i) row[i] = (row[i] - m) * inv * n.gamma[i] + n.beta[i];
    }
}

// y[rows, out] = x[rows, in] · Wᵀ + b, the output columns split over the cores in blocks of 64 (a
// multiple of every sgemm kernel's column step).
void linear(const float* x, std::size_t rows, const Linear& l, float* y) {
    constexpr std::size_t BLOCK = 64;
    Cores::split((l.out + BLOCK - 1) / BLOCK, [&](std::size_t b0, std::size_t b1, unsigned) {
        const std::size_t c0 = b0 * BLOCK, c1 = std::min(l.out, b1 * BLOCK);
        for (std::size_t r = 0; r < rows; ++r) std::copy(l.bias + c0, l.bias + c1, y + r * l.out + c0);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(c1 - c0),
                    static_cast<int>(l.in), 1.0f, x, static_cast<int>(l.in), l.weight + c0 * l.in,
                    static_cast<int>(l.in), 1.0f, y + c0, static_cast<int>(l.out));
    });
}

// x = LayerNorm(x + residual), row by row (rows split over the cores); residual may be null.
void add_layer_norm(float* x, const float* residual, std::size_t rows, std::size_t width, const Norm& n, float eps) {
    Cores::split(rows, [&](std::size_t r0, std::size_t r1, unsigned) {
        add_layer_norm_rows(x, residual, r0, r1, width, n, eps);
    });
}

// The elementwise kernels get an AVX2 copy picked at load time where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_VECTOR_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define QV_VECTOR_CLONES
#endif

// e^x for x <= 0 (softmax rows after the maximum is subtracted, and -x² below), to about 2 ulp:
// Cephes' single-precision polynomial, written without calls or branches so that the compiler
// vectorises the loops that use it. The libm call was a sixth of the run time on long inputs.
inline float exp_nonpositive(float x) {
    x = x < -87.0f ? -87.0f : x;  // keeps 2^n a normal float
    // Adding 1.5 * 2^23 rounds x / ln 2 to an integer n that then sits in the low mantissa bits.
    const float shifted = x * 1.44269504088896341f + 12582912.0f;
    const float n = shifted - 12582912.0f;
    const std::int32_t exponent = std::bit_cast<std::int32_t>(shifted) - 0x4B400000 + 127;
    const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    return p * std::bit_cast<float>(exponent << 23);
}

// erf with an absolute error below 1.5e-7 (Abramowitz and Stegun 7.1.26), i.e. at the precision of
// a float erf, so GELU stays the exact-erf form (not the tanh approximation) and vectorises.
inline float erf_float(float x) {
    const float a = std::fabs(x);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    const float poly =
        t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
    return std::copysign(1.0f - poly * exp_nonpositive(-a * a), x);
}

QV_VECTOR_CLONES void gelu(float* x, std::size_t n) {
    constexpr float INV_SQRT2 = 0.70710678118654752440f;
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + erf_float(x[i] * INV_SQRT2));
}

QV_VECTOR_CLONES void softmax_rows(float* s, std::size_t rows, std::size_t cols) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = s + r * cols;
        const float peak = *std::max_element(row, row + cols);
        for (std::size_t c = 0; c < cols; ++c) row[c] = exp_nonpositive(row[c] - peak);
        float sum = 0;
        for (std::size_t c = 0; c < cols; ++c) sum += row[c];
        const float inv = 1.0f / sum;
        for (std::size_t c = 0; c < cols; ++c) row[c] *= inv;
    }
}

std::size_t size_field(const json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<std::int64_t>() <= 0) {
        throw ModelFormatError(fmt::format("config.json lacks a positive '{}'", key));
    }
    return j[key].get<std::size_t>();
}

}  // namespace

std::size_t XlmrConfig::max_tokens() const {
    return max_position_embeddings - static_cast<std::size_t>(pad_token_id) - 1;
}

XlmrConfig read_xlmr_config(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelFormatError(fmt::format("Cannot read {}", path.string()));
    std::stringstream text;
    text << in.rdbuf();
    json j;
    try {
        j = parse_json(text.str());
    } catch (const json::exception&) {
    }
    if (!j.is_object()) throw ModelFormatError(fmt::format("{} is not a JSON object", path.string()));
    XlmrConfig c;
    c.vocab_size = size_field(j, "vocab_size");
    c.hidden_size = size_field(j, "hidden_size");
    c.num_hidden_layers = size_field(j, "num_hidden_layers");
    c.num_attention_heads = size_field(j, "num_attention_heads");
    c.intermediate_size = size_field(j, "intermediate_size");
    c.max_position_embeddings = size_field(j, "max_position_embeddings");
    c.type_vocab_size = size_field(j, "type_vocab_size");
    if (j.contains("layer_norm_eps") && j["layer_norm_eps"].is_number()) c.layer_norm_eps = j["layer_norm_eps"].get<float>();
    if (j.contains("pad_token_id") && j["pad_token_id"].is_number_integer()) c.pad_token_id = j["pad_token_id"].get<std::int32_t>();
    if (j.value("hidden_act", std::string("gelu")) != "gelu") {
        throw ModelFormatError(fmt::format("Unsupported activation '{}' in config.json", j.value("hidden_act", "")));
    }
    if (j.value("position_embedding_type", std::string("absolute")) != "absolute") {
        throw ModelFormatError("Only absolute position embeddings are supported");
    }
    if (c.hidden_size % c.num_attention_heads != 0) {
        throw ModelFormatError("hidden_size is not a multiple of num_attention_heads");
    }
    if (c.pad_token_id < 0 || static_cast<std::size_t>(c.pad_token_id) + 3 > c.max_position_embeddings) {
        throw ModelFormatError("pad_token_id leaves no room in the position table");
    }
    return c;
}

struct XlmrModel::Weights {
    const float* word = nullptr;      // [vocab, H]
    const float* position = nullptr;  // [max_pos, H]
    const float* token_type = nullptr;  // [types, H]; type 0 is used
    Norm embed_norm;
    std::vector<Layer> layers;
};

XlmrModel::XlmrModel(const XlmrConfig& config, std::shared_ptr<const TensorFile> weights)
    : config_(config), file_(std::move(weights)), w_(std::make_unique<Weights>()) {
    const bool prefixed = file_->find("roberta.embeddings.word_embeddings.weight") != nullptr;
    auto get = [&](const std::string& name, std::vector<std::int64_t> shape) {
        const auto* t = file_->find(prefixed ? "roberta." + name : name);
        if (t == nullptr) throw ModelFormatError(fmt::format("The weights lack tensor '{}'", name));
        if (t->shape != shape) throw ModelFormatError(fmt::format("Tensor '{}' has an unexpected shape", name));
        return t->data;
    };
    const auto H = static_cast<std::int64_t>(config_.hidden_size);
    const auto F = static_cast<std::int64_t>(config_.intermediate_size);
    auto linear_of = [&](const std::string& name, std::int64_t in, std::int64_t out) {
        return Linear{get(name + ".weight", {out, in}), get(name + ".bias", {out}), static_cast<std::size_t>(in),
                      static_cast<std::size_t>(out)};
    };
    auto norm_of = [&](const std::string& name) { return Norm{get(name + ".weight", {H}), get(name + ".bias", {H})}; };

    w_->word = get("embeddings.word_embeddings.weight", {static_cast<std::int64_t>(config_.vocab_size), H});
    w_->position = get("embeddings.position_embeddings.weight", {static_cast<std::int64_t>(config_.max_position_embeddings), H});
    w_->token_type = get("embeddings.token_type_embeddings.weight", {static_cast<std::int64_t>(config_.type_vocab_size), H});
    w_->embed_norm = norm_of("embeddings.LayerNorm");
    for (std::size_t i = 0; i < config_.num_hidden_layers; ++i) {
        const std::string p = fmt::format("encoder.layer.{}.", i);
        Layer l;
        l.query = linear_of(p + "attention.self.query", H, H);
        l.key = linear_of(p + "attention.self.key", H, H);
        l.value = linear_of(p + "attention.self.value", H, H);
        l.attn_out = linear_of(p + "attention.output.dense", H, H);
        l.attn_norm = norm_of(p + "attention.output.LayerNorm");
        l.ffn_in = linear_of(p + "intermediate.dense", H, F);
        l.ffn_out = linear_of(p + "output.dense", F, H);
        l.out_norm = norm_of(p + "output.LayerNorm");
        w_->layers.push_back(l);
    }
}

XlmrModel::~XlmrModel() = default;

std::vector<std::vector<float>> XlmrModel::cls_states(const std::vector<std::vector<std::int32_t>>& sequences) const {
    for (const auto& s : sequences) {
        if (s.empty() || s.size() > config_.max_tokens()) {
            throw EncoderError(fmt::format("A sequence of {} tokens is outside 1..{}", s.size(), config_.max_tokens()));
        }
        for (auto id : s) {
            if (id < 0 || static_cast<std::size_t>(id) >= config_.vocab_size) {
                throw EncoderError(fmt::format("Token id {} is outside the vocabulary", id));
            }
        }
    }
    std::vector<std::vector<float>> out(sequences.size());
    std::size_t first = 0;
    while (first < sequences.size()) {
        std::size_t last = first;
        std::size_t tokens = 0;
        while (last < sequences.size() && (last == first || tokens + sequences[last].size() <= TOKEN_BUDGET)) {
            tokens += sequences[last++].size();
        }
        run_block(sequences, first, last, out);
        first = last;
    }
    return out;
}

void XlmrModel::run_block(const std::vector<std::vector<std::int32_t>>& sequences, std::size_t first,
                          std::size_t last, std::vector<std::vector<float>>& out) const {
    const std::size_t H = config_.hidden_size;
    const std::size_t F = config_.intermediate_size;
    const std::size_t heads = config_.num_attention_heads;
    const std::size_t d = H / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    Cores::count();  // before any product: from here on OpenBLAS runs on the calling thread

    std::vector<std::size_t> start;  // first row of each sequence in the token matrix
    std::size_t T = 0, longest = 0;
    for (std::size_t s = first; s < last; ++s) {
        start.push_back(T);
        T += sequences[s].size();
        longest = std::max(longest, sequences[s].size());
    }

    // Embeddings: positions count from padding_idx + 1, as the mask's running sum does for real tokens.
    std::vector<float> x(T * H);
    for (std::size_t s = first; s < last; ++s) {
        const auto& ids = sequences[s];
        for (std::size_t i = 0; i < ids.size(); ++i) {
            float* row = x.data() + (start[s - first] + i) * H;
            const float* word = w_->word + static_cast<std::size_t>(ids[i]) * H;
            const float* pos = w_->position + (i + static_cast<std::size_t>(config_.pad_token_id) + 1) * H;
            for (std::size_t k = 0; k < H; ++k) row[k] = word[k] + pos[k] + w_->token_type[k];
        }
    }
    add_layer_norm(x.data(), nullptr, T, H, w_->embed_norm, config_.layer_norm_eps);

    // In the last layer only each sequence's first token is carried on: its query row, then the
    // dense layers on those rows alone (keys and values still come from every token).
    const std::size_t S = start.size();
    std::vector<float> q(T * H), k(T * H), v(T * H), ctx(T * H), tmp(T * H), ffn(T * F);
    std::vector<float> scores(Cores::count() * longest * longest);  // one score matrix per thread
    std::vector<float> first_rows(S * H);
    const int ih = static_cast<int>(H);
    for (std::size_t li = 0; li < w_->layers.size(); ++li) {
        const Layer& layer = w_->layers[li];
        const bool final_layer = li + 1 == w_->layers.size();
        float* rows = x.data();
        std::size_t R = T;
        if (final_layer) {
            for (std::size_t s = 0; s < S; ++s) std::copy_n(x.data() + start[s] * H, H, first_rows.data() + s * H);
            rows = first_rows.data();
            R = S;
        }
        linear(rows, R, layer.query, q.data());
        linear(x.data(), T, layer.key, k.data());
        linear(x.data(), T, layer.value, v.data());
        // Every (sequence, head) pair is independent: the pairs are split over the cores.
        Cores::split(S * heads, [&](std::size_t p0, std::size_t p1, unsigned worker) {
            float* sc = scores.data() + worker * longest * longest;
            for (std::size_t p = p0; p < p1; ++p) {
                const std::size_t s = p / heads, h = p % heads;
                const std::size_t L = sequences[first + s].size();
                const std::size_t M = final_layer ? 1 : L;  // query rows of this sequence
                const std::size_t qbase = (final_layer ? s : start[s]) * H;
                const std::size_t kbase = start[s] * H;
                const int il = static_cast<int>(L), im = static_cast<int>(M), id = static_cast<int>(d);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, im, il, id, scale, q.data() + qbase + h * d, ih,
                            k.data() + kbase + h * d, ih, 0.0f, sc, il);
                softmax_rows(sc, M, L);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, im, id, il, 1.0f, sc, il,
                            v.data() + kbase + h * d, ih, 0.0f, ctx.data() + qbase + h * d, ih);
            }
        });
        linear(ctx.data(), R, layer.attn_out, tmp.data());
        add_layer_norm(tmp.data(), rows, R, H, layer.attn_norm, config_.layer_norm_eps);
        linear(tmp.data(), R, layer.ffn_in, ffn.data());
        Cores::split(R, [&](std::size_t r0, std::size_t r1, unsigned) { gelu(ffn.data() + r0 * F, (r1 - r0) * F); });
        linear(ffn.data(), R, layer.ffn_out, rows);
        add_layer_norm(rows, tmp.data(), R, H, layer.out_norm, config_.layer_norm_eps);
    }
    for (std::size_t s = first; s < last; ++s) {
        const float* row = first_rows.data() + (s - first) * H;
        out[s].assign(row, row + H);
    }
}

}  // namespace qv

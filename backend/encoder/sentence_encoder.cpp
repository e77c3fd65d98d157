// Model folder resolution (the user's own folder, or the verified cache), one-time conversion, and
// batched encoding with L2 normalisation.
#include "backend/encoder/sentence_encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "backend/encoder/checkpoint_reader.hpp"
#include "backend/encoder/errors.hpp"
#include "backend/encoder/model_hub.hpp"
#include "backend/encoder/tensor_file.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/env.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

// The three files a model folder must hold, plus the converted file written into the cache; the
// same names are looked up as pinned file names in a ModelPin.
constexpr const char* CONFIG_FILE = "config.json";
constexpr const char* TOKENIZER_FILE = "sentencepiece.bpe.model";
constexpr const char* CHECKPOINT_FILE = "pytorch_model.bin";
constexpr const char* WEIGHTS_FILE = "model.safetensors";
// Bumped when the converted file's layout changes, so that older conversions are redone.
constexpr const char* WEIGHTS_FORMAT = "1";

const LogChannel& log_channel() {
    static const LogChannel channel("encoder");
    return channel;
}

// "BAAI/bge-m3" -> "BAAI--bge-m3"; anything but letters, digits, '.', '_' and '-' is refused, so a
// model name can never reach outside the cache folder.
std::string cache_name(const std::string& model) {
    std::string out;
    for (char c : model) {
        if (c == '/') {
            out += "--";
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') {
            out += c;
        } else {
            throw EncoderError(fmt::format("Model name '{}' has characters a cache folder cannot hold", model));
        }
    }
    // The character check alone would still let through "", "." or "..", which as a path component
    // name the cache root, the folder itself or its parent; a leading dot is refused for that
    // reason.
    if (out.empty() || out.starts_with('.')) throw EncoderError(fmt::format("Model name '{}' is not usable", model));
    return out;
}

// Creates the folder and proves that a file can be written in it.
void ensure_writable(const fs::path& dir) {
    // Builds the error rather than throwing it, so each failure site below can throw it with its
    // own reason.
    auto refuse = [&](const std::string& why) {
        return ModelCacheError(fmt::format("The model cache folder {} is not writable: {}", dir.string(), why));
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw refuse(ec.message());
    const auto probe = dir / ".write-test";
    // create_directories also succeeds on an existing folder without write access, so creating a
    // probe file is what actually proves the folder can be written; mode 0600 keeps the probe
    // private.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw refuse(std::strerror(errno));
    ::close(fd);
    // A probe that cannot be removed is ignored, because writability has already been shown.
    fs::remove(probe, ec);
}

// True only when the file parses as a TensorFile and its metadata holds both the current
// WEIGHTS_FORMAT and exactly this source key; a missing file or a mismatch in either field sends
// the caller to convert.
bool weights_current(const fs::path& weights, const std::string& source) {
    std::error_code ec;
    if (!fs::is_regular_file(weights, ec)) return false;
    try {
        TensorFile file(weights);
        auto& meta = file.metadata();
        auto f = meta.find("format");
        auto s = meta.find("source");
        return f != meta.end() && f->second == WEIGHTS_FORMAT && s != meta.end() && s->second == source;
    } catch (const ModelFormatError& e) {
        log_channel().warning("Converted weights {} are unusable ({}); converting again", weights.string(), e.what());
        return false;
    }
}

void convert(const fs::path& checkpoint, const fs::path& weights, const std::string& source) {
    log_channel().info("Converting {} into {} (once)", checkpoint.string(), weights.string());
    const auto began = std::chrono::steady_clock::now();
    Checkpoint ckpt(checkpoint);
    // Passing model_downloads_cancelled lets a shutdown stop the conversion between tensors; it
    // then throws ModelCacheError and leaves no weight file, so the next start converts again.
    write_tensor_file(ckpt, weights, {{"format", WEIGHTS_FORMAT}, {"source", source}}, model_downloads_cancelled);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log_channel().info("Converted the weights in {:.1f} s", ms.count() / 1000.0);
}

// The user's own folder: nothing is fetched; the conversion lands in the cache, keyed by the
// checkpoint's path, size and modification time.
std::unique_ptr<SentenceEncoder> load_from_local_dir(const std::string& model_name, const fs::path& dir,
                                                     const SentenceEncoderOptions& o) {
    // All three files must exist before anything is written to the cache, so a wrong
    // QUORVANE_BGE_M3_DIR fails at once.
    for (const char* name : {CONFIG_FILE, TOKENIZER_FILE, CHECKPOINT_FILE}) {
        std::error_code ec;
        if (!fs::is_regular_file(dir / name, ec)) {
            throw EncoderError(fmt::format("The model folder {} (QUORVANE_BGE_M3_DIR) lacks {}", dir.string(), name));
        }
    }
    // canonical resolves symlinks and relative parts, so one checkpoint reached through two
    // spellings of its path gives one source key.
    const auto checkpoint = fs::canonical(dir / CHECKPOINT_FILE);
    const auto mtime = fs::last_write_time(checkpoint).time_since_epoch().count();
    // The key changes whenever the checkpoint is moved, resized or rewritten; a new modification
    // time alone forces a reconversion. Config and tokenizer are read from the user's folder and
    // never copied.
    const std::string source = fmt::format("local:{}:{}:{}", checkpoint.string(), fs::file_size(checkpoint), mtime);
    // Every local folder of a model shares this one "local" subfolder, so pointing at a different
    // folder replaces the earlier conversion.
    const auto cache = o.cache_dir / cache_name(model_name) / "local";
    ensure_writable(cache);
    const auto weights = cache / WEIGHTS_FILE;
    if (!weights_current(weights, source)) convert(checkpoint, weights, source);
    return std::make_unique<SentenceEncoder>(dir / CONFIG_FILE, dir / TOKENIZER_FILE, weights, o.max_length,
                                             o.batch_size);
}

std::unique_ptr<SentenceEncoder> load_from_cache(const std::string& model_name, const SentenceEncoderOptions& o) {
    const ModelPin* pin = nullptr;
    // There is no break, so when several pins share a model name the last one is used.
    for (const auto& p : o.pins) {
        if (p.model == model_name) pin = &p;
    }
    if (pin == nullptr) {
        throw EncoderError(fmt::format(
            "No pinned revision is known for model '{}', so its files are not fetched; set QUORVANE_BGE_M3_DIR "
            "to a folder that holds its config.json, sentencepiece.bpe.model and pytorch_model.bin",
            model_name));
    }
    const PinnedFile* checkpoint_pin = pin->file(CHECKPOINT_FILE);
    // Each needed file must carry a 64-character digest before anything is fetched; this also
    // makes the pin->file dereferences below non-null.
    for (const char* name : {CONFIG_FILE, TOKENIZER_FILE, CHECKPOINT_FILE}) {
        const PinnedFile* f = pin->file(name);
        if (f == nullptr || f->sha256.size() != 64) {
            throw EncoderError(fmt::format("The pin for model '{}' has no SHA-256 for {}", model_name, name));
        }
    }
    // The revision also goes through cache_name, so it can no more leave the cache than a model
    // name can; each revision gets its own folder.
    const auto dir = o.cache_dir / cache_name(model_name) / cache_name(pin->revision);
    ensure_writable(dir);
    // Config and tokenizer are fetched, or re-checked when already present, on every load.
    const auto config = fetch_pinned_file(*pin, *pin->file(CONFIG_FILE), dir, o.download);
    const auto tokenizer = fetch_pinned_file(*pin, *pin->file(TOKENIZER_FILE), dir, o.download);
    const auto weights = dir / WEIGHTS_FILE;
    // Keyed by the checkpoint's digest, so the weights stay current after the checkpoint is
    // deleted below, and a later load skips both the download and the conversion.
    if (!weights_current(weights, checkpoint_pin->sha256)) {
        const auto checkpoint = fetch_pinned_file(*pin, *checkpoint_pin, dir, o.download);
        convert(checkpoint, weights, checkpoint_pin->sha256);
        // The converted file holds everything the encoder reads; the verified original is not kept.
        std::error_code ec;
        // A failed removal is ignored; the leftover file is only re-checked if the weights ever
        // have to be converted again.
        fs::remove(checkpoint, ec);
    }
    return std::make_unique<SentenceEncoder>(config, tokenizer, weights, o.max_length, o.batch_size);
}

}  // namespace

SentenceEncoderOptions sentence_encoder_options_from_env() {
    SentenceEncoderOptions o;
    o.cache_dir = app_support_dir() / "ml";
    if (auto dir = env_nonempty("QUORVANE_BGE_M3_DIR")) o.local_dir = expand_user(*dir);
    o.pins = builtin_model_pins();
    o.download.base_url = service_base_url(Service::model_hub);
    return o;
}

SentenceEncoder::SentenceEncoder(const fs::path& config_file, const fs::path& tokenizer_file,
                                 const fs::path& weights_file, std::size_t max_length, std::size_t batch_size)
    : batch_size_(std::max<std::size_t>(1, batch_size)) {
    // The config is read first because both the tokenizer check and the length clamp need its
    // sizes.
    const auto config = read_xlmr_config(config_file);
    tokenizer_ = std::make_unique<XlmrTokenizer>(tokenizer_file);
    // The model must have at least piece_count + 1 embedding rows; a tokenizer of 10 pieces needs
    // a vocab_size of 11 or more.
    if (tokenizer_->piece_count() + 1 > config.vocab_size) {
        throw ModelFormatError("The tokenizer has more pieces than the model has embeddings");
    }
    // The TensorFile is handed over as shared, so its mapping stays alive for as long as the model
    // holds it.
    model_ = std::make_unique<XlmrModel>(config, std::make_shared<TensorFile>(weights_file));
    // The lower bound of 2 leaves room for <s> and </s>. A requested 8192 against a model limit of
    // 512 becomes 512, and a request of 1 becomes 2.
    max_length_ = std::clamp<std::size_t>(max_length, 2, config.max_tokens());
}

std::vector<std::int32_t> SentenceEncoder::token_ids(std::string_view text) const {
    return tokenizer_->encode(text, max_length_);
}

std::vector<std::vector<float>> SentenceEncoder::encode(const std::vector<std::string>& texts) {
    std::vector<std::vector<std::int32_t>> sequences;
    sequences.reserve(texts.size());
    for (const auto& text : texts) sequences.push_back(token_ids(text));
    return encode_ids(sequences);
}

std::vector<std::vector<float>> SentenceEncoder::encode_ids(const std::vector<std::vector<std::int32_t>>& sequences) const {
    std::vector<std::vector<float>> out;
    out.reserve(sequences.size());
    // Slices hold at most batch_size_ sequences: 70 sequences with a batch of 32 run as [0,32),
    // [32,64) and [64,70). An empty input returns an empty result without calling the model.
    for (std::size_t first = 0; first < sequences.size(); first += batch_size_) {
        const std::size_t last = std::min(sequences.size(), first + batch_size_);
        const std::vector<std::vector<std::int32_t>> batch(sequences.begin() + static_cast<std::ptrdiff_t>(first),
                                                           sequences.begin() + static_cast<std::ptrdiff_t>(last));
        // Each CLS vector is normalised in place and moved into the result, which keeps input
        // order.
        for (auto& v : model_->cls_states(batch)) {
            double norm = 0;
            // The squares are summed in double to limit rounding error over long vectors.
            for (float x : v) norm += static_cast<double>(x) * x;
            // The 1e-12 floor keeps an all-zero vector at zero instead of dividing by zero. For
            // example, (3, 4) has norm 5 and inv 0.2, and becomes (0.6, 0.8).
            const auto inv = static_cast<float>(1.0 / std::max(std::sqrt(norm), 1e-12));
            for (float& x : v) x *= inv;
            out.push_back(std::move(v));
        }
    }
    return out;
}

std::unique_ptr<SentenceEncoder> load_sentence_encoder(const std::string& model_name,
                                                       const SentenceEncoderOptions& options) {
    // A set local_dir always wins: no pin is consulted and nothing is downloaded.
    if (options.local_dir) return load_from_local_dir(model_name, *options.local_dir, options);
    return load_from_cache(model_name, options);
}

LocalEncoderFactory make_bge_m3_factory(SentenceEncoderOptions options) {
    // The options are moved into the closure once; each call loads a new encoder, which may fetch
    // and convert files.
    return [options = std::move(options)](const std::string& model_name) -> std::unique_ptr<LocalEncoder> {
        return load_sentence_encoder(model_name, options);
    };
}

}  // namespace qv

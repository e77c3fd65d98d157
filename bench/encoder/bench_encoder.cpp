// Encoder speed: milliseconds per 512-token text and per batch of 20 such chunks, for the tiny test
// model and, when QUORVANE_BGE_M3_DIR names a folder with the real model's files, for that model.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/encoder/sentence_encoder.hpp"
#include "backend/util/env.hpp"
#include "backend/util/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A prose text far longer than 512 tokens; the tokenizer cuts it to the configured maximum.
std::string chunk_text(int index) {
    std::string text = "Chunk " + std::to_string(index) + ". ";
    for (int i = 0; i < 20; ++i) {
        text += "The panel weighed evidence from several documents before it agreed on a position; ";
        text += "Die Mitglieder diskutieren die Frage, bis sie sich einig sind. ";
    }
    return text;
}

double average_ms(qv::SentenceEncoder& encoder, const std::vector<std::string>& texts, int repeats) {
    encoder.encode(texts);  // warm-up: page in the mapped weights
    auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) encoder.encode(texts);
    return ms_since(start) / repeats;
}

void run(const std::string& label, const std::string& model_name, qv::SentenceEncoderOptions options, int repeats) {
    options.max_length = 512;
    auto start = Clock::now();
    auto encoder = qv::load_sentence_encoder(model_name, options);
    const double load_ms = ms_since(start);
    std::vector<std::string> chunks;
    for (int i = 0; i < 20; ++i) chunks.push_back(chunk_text(i));
    const auto& c = encoder->config();
    std::printf("%s (%zu layers, hidden %zu): load %.0f ms, one %zu-token text %.2f ms, batch of 20 chunks %.2f ms\n",
                label.c_str(), c.num_hidden_layers, c.hidden_size, load_ms, encoder->token_ids(chunks[0]).size(),
                average_ms(*encoder, {chunks[0]}, repeats), average_ms(*encoder, chunks, std::max(1, repeats / 10)));
}

}  // namespace

int main() {
    qv::set_log_level(qv::LogLevel::warning);
    const auto cache = std::filesystem::temp_directory_path() / ("qv-bench-encoder-" + std::to_string(::getpid()));

    qv::SentenceEncoderOptions tiny;
    tiny.cache_dir = cache;
    tiny.local_dir = std::filesystem::path(QUORVANE_FIXTURES_DIR) / "encoder";
    run("bench_encoder tiny test model", "tiny/xlmr", tiny, 50);

    auto real = qv::sentence_encoder_options_from_env();
    if (real.local_dir) {
        real.cache_dir = cache;
        run("bench_encoder BGE-M3 from " + real.local_dir->string(), "BAAI/bge-m3", real, 3);
    } else {
        std::printf("bench_encoder: set QUORVANE_BGE_M3_DIR to a folder with BGE-M3's files to time the real model\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
    return 0;
}

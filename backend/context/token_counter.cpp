// The lazily loaded process-wide counter and its character fallback.
#include "backend/context/token_counter.hpp"

#include "backend/util/env.hpp"
#include "backend/util/log.hpp"
#include "backend/util/resources.hpp"

namespace qv::context {

namespace {

const LogChannel& log() {
    static const LogChannel channel("context");
    return channel;
}

std::size_t count_field(const json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return 0;
    if (it->is_string()) return count_tokens(it->get_ref<const std::string&>());
    return count_tokens(dump_compact(*it));
}

}  // namespace

std::filesystem::path default_rank_file() {
    if (auto file = env_nonempty(RANK_FILE_ENV)) return *file;
    return resource_dir() / "cl100k_base.tiktoken";
}

std::size_t estimate_tokens_by_chars(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return std::max<std::size_t>(1, chars / 4);
}

TokenCounter::TokenCounter(std::filesystem::path rank_file) : rank_file_(std::move(rank_file)) {}

std::shared_ptr<const Cl100kEncoder> TokenCounter::encoder() const {
    std::call_once(once_, [this] {
        try {
            encoder_ = Cl100kEncoder::load(rank_file_);
        } catch (const std::exception& e) {
            log().warning("Token counter unavailable, using the character estimate instead: {}", e.what());
        }
    });
    return encoder_;
}

std::size_t TokenCounter::count(std::string_view text) const {
    if (text.empty()) return 0;
    if (const auto enc = encoder()) {
        try {
            return enc->count(text);
        } catch (const std::exception& e) {
            log().debug("Token count failed, using the character estimate: {}", e.what());
        }
    }
    return estimate_tokens_by_chars(text);
}

const TokenCounter& shared_token_counter() {
    static const TokenCounter counter(default_rank_file());
    return counter;
}

std::size_t count_tokens(std::string_view text) { return shared_token_counter().count(text); }

std::size_t count_message_tokens(const json& messages) {
    std::size_t total = 0;
    if (!messages.is_array()) return 0;
    for (const auto& entry : messages) {
        total += 4;
        if (entry.is_object()) total += count_field(entry, "content") + count_field(entry, "role");
    }
    return total;
}

}  // namespace qv::context

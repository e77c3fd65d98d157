// Pre-flight token estimates: the cl100k_base count, loaded lazily once, with a character estimate
// when the encoder is unavailable. A safe over-estimate for every vendor's text; never for billing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "backend/context/bpe.hpp"
#include "backend/util/json.hpp"

namespace qv::context {

// Environment variable naming the rank table file, overriding the shipped copy.
inline constexpr const char* RANK_FILE_ENV = "QUORVANE_CL100K_FILE";

// The rank table the process uses: $QUORVANE_CL100K_FILE when set, else cl100k_base.tiktoken in the
// resource folder (resource_dir()).
std::filesystem::path default_rank_file();

// The character estimate: code points / 4, rounded down, at least 1; 0 for empty text.
std::size_t estimate_tokens_by_chars(std::string_view text);

// A counter over one rank table, loaded on first use. A failed load is remembered: it is logged once
// as a warning and every later count uses the character estimate. Thread-safe.
class TokenCounter {
public:
    explicit TokenCounter(std::filesystem::path rank_file);

    // Tokens in `text`: 0 for empty text, else the encoder's count, or the character estimate when
    // the encoder is unavailable or fails on this text. Never throws.
    std::size_t count(std::string_view text) const;

    // The loaded encoder, or nullptr when the table could not be loaded (loads it if needed).
    std::shared_ptr<const Cl100kEncoder> encoder() const;

private:
    std::filesystem::path rank_file_;
    mutable std::once_flag once_;
    mutable std::shared_ptr<const Cl100kEncoder> encoder_;
};

// The process-wide counter over default_rank_file().
const TokenCounter& shared_token_counter();

// shared_token_counter().count(text). Never throws.
std::size_t count_tokens(std::string_view text);

// An upper bound of count_tokens(text) that costs nothing: its length in bytes. Every cl100k token
// covers at least one byte and the character estimate is smaller still, so a text that fits a
// limit by this bound fits it by the count, and callers that only compare with a limit can skip
// the count.
inline std::size_t token_upper_bound(std::string_view text) { return text.size(); }

// For chat-style entries: each entry counts its "content" plus its "role" plus 4 for framing.
// Missing or null fields count as empty; a non-text content counts as its compact JSON text.
// Entries that are not objects count 4. Never throws.
std::size_t count_message_tokens(const json& messages);

}  // namespace qv::context

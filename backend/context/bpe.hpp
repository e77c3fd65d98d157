// The cl100k_base byte-pair encoder: the rank table, the pre-tokenizer and the merge. Produces the
// same token ids as the reference tokenizer's ordinary encoding (special-token markers are plain text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/errors.hpp"

namespace qv::context {

QV_DEFINE_ERROR(TokenizerError, Error);

class Cl100kEncoder {
public:
    // Reads a rank table of lines "<base64 token> <rank>" and compiles the pre-tokenizer.
    // Throws TokenizerError when the file cannot be read, a line is malformed, a token or rank
    // repeats, a single byte has no rank, or the pattern does not compile.
    static std::shared_ptr<const Cl100kEncoder> load(const std::filesystem::path& rank_file);

    ~Cl100kEncoder();
    Cl100kEncoder(const Cl100kEncoder&) = delete;
    Cl100kEncoder& operator=(const Cl100kEncoder&) = delete;

    // Token ids of `text`. Bytes that are not valid UTF-8 are read as U+FFFD. Safe to call from
    // several threads at once. Throws TokenizerError if the pattern engine reports an error.
    std::vector<std::uint32_t> encode(std::string_view text) const;

    // The number of tokens encode() would return, without keeping the ids.
    std::size_t count(std::string_view text) const;

    // Where each piece of the pre-tokenizer ends, in bytes of `text` with invalid UTF-8 read as
    // U+FFFD (as encode() reads it). With `pattern_only` the pattern engine finds every piece instead
    // of the faster table-driven scan that encode() uses for most; both must agree. Throws as encode().
    std::vector<std::size_t> piece_ends(std::string_view text, bool pattern_only = false) const;

    // How many tokens the table holds.
    std::size_t vocabulary_size() const;

private:
    struct Impl;
    explicit Cl100kEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD (one per maximal
// invalid subpart, as decoders with replacement do).
std::string sanitize_utf8(std::string_view text);

}  // namespace qv::context

// Compiled regular expressions over UTF-8 text (PCRE2): Unicode classes for \w, \d, \s and \b,
// subjects with invalid UTF-8 scanned rather than refused, and JIT compilation where the platform
// offers it. One compiled pattern may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/util/errors.hpp"

struct pcre2_real_code_8;

namespace qv {

QV_DEFINE_ERROR(RegexError, Error);

class Regex {
public:
    // Extra compile options; combine with |.
    enum Option : std::uint32_t { NONE = 0, CASELESS = 1u << 0, DOTALL = 1u << 1, MULTILINE = 1u << 2 };

    // Compiles `pattern`. Throws RegexError naming the pattern and PCRE2's message when it is invalid.
    explicit Regex(std::string_view pattern, std::uint32_t options = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // The first match that starts at or after byte `start`, as a view into `text`; nothing when there
    // is none. Never throws.
    std::optional<std::string_view> find(std::string_view text, std::size_t start = 0) const;
    // True when the pattern matches anywhere in `text`. Never throws.
    bool matches(std::string_view text) const { return find(text).has_value(); }
    // `text` with every match replaced by `replacement`, taken literally (no $ references).
    // Never throws: a subject PCRE2 refuses comes back unchanged.
    std::string replace_all(std::string_view text, std::string_view replacement) const;

private:
    struct CodeFree {
        void operator()(pcre2_real_code_8* code) const;
    };
    std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
};

}  // namespace qv

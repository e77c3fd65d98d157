// The PCRE2 wrapper. Match data is kept per thread, so a match allocates nothing after the first.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "backend/util/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

namespace qv {

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
    // One pair of offsets is all find() reads; PCRE2 records fewer groups than the pattern has then.
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(1, nullptr));
    return data.get();
}

std::uint32_t pcre2_options(std::uint32_t options) {
    std::uint32_t out = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options & Regex::CASELESS) out |= PCRE2_CASELESS;
    if (options & Regex::DOTALL) out |= PCRE2_DOTALL;
    if (options & Regex::MULTILINE) out |= PCRE2_MULTILINE;
    return out;
}

}  // namespace

void Regex::CodeFree::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

Regex::Regex(std::string_view pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     pcre2_options(options), &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR message[256] = {};
        pcre2_get_error_message(error, message, sizeof message);
        throw RegexError(fmt::format("invalid pattern '{}' at offset {}: {}", pattern, offset,
                                     reinterpret_cast<const char*>(message)));
    }
    // Without JIT support the interpreter runs the same pattern, only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_.reset(code);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<std::string_view> Regex::find(std::string_view text, std::size_t start) const {
    if (start > text.size()) return std::nullopt;
    pcre2_match_data* data = thread_match_data();
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data,
                               nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    return text.substr(ovector[0], ovector[1] - ovector[0]);
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out(text.size() + 64, '\0');
    for (;;) {
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(
            code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_LITERAL, nullptr, nullptr,
            reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.assign(length, '\0');
            continue;
        }
        if (rc < 0) return std::string(text);
        out.resize(length);
        return out;
    }
}

}  // namespace qv

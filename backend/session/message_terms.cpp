// Word splitting, case folding and keyed tokens of the message search index.
#include "backend/session/message_terms.hpp"

#include <algorithm>
#include <unordered_set>

#include "backend/storage/master_key.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/utf32.hpp"

namespace qv {

namespace {

// The label that separates the search key from every other use of the master key.
constexpr std::string_view SEARCH_KEY_LABEL = "quorvane message search v1";

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Latin-1 punctuation and signs, general punctuation, ideographic space and punctuation, the
    // replacement character of invalid UTF-8, and the rest of the symbols people type between words.
    if (c <= 0xBF) return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA;
    if (c == 0xD7 || c == 0xF7) return false;
    if (c >= 0x2000 && c <= 0x2BFF) return false;
    if (c >= 0x3000 && c <= 0x303F) return false;
    if (c >= 0xFE30 && c <= 0xFE4F) return false;
    if (c >= 0xFF00 && c <= 0xFF0F) return false;
    if (c == 0xFFFD || c == 0xFEFF) return false;
    if (c >= 0x1F000 && c <= 0x1FAFF) return false;  // emoji and pictographs
    return true;
}

char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c == 0x178) return 0xFF;  // Ÿ
    // Latin Extended-A pairs upper and lower case as neighbouring code points; İ, ı, ĸ, ŉ and ſ have
    // no partner there.
    if (c >= 0x100 && c <= 0x17E && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
        const bool odd_pairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_pairs ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    }
    return c;
}

}  // namespace

SearchKey message_search_key(const std::filesystem::path& data_dir) {
    const Bytes derived = hmac_sha256(get_master_key(data_dir), SEARCH_KEY_LABEL);
    return SearchKey{std::string(derived.begin(), derived.end())};
}

std::vector<std::string> message_words(std::string_view text) {
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;
    std::u32string word;
    const auto flush = [&] {
        if (word.empty()) return;
        if (word.size() > MAX_TERM_CHARS) word.resize(MAX_TERM_CHARS);
        std::string encoded = text::utf8_encode(word);
        if (seen.insert(encoded).second) words.push_back(std::move(encoded));
        word.clear();
    };
    for (char32_t c : text::utf8_decode(text)) {
        if (is_word_char(c)) {
            word.push_back(fold(c));
        } else {
            flush();
        }
    }
    flush();
    return words;
}

std::string term_token(const SearchKey& key, std::string_view word) {
    Bytes mac = hmac_sha256(key.bytes, word);
    mac.resize(16);
    return to_hex(mac);
}

}  // namespace qv

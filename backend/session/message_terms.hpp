// What the message search index stores instead of message text: the normalised words of a message,
// each replaced by a keyed hash. The index file sits outside the encrypted data folder, so it must
// never hold readable content: with a key derived from the storage master key, a word's token can only
// be computed by someone who can decrypt the sessions anyway, and the file alone gives away neither
// words nor text. (It does show which messages share a word; previews are read from the encrypted
// store when a search answers.)
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Longest word kept (in code points); longer runs are cut there, in the index and in queries alike.
inline constexpr std::size_t MAX_TERM_CHARS = 64;

// The key of the word tokens (32 bytes), derived from the master key of a data folder.
struct SearchKey {
    std::string bytes;
};

// The search key of `data_dir`'s sessions. Throws StorageUnavailable when the master key cannot be had.
SearchKey message_search_key(const std::filesystem::path& data_dir);

// The distinct words of `text` in first-seen order: runs of letters, digits and '_' (so placeholders
// such as PERSON_01 stay one word), every non-ASCII letter included; case folded for ASCII and the
// Latin-1 and Latin Extended-A letters; invalid UTF-8 separates words like punctuation.
std::vector<std::string> message_words(std::string_view text);

// The stored token of one normalised word: the first 16 bytes of HMAC-SHA256(key, word), in hex.
std::string term_token(const SearchKey& key, std::string_view word);

}  // namespace qv

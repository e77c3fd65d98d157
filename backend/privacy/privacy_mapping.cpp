// The placeholder table's rules (numbering, first assignment stands, stored form) and the one-pass
// replacement of originals by placeholders.
#include "backend/privacy/privacy_mapping.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "backend/privacy/literal_matcher.hpp"
#include "backend/util/text.hpp"
#include "backend/util/time.hpp"

namespace qv::privacy {
namespace {

std::string supported_types() {
    // Used only in error messages, as the supported prefixes joined with ", ".
    std::vector<std::string> names(ENTITY_TYPES.begin(), ENTITY_TYPES.end());
    return text::join(names, ", ");
}

// ASCII only: bytes of multi-byte UTF-8 characters are never digits, capitals or word bytes here.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_word_byte(char c) {
    return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z') || c == '_';
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

bool is_entity_type(std::string_view type) {
    return std::find(ENTITY_TYPES.begin(), ENTITY_TYPES.end(), type) != ENTITY_TYPES.end();
}

// Splits at the last underscore, so the prefix must be an entity type and at least two digits must
// follow. "PERSON_01" and "PERSON_123" pass, while "PERSON_1", "PERSON_" and text with no
// underscore fail.
bool is_placeholder(std::string_view text) {
    const auto underscore = text.rfind('_');
    if (underscore == std::string_view::npos) return false;
    const auto digits = text.substr(underscore + 1);
    return is_entity_type(text.substr(0, underscore)) && digits.size() >= 2 &&
           std::all_of(digits.begin(), digits.end(), is_digit);
}

// For each underscore, walks left over ASCII capitals and right over digits. For example, in "see
// PERSON_01." the underscore at 10 gives begin 4 and end 13, so the span is [4,13).
std::vector<std::pair<std::size_t, std::size_t>> placeholder_spans(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') continue;
        std::size_t begin = i;
        while (begin > 0 && is_upper(text[begin - 1])) --begin;
        std::size_t end = i + 1;
        while (end < text.size() && is_digit(text[end])) ++end;
        // Fewer than two digits, or letters that are not an entity type, mean no span here;
        // scanning goes on at the next underscore.
        if (end - i - 1 < 2 || !is_entity_type(text.substr(begin, i - begin))) continue;
        // "XPERSON_01" or "id_PERSON_01" is some other token that merely contains the form.
        if (begin > 0 && is_word_byte(text[begin - 1])) continue;
        spans.emplace_back(begin, end);
        // Resumes right after the span (the loop's ++i lands on end).
        i = end - 1;
    }
    return spans;
}

PrivacyMapping PrivacyMapping::empty() {
    PrivacyMapping mapping;
    // Both stamps start equal; from_dict may overwrite them from the stored form.
    mapping.created_at_ = now_timestamp();
    mapping.updated_at_ = mapping.created_at_;
    return mapping;
}

PrivacyMapping PrivacyMapping::from_dict(const json& object) {
    if (!object.is_object()) throw PrivacyMappingError("A privacy mapping must be a JSON object");
    // An absent or null version is accepted; any other value must be the integer MAPPING_VERSION.
    if (const auto it = object.find("version"); it != object.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() != MAPPING_VERSION)
            throw PrivacyMappingError(fmt::format("Unsupported privacy mapping version: {}", dump_compact(*it)));
    }
    // Returns null for a missing or null key and throws when the key holds the wrong kind of
    // value.
    const auto table = [&](std::string_view key, bool want_object) -> const json* {
        const auto it = object.find(std::string(key));
        if (it == object.end() || it->is_null()) return nullptr;
        if (want_object ? !it->is_object() : !it->is_array())
            throw PrivacyMappingError(fmt::format("'{}' must be {}", key, want_object ? "an object" : "a list"));
        return &*it;
    };
    // Starting from empty() gives the timestamps a current default that stamp below replaces when
    // the stored ones exist.
    PrivacyMapping mapping = empty();
    if (const json* entities = table("entities", true)) {
        for (const auto& [original, placeholder] : entities->items()) {
            if (!placeholder.is_string())
                throw PrivacyMappingError(fmt::format("Placeholder of an entity must be text"));
            // The original is trimmed, but the placeholder is used as stored and must match
            // exactly.
            const std::string key = trimmed(original);
            const std::string value = placeholder.get<std::string>();
            if (!is_placeholder(value))
                throw PrivacyMappingError(fmt::format("Placeholder '{}' doesn't match PREFIX_NN; supported prefixes: {}",
                                                      value, supported_types()));
            if (key.empty()) throw PrivacyMappingError("Refusing to register an empty entity");
            const auto have = mapping.placeholder_for(key);
            const auto owner = mapping.original_for(value);
            // Keys " A" and "A" both trim to "A". With the same placeholder the second is accepted
            // and not inserted again; with another placeholder, or a placeholder already owned, it
            // throws.
            if ((have && *have != value) || (owner && *owner != key))
                throw PrivacyMappingError(fmt::format("Placeholder '{}' is assigned twice", value));
            if (!have) mapping.insert(key, value);
        }
    }
    if (const json* reverse = table("reverse", true)) {
        // The entities are the truth; a stored reverse table is only a reader's convenience and must
        // agree with them (an empty one is simply rebuilt).
        for (const auto& [placeholder, original] : reverse->items()) {
            // Each reverse entry must name a known placeholder whose original equals its trimmed
            // value. Entities absent from reverse are not checked here.
            const auto have = mapping.original_for(placeholder);
            if (!original.is_string() || !have || *have != trimmed(original.get<std::string>()))
                throw PrivacyMappingError("'reverse' does not match 'entities'");
        }
    }
    if (const json* warnings = table("warnings", false)) {
        for (const auto& warning : *warnings)
            if (warning.is_string()) mapping.add_warning(warning.get<std::string>());
    }
    const auto stamp = [&](std::string_view key, std::string& out) {
        if (const auto it = object.find(std::string(key)); it != object.end() && it->is_string() &&
                                                           !it->get<std::string>().empty())
            out = it->get<std::string>();
    };
    // These run after add_warning has touched updated_at_, so a stored stamp still wins.
    stamp("created_at", mapping.created_at_);
    stamp("updated_at", mapping.updated_at_);
    return mapping;
}

json PrivacyMapping::to_dict() const {
    json entities = json::object();
    json reverse = json::object();
    for (const auto& [original, placeholder] : entities_) {
        // The reverse table is always rebuilt from entities_, so what is written agrees with the
        // entities by construction.
        entities[original] = placeholder;
        reverse[placeholder] = original;
    }
    json warnings = json::array();
    for (const auto& warning : warnings_) warnings.push_back(warning);
    return json{{"version", MAPPING_VERSION}, {"entities", std::move(entities)}, {"reverse", std::move(reverse)},
                {"warnings", std::move(warnings)}, {"created_at", created_at_},   {"updated_at", updated_at_}};
}

// Picks the smallest positive number not yet used by that prefix. For example, PERSON_01 and
// PERSON_03 give PERSON_02. Suffixes over 18 digits are skipped so the parse fits in int64.
std::string PrivacyMapping::next_placeholder(std::string_view type) const {
    if (!is_entity_type(type))
        throw PrivacyMappingError(fmt::format("Unknown entity type '{}'. Supported: {}", type, supported_types()));
    std::set<std::int64_t> used;
    const std::string prefix = std::string(type) + "_";
    for (const auto& [original, placeholder] : entities_) {
        if (!placeholder.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(placeholder).substr(prefix.size());
        if (rest.empty() || !std::all_of(rest.begin(), rest.end(), is_digit) || rest.size() > 18) continue;
        used.insert(*text::parse_integer(rest));
    }
    std::int64_t n = 1;
    while (used.contains(n)) ++n;
    // {:02d} pads to two digits only, so 100 gives PERSON_100, which is_placeholder still accepts.
    return fmt::format("{}_{:02d}", type, n);
}

std::string PrivacyMapping::add_entity(std::string_view original, std::string_view type) {
    const std::string key = trimmed(original);
    if (key.empty()) throw PrivacyMappingError("Refusing to register an empty entity");
    // The first assignment stands: a known original returns its placeholder whatever type is asked
    // for, and the type is checked only for new originals.
    if (auto have = placeholder_for(key)) return *have;
    std::string placeholder = next_placeholder(type);
    insert(key, placeholder);
    touch();
    return placeholder;
}

// Returns true when the table now holds exactly this pair. It returns false, changing nothing,
// when the original has another placeholder or the placeholder has another original.
bool PrivacyMapping::register_placeholder(std::string_view original, std::string_view placeholder) {
    if (!is_placeholder(placeholder))
        throw PrivacyMappingError(fmt::format("Placeholder '{}' doesn't match PREFIX_NN; supported prefixes: {}",
                                              placeholder, supported_types()));
    const std::string key = trimmed(original);
    if (key.empty()) throw PrivacyMappingError("Refusing to register an empty entity");
    if (const auto have = placeholder_for(key)) return *have == placeholder;
    if (original_for(placeholder)) return false;
    insert(key, std::string(placeholder));
    touch();
    return true;
}

void PrivacyMapping::add_warning(std::string_view message) {
    std::string warning = trimmed(message);
    // Empty and duplicate warnings change nothing, not even updated_at_.
    if (warning.empty() || std::find(warnings_.begin(), warnings_.end(), warning) != warnings_.end()) return;
    warnings_.push_back(std::move(warning));
    touch();
}

std::optional<std::string> PrivacyMapping::placeholder_for(std::string_view original) const {
    // The query is trimmed like stored keys, so " A " finds "A"; the search is linear.
    const std::string_view key = text::trim(original);
    for (const auto& [o, p] : entities_)
        if (o == key) return p;
    return std::nullopt;
}

std::optional<std::string> PrivacyMapping::original_for(std::string_view placeholder) const {
    // Exact comparison with no trimming.
    for (const auto& [o, p] : entities_)
        if (p == placeholder) return o;
    return std::nullopt;
}

std::vector<PrivacyMapping::Pair> PrivacyMapping::diff_since(const PrivacyMapping& other) const {
    // The pairs of this table whose original other lacks, in this table's order.
    std::vector<Pair> fresh;
    for (const auto& pair : entities_)
        if (!other.placeholder_for(pair.first)) fresh.push_back(pair);
    return fresh;
}

std::vector<PrivacyMapping::Pair> PrivacyMapping::conflicts_with(const PrivacyMapping& other) const {
    std::vector<Pair> conflicts;
    // The pairs of other that clash with this table in either direction; merge would skip exactly
    // these.
    for (const auto& [original, placeholder] : other.entities_) {
        const auto have = placeholder_for(original);
        const auto owner = original_for(placeholder);
        if ((have && *have != placeholder) || (owner && *owner != original)) conflicts.emplace_back(original, placeholder);
    }
    return conflicts;
}

void PrivacyMapping::merge(const PrivacyMapping& other) {
    // Clashing pairs are skipped silently because register_placeholder returns false; use
    // conflicts_with to learn of them.
    for (const auto& [original, placeholder] : other.entities_) register_placeholder(original, placeholder);
    for (const auto& warning : other.warnings_) add_warning(warning);
}

std::vector<std::string> PrivacyMapping::originals() const {
    std::vector<std::string> out;
    out.reserve(entities_.size());
    // In insertion order, which is the order the matcher indexes.
    for (const auto& pair : entities_) out.push_back(pair.first);
    return out;
}

void PrivacyMapping::insert(std::string original, std::string placeholder) {
    // No checks: callers ensure the original and the placeholder are both unused.
    entities_.emplace_back(std::move(original), std::move(placeholder));
}

void PrivacyMapping::touch() { updated_at_ = now_timestamp(); }

std::string apply_mapping(std::string_view text, const PrivacyMapping& mapping) {
    if (text.empty() || !mapping.has_entities()) return std::string(text);
    std::vector<std::string> originals;
    std::vector<const std::string*> placeholders;
    for (const auto& [original, placeholder] : mapping.entities()) {
        // A one-letter original would rewrite stray letters all over the text.
        if (text::utf8_length(original) < 2) continue;
        // originals and placeholders grow together, so a match's pattern index picks its
        // placeholder.
        originals.push_back(original);
        placeholders.push_back(&placeholder);
    }
    const LiteralMatcher matcher(originals);
    std::vector<LiteralMatch> matches = matcher.find_all(text);
    if (matches.empty()) return std::string(text);

    // Bytes already spoken for: placeholders present in the text, then each accepted match.
    std::vector<bool> taken(text.size(), false);
    // Bytes of placeholders already in the text are marked taken, so an original such as "01" is
    // not replaced inside PERSON_01.
    for (const auto& [begin, end] : placeholder_spans(text))
        std::fill(taken.begin() + static_cast<std::ptrdiff_t>(begin), taken.begin() + static_cast<std::ptrdiff_t>(end), true);
    // Greedy acceptance order: longest first, then table order, then leftmost. For example, with
    // originals "ab" and "abc" in "abcd", [0,3) is taken first and [0,2) then overlaps and is
    // dropped.
    std::stable_sort(matches.begin(), matches.end(), [](const LiteralMatch& a, const LiteralMatch& b) {
        const auto la = a.end - a.begin, lb = b.end - b.begin;
        if (la != lb) return la > lb;
        if (a.pattern != b.pattern) return a.pattern < b.pattern;
        return a.begin < b.begin;
    });
    std::vector<LiteralMatch> accepted;
    for (const auto& match : matches) {
        const auto first = taken.begin() + static_cast<std::ptrdiff_t>(match.begin);
        const auto last = taken.begin() + static_cast<std::ptrdiff_t>(match.end);
        // Any overlap with taken bytes rejects the match.
        if (std::find(first, last, true) != last) continue;
        std::fill(first, last, true);
        accepted.push_back(match);
    }
    // Accepted matches never overlap, so sorting by begin gives the rebuild order.
    std::sort(accepted.begin(), accepted.end(),
              [](const LiteralMatch& a, const LiteralMatch& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& match : accepted) {
        // Copies the untouched gap, then the placeholder in place of the original's bytes.
        out.append(text.substr(at, match.begin - at));
        out.append(*placeholders[match.pattern]);
        at = match.end;
    }
    // The rest of the text after the last replacement.
    out.append(text.substr(at));
    return out;
}

}  // namespace qv::privacy

// The session's placeholder table: each original (a name, an address, an IBAN, ...) and the
// placeholder that stands for it in every stored and sent text, plus the one-pass local replacement
// that turns a text's originals into placeholders. Not safe for concurrent use: callers serialise
// the privacy operations of one session (session_lock.hpp).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv::privacy {

QV_DEFINE_ERROR(PrivacyError, Error);
// A bad entity type, placeholder, original or stored table; the message names what was wrong.
QV_DEFINE_ERROR(PrivacyMappingError, PrivacyError);

// The entity types, in their fixed order; the pseudonymiser's prompt names the same ten.
inline constexpr std::array<std::string_view, 10> ENTITY_TYPES{
    "PERSON", "ORG", "ADDR", "STREET", "CITY", "PHONE", "EMAIL", "IBAN", "CASE", "DOB"};

inline constexpr int MAPPING_VERSION = 1;

// Whether `type` is one of ENTITY_TYPES (exact, upper case).
bool is_entity_type(std::string_view type);

// Whether `text` is exactly TYPE_NN (one of the ten types, an underscore, two or more digits).
bool is_placeholder(std::string_view text);

// The spans [begin, end) of every well-formed placeholder standing on its own in `text` (not glued to
// a letter, digit or underscore on either side), in order.
std::vector<std::pair<std::size_t, std::size_t>> placeholder_spans(std::string_view text);

class PrivacyMapping {
public:
    using Pair = std::pair<std::string, std::string>;  // original, placeholder

    // No entries, both timestamps now.
    static PrivacyMapping empty();
    // Reads the stored object. A missing version counts as 1; missing tables count as empty; an
    // empty reverse table is rebuilt from the entities. Throws PrivacyMappingError for another
    // version, a non-object, tables of the wrong shape or a pair that breaks the table's rules
    // (a malformed placeholder, one placeholder for two originals).
    static PrivacyMapping from_dict(const json& object);
    // {version, entities, reverse, warnings, created_at, updated_at}.
    json to_dict() const;

    // The lowest free TYPE_NN of `type` (at least two digits). Throws PrivacyMappingError for an
    // unknown type.
    std::string next_placeholder(std::string_view type) const;
    // The original's placeholder, a new one of `type` when it has none. Throws PrivacyMappingError
    // for an empty original or unknown type.
    std::string add_entity(std::string_view original, std::string_view type);
    // Enters a proposed pair unless the original already has a placeholder or the placeholder already
    // names another original (the first assignment stands). Returns whether the pair is now in the
    // table. Throws PrivacyMappingError for a malformed placeholder or an empty original.
    bool register_placeholder(std::string_view original, std::string_view placeholder);
    // Adds a trimmed, non-empty, new warning.
    void add_warning(std::string_view message);

    std::optional<std::string> placeholder_for(std::string_view original) const;
    std::optional<std::string> original_for(std::string_view placeholder) const;

    // This table's pairs whose original `other` does not have, in insertion order.
    std::vector<Pair> diff_since(const PrivacyMapping& other) const;
    // The pairs of `other` that conflict with this table: the original has another placeholder
    // here, or the placeholder names another original here.
    std::vector<Pair> conflicts_with(const PrivacyMapping& other) const;
    // Registers every pair and warning of `other` by register_placeholder's rules.
    void merge(const PrivacyMapping& other);

    const std::vector<Pair>& entities() const noexcept { return entities_; }
    const std::vector<std::string>& warnings() const noexcept { return warnings_; }
    const std::string& created_at() const noexcept { return created_at_; }
    const std::string& updated_at() const noexcept { return updated_at_; }
    bool has_entities() const noexcept { return !entities_.empty(); }
    // The originals, in insertion order.
    std::vector<std::string> originals() const;

private:
    void insert(std::string original, std::string placeholder);
    void touch();

    std::vector<Pair> entities_;  // insertion order; small tables, linear lookups stay cheap
    std::vector<std::string> warnings_;
    std::string created_at_;
    std::string updated_at_;
};

// Replaces every occurrence of every original (of two or more code points) in `text` by its
// placeholder in one pass over the input: all occurrences are found in the input as given, an
// overlap goes to the longer original (then the earlier one), text inside a placeholder already
// present is never touched, and a replaced span is never looked at again. Exact and case-sensitive.
std::string apply_mapping(std::string_view text, const PrivacyMapping& mapping);

}  // namespace qv::privacy

// The last two layers between a privacy-mode session and a cloud model: the outbound gate, which
// scans a payload about to be sent for the shapes of personal data (e-mail, IBAN, German phone
// numbers, postcode with town, card numbers) and for every original the session's table holds, and
// refuses the call on a hit; and the prompt clause that tells the model to treat placeholders as the
// names and to refuse a turn that shows an unreplaced one.
//
// What leaves this module in errors, events and logs are hit labels and counts ("email ×1,
// real_name ×2"); the matched text itself goes only into the session's encrypted audit entry.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/privacy/literal_matcher.hpp"
#include "backend/privacy/privacy_mapping.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv::privacy {

// Potential personal data in an outbound payload of a privacy-mode session; nothing was sent. The
// message carries hit labels and counts, never the matched text.
QV_DEFINE_ERROR(MandatsmodusLeakError, PrivacyError);

inline constexpr std::string_view CLAUSE_MARKER = "MANDATSMODUS PROTOCOL";
inline constexpr std::string_view LABEL_REAL_NAME = "real_name";
inline constexpr std::string_view LABEL_MAPPING_UNREADABLE = "mapping_unreadable";

struct GateHit {
    std::string label;  // "email", "iban", "phone_de", "addr_plz_city", "credit_card", "real_name", ...
    std::string match;  // the first 30 code points of what matched (audit entry only)
};

// The pattern labels in search order.
const std::vector<std::string_view>& pattern_labels();

// For each pattern in order, its first match in `text`. A pattern never matches inside a longer run
// of letters and digits, nor a digit run that continues a decimal number, so ids and printed numbers
// the system itself writes do not trip it.
std::vector<GateHit> pattern_hits(std::string_view text);

// The registered originals of a table, ready to be searched. Originals only inside a placeholder
// ("12" in PERSON_12) do not count.
class OriginalsIndex {
public:
    OriginalsIndex() = default;
    explicit OriginalsIndex(std::vector<std::string> originals);
    bool empty() const noexcept { return originals_.empty(); }
    // The first original found in `text` outside placeholders (by position), or nothing.
    std::optional<std::string> first_in(std::string_view text) const;

private:
    std::vector<std::string> originals_;
    LiteralMatcher matcher_;
};

// Every string in `payload`: object values (keys are not scanned), list elements, recursively, in
// order. Numbers, booleans and null are skipped.
void collect_strings(const json& payload, std::vector<std::string_view>& out);

// The hits of every string of `payload`: per string each pattern's first match, then one
// real_name hit for the first original found. `patterns` false checks the originals only.
std::vector<GateHit> scan_payload(const json& payload, const OriginalsIndex& originals, bool patterns = true);

// "email ×1, real_name ×2": each label once, in order of first appearance, with its count.
std::string summarize_hits(const std::vector<GateHit>& hits);

// What the gate knows about one session for one call.
struct SessionPrivacy {
    bool active = false;  // the session exists and is in privacy mode
    std::shared_ptr<const OriginalsIndex> originals = std::make_shared<OriginalsIndex>();
    std::optional<std::string> unreadable;  // why the table cannot be trusted (then every call blocks)
};

// Reads the session record and, in privacy mode, its table. A session that does not exist (or an
// id that names none) is inactive; other failures to read the record propagate.
SessionPrivacy load_session_privacy(const Persistence& store, std::string_view session_id);

// Scans `payload` for the session (patterns and originals, or only originals with
// `literal_only`) and refuses it: on hits, or a table that cannot be trusted, it appends the audit
// entry "mandatsmodus.outbound_blocked" (hits, source, a 200-character preview), logs the labels and
// throws MandatsmodusLeakError. Returns at once outside privacy mode.
void scan_outbound_or_raise(const Persistence& store, const json& payload, std::string_view session_id,
                            std::string_view source, bool literal_only = false);

// The prompt with the privacy clause appended (trailing white space removed, a blank line, the
// clause). A prompt that already carries the clause comes back unchanged.
std::string append_mandatsmodus_clause(std::string_view system_prompt);

// append_mandatsmodus_clause when the session is in privacy mode, else the prompt unchanged.
std::string inject_mandatsmodus_clause(const Persistence& store, std::string_view session_id,
                                       std::string_view system_prompt);

}  // namespace qv::privacy

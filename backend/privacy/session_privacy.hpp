// Privacy-mode operations on one session's stored texts: pseudonymising new user text against the
// stored table (under the session's lock, so concurrent uploads and interrupts never collide),
// pseudonymising a document (image text read first), and checking texts a client says are already
// pseudonymised.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/privacy/outbound_gate.hpp"
#include "backend/privacy/privacy_mapping.hpp"
#include "backend/privacy/pseudonymizer.hpp"
#include "backend/storage/persistence.hpp"

namespace qv::privacy {

// The session's stored table exists but cannot be read: pseudonymising from an empty table would
// renumber its entities, so nothing proceeds.
QV_DEFINE_ERROR(PrivacyMappingUnreadable, PrivacyError);
// Client text that should be pseudonymised still shows personal data. The message names fields,
// labels and counts only.
QV_DEFINE_ERROR(UnsanitizedTextError, PrivacyError);
// A sent table contradicts the stored one. The message names placeholders only.
QV_DEFINE_ERROR(PrivacyMappingConflict, PrivacyError);

struct SessionPseudonymized {
    std::vector<std::string> texts;  // in the order given
    PrivacyMapping mapping;          // the stored table after this call
    std::vector<PrivacyMapping::Pair> new_entities;
};

// The session's table: empty when none is stored. Throws PrivacyMappingUnreadable.
PrivacyMapping load_mapping_or_throw(const Persistence& store, std::string_view session_id);

// Under the session's lock: loads the table, pseudonymises each text in order (each with the table
// the previous one produced) and stores the table. Throws PseudonymizerUnavailable (nothing stored),
// PrivacyMappingUnreadable, the store's errors.
awaitable<SessionPseudonymized> pseudonymise_for_session(Persistence store, std::string session_id,
                                                         std::vector<std::string> texts,
                                                         PseudonymizerOptions options = {});

struct PseudonymisedDocument {
    std::string name;  // the file name, pseudonymised like the text
    std::string text;  // the pseudonymised text
    std::string mime;  // "text/plain" for an image (its bytes are not kept)
    std::vector<PrivacyMapping::Pair> new_entities;
};

// A document in privacy mode: an image (an OCR media type) is read by OCR first, then name and text
// are pseudonymised together for the session. `content` is the extracted text, or the image bytes.
// Throws as pseudonymise_for_session.
awaitable<PseudonymisedDocument> pseudonymise_document(Persistence store, std::string session_id, std::string name,
                                                       std::string content, std::string mime,
                                                       PseudonymizerOptions options = {});

// Texts a client sent as already pseudonymised (topic, goal, a pre-sanitised interrupt, custom roles,
// directives): each is passed through the table (which changes nothing in pseudonymised text), then
// checked by the gate's patterns and literal search. Returns the mapped texts. Throws
// UnsanitizedTextError "Privacy check failed — personal data in: topic (email ×1), goal (real_name ×1)".
std::vector<std::string> check_client_texts(const PrivacyMapping& mapping,
                                            const std::vector<std::pair<std::string, std::string>>& fields);

// `sent` merged into `stored` by register_placeholder's rules. Throws PrivacyMappingConflict naming
// the placeholders of pairs that contradict the stored table.
PrivacyMapping merge_sent_mapping(PrivacyMapping stored, const PrivacyMapping& sent);

}  // namespace qv::privacy

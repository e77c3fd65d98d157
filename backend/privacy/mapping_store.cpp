// Loads a session's placeholder table and judges whether it can be trusted.
#include "backend/privacy/mapping_store.hpp"

#include "backend/storage/atomic_file.hpp"
#include "backend/storage/envelope.hpp"

namespace qv::privacy {

StoredMapping load_stored_mapping(const Persistence& store, std::string_view session_id) {
    StoredMapping out;
    // An id that is not a plain name gets the default result (missing, empty table, no problem
    // text) before any path is built from it, so a bad id never throws.
    if (!is_plain_name(session_id)) return out;
    try {
        const auto raw = read_file_if_exists(store.privacy_mapping_path(session_id));
        if (!raw) return out;
        // Set to unreadable as soon as a file exists, so any return or throw before the last step
        // leaves that state; only the line after a successful parse turns it to ok.
        out.state = StoredMapping::State::unreadable;
        // A file without the envelope magic is refused only when the session record beside it
        // carries the magic; when neither has it, loading goes on to decrypt and parse.
        if (!has_envelope_magic(*raw)) {
            const auto session = read_file_if_exists(store.session_json_path(session_id));
            if (session && has_envelope_magic(*session)) {
                out.problem = "privacy mapping stored in clear text beside encrypted session files";
                return out;
            }
        }
        // from_dict throws PrivacyMappingError for a table that breaks its rules; failures of
        // decrypt or parse_json also land in one of the two handlers below.
        out.mapping = PrivacyMapping::from_dict(parse_json(store.decrypt(*raw)));
        out.state = StoredMapping::State::ok;
    } catch (const Error& error) {
        // The kind only: parser messages quote the text they choked on, which may be an original.
        out.state = StoredMapping::State::unreadable;
        out.mapping = PrivacyMapping::empty();
        out.problem = std::string("privacy mapping cannot be read (") + std::string(error.name()) + ")";
    } catch (const std::exception&) {
        // Any other exception gets a fixed message with no text taken from the exception.
        out.state = StoredMapping::State::unreadable;
        out.mapping = PrivacyMapping::empty();
        out.problem = "privacy mapping cannot be read (not valid JSON)";
    }
    return out;
}

void save_stored_mapping(const Persistence& store, std::string_view session_id, const PrivacyMapping& mapping) {
    store.save_privacy_mapping(session_id, mapping.to_dict());
}

}  // namespace qv::privacy

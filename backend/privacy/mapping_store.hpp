// Reading and writing a session's placeholder table through the session store, telling a missing
// table (the session has not used the privacy mode yet) from one that cannot be trusted.
#pragma once

#include <string>
#include <string_view>

#include "backend/privacy/privacy_mapping.hpp"
#include "backend/storage/persistence.hpp"

namespace qv::privacy {

struct StoredMapping {
    enum class State { missing, ok, unreadable };
    State state = State::missing;
    PrivacyMapping mapping = PrivacyMapping::empty();  // empty unless ok
    std::string problem;                               // why it is unreadable
};

// The session's privacy_mapping.json. Unreadable: it cannot be decrypted or parsed, is not a valid
// table, or lies in clear text beside an encrypted session record (a file someone put there, not one
// this program wrote). Never throws for a bad id (missing).
StoredMapping load_stored_mapping(const Persistence& store, std::string_view session_id);

// Saves the table (encrypted like every session file). Throws the store's errors.
void save_stored_mapping(const Persistence& store, std::string_view session_id, const PrivacyMapping& mapping);

}  // namespace qv::privacy

// The privacy steps of the session and run routes, as those routes answer them: pseudonymising a
// session's new text (503 when the pseudonymiser is unavailable, 500 when the stored table cannot be
// read) and checking text a client sent as already pseudonymised (400 naming labels and counts).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

// The texts pseudonymised, in order, against the session's stored table, which is stored grown.
// Throws ApiError 503 (pseudonymiser), 500 (unreadable table).
awaitable<std::vector<std::string>> pseudonymise_session_texts(Persistence store, std::string session_id,
                                                               std::vector<std::string> texts);

// One text, as pseudonymise_session_texts.
awaitable<std::string> pseudonymise_session_text(Persistence store, std::string session_id, std::string text);

// Client texts (field name, text) passed through `mapping` and checked by the gate. Returns the
// mapped texts. Throws ApiError 400 naming fields, labels and counts; 400 for a table that is not
// one.
std::vector<std::string> checked_client_texts(const json& mapping,
                                              const std::vector<std::pair<std::string, std::string>>& fields);

// The session's stored table (an empty one when none is stored). Throws ApiError 500 when it cannot
// be read.
json stored_mapping_or_500(const Persistence& store, std::string_view session_id);

// `sent` merged into `stored`. Throws ApiError 400 for a sent table that is not one, 409 naming the
// placeholders of conflicting pairs.
json merged_mapping(const json& stored, const json& sent);

}  // namespace qv

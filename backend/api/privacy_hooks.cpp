// The privacy steps of the session and run routes, with their HTTP answers.
#include "backend/api/privacy_hooks.hpp"

#include <fmt/format.h>

#include "backend/privacy/session_privacy.hpp"
#include "backend/server/http.hpp"
#include "backend/util/log.hpp"

namespace qv {
namespace {

const LogChannel& log() {
    static const LogChannel channel("api.privacy");
    return channel;
}

// A null mapping means none was sent and becomes an empty table. A malformed one turns the
// library's PrivacyError into a 400 that carries its message.
privacy::PrivacyMapping read_mapping(const json& mapping) {
    try {
        return mapping.is_null() ? privacy::PrivacyMapping::empty() : privacy::PrivacyMapping::from_dict(mapping);
    } catch (const privacy::PrivacyError& e) {
        throw ApiError(400, fmt::format("Invalid privacy_mapping payload: {}", e.what()));
    }
}

}  // namespace

awaitable<std::vector<std::string>> pseudonymise_session_texts(Persistence store, std::string session_id,
                                                               std::vector<std::string> texts) {
    // Made outside the try block: GCC 12 destroys the argument temporaries of a call awaited inside
    // one twice.
    auto call = privacy::pseudonymise_for_session(std::move(store), std::move(session_id), std::move(texts));
    // The call built above is awaited here so that its failures can be mapped to HTTP answers.
    try {
        auto done = co_await std::move(call);
        co_return std::move(done.texts);
    } catch (const privacy::PseudonymizerUnavailable& e) {
        log().warning("Pseudonymization failed: {}", e.what());
        // An unavailable pseudonymiser is logged, then answered 503 with its own message. An
        // unreadable stored table below goes straight to 500 without a log line.
        throw ApiError(503, e.what());
    } catch (const privacy::PrivacyMappingUnreadable& e) {
        throw ApiError(500, e.what());
    }
}

awaitable<std::string> pseudonymise_session_text(Persistence store, std::string session_id, std::string text) {
    std::vector<std::string> texts;
    texts.push_back(std::move(text));
    // The single text is sent as a one-element list through the list version, so both share one
    // path and one error mapping.
    auto done = co_await pseudonymise_session_texts(std::move(store), std::move(session_id), std::move(texts));
    co_return std::move(done.front());
}

std::vector<std::string> checked_client_texts(const json& mapping,
                                              const std::vector<std::pair<std::string, std::string>>& fields) {
    try {
        // read_mapping can already throw 400 for a bad table before the gate runs. The gate's own
        // rejection is also answered 400.
        return privacy::check_client_texts(read_mapping(mapping), fields);
    } catch (const privacy::UnsanitizedTextError& e) {
        throw ApiError(400, e.what());
    }
}

json stored_mapping_or_500(const Persistence& store, std::string_view session_id) {
    try {
        return privacy::load_mapping_or_throw(store, session_id).to_dict();
    } catch (const privacy::PrivacyMappingUnreadable& e) {
        throw ApiError(500, e.what());
    }
}

json merged_mapping(const json& stored, const json& sent) {
    try {
        // Both sides go through read_mapping, so a null stored or sent table counts as empty.
        // Conflicting pairs become 409.
        return privacy::merge_sent_mapping(read_mapping(stored), read_mapping(sent)).to_dict();
    } catch (const privacy::PrivacyMappingConflict& e) {
        throw ApiError(409, e.what());
    }
}

}  // namespace qv

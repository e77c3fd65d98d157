// Session-level privacy operations: locked pseudonymisation, documents, and checks of client texts.
#include "backend/privacy/session_privacy.hpp"

#include <fmt/format.h>

#include "backend/privacy/mapping_store.hpp"
#include "backend/privacy/session_lock.hpp"
#include "backend/util/text.hpp"

namespace qv::privacy {

PrivacyMapping load_mapping_or_throw(const Persistence& store, std::string_view session_id) {
    StoredMapping stored = load_stored_mapping(store, session_id);
    if (stored.state == StoredMapping::State::unreadable)
        throw PrivacyMappingUnreadable(fmt::format("The privacy mapping of session {} cannot be used: {}", session_id,
                                                   stored.problem));
    return std::move(stored.mapping);
}

awaitable<SessionPseudonymized> pseudonymise_for_session(Persistence store, std::string session_id,
                                                         std::vector<std::string> texts,
                                                         PseudonymizerOptions options) {
    SessionLockGuard guard = co_await lock_session(session_id);
    SessionPseudonymized out;
    out.mapping = load_mapping_or_throw(store, session_id);
    for (auto& text : texts) {
        PseudonymizeResult result = co_await pseudonymize(std::move(text), std::move(out.mapping), options);
        out.texts.push_back(std::move(result.pseudonymized_text));
        out.mapping = std::move(result.mapping);
        out.new_entities.insert(out.new_entities.end(), result.new_entities.begin(), result.new_entities.end());
    }
    save_stored_mapping(store, session_id, out.mapping);
    co_return out;
}

awaitable<PseudonymisedDocument> pseudonymise_document(Persistence store, std::string session_id, std::string name,
                                                       std::string content, std::string mime,
                                                       PseudonymizerOptions options) {
    PseudonymisedDocument out;
    out.mime = mime;
    if (is_ocr_mime(mime)) {
        content = co_await ocr_image(std::move(content), mime, options);
        out.mime = "text/plain";
    }
    std::vector<std::string> texts;
    texts.push_back(std::move(name));
    texts.push_back(std::move(content));
    SessionPseudonymized done =
        co_await pseudonymise_for_session(std::move(store), std::move(session_id), std::move(texts), options);
    out.name = std::move(done.texts[0]);
    out.text = std::move(done.texts[1]);
    out.new_entities = std::move(done.new_entities);
    co_return out;
}

std::vector<std::string> check_client_texts(const PrivacyMapping& mapping,
                                            const std::vector<std::pair<std::string, std::string>>& fields) {
    const OriginalsIndex originals(mapping.originals());
    std::vector<std::string> mapped;
    std::vector<std::string> problems;
    for (const auto& [field, value] : fields) {
        std::string text = apply_mapping(value, mapping);
        const auto hits = scan_payload(json(text), originals);
        if (!hits.empty()) problems.push_back(fmt::format("{} ({})", field, summarize_hits(hits)));
        mapped.push_back(std::move(text));
    }
    if (!problems.empty())
        throw UnsanitizedTextError("Privacy check failed — personal data in: " + text::join(problems, ", ") +
                                   ". Pseudonymise these texts through the preview before saving.");
    return mapped;
}

PrivacyMapping merge_sent_mapping(PrivacyMapping stored, const PrivacyMapping& sent) {
    const auto conflicts = stored.conflicts_with(sent);
    if (!conflicts.empty()) {
        std::vector<std::string> placeholders;
        for (const auto& [original, placeholder] : conflicts) placeholders.push_back(placeholder);
        throw PrivacyMappingConflict("The sent privacy mapping contradicts the stored one at: " +
                                     text::join(placeholders, ", ") +
                                     ". Reload the session's mapping and pseudonymise again.");
    }
    stored.merge(sent);
    return stored;
}

}  // namespace qv::privacy

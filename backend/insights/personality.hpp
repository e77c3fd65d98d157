// The personality profile of a concluded stream: each panel member on five trait axes (0 to 100,
// higher always means more of the trait) for the radar chart. Clarity, sourcing and
// open-mindedness are computed from the stored transcript and one embeddings request; strictness
// and conciliatoriness are judged by one call on the moderator's model. Best-effort: a failing
// judge or embedder degrades single traits to a neutral 50 and never fails the profile.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/consensus/embeddings.hpp"
#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// The stream cannot be profiled at all; the message says why.
QV_DEFINE_ERROR(PersonalityAnalysisError, Error);

inline constexpr std::string_view NO_PANEL_SNAPSHOT = "Session has no panel_snapshot — nothing to profile.";
inline constexpr std::string_view NO_MEMBER_DATA = "No member produced a Phase 1 position or any Phase 3 turn.";

struct PersonalityTrait {
    double score = 50.0;  // 0 to 100, one decimal
    std::string label;
    std::optional<std::string> evidence;  // a short quote or a statistic
};

// The five traits in their fixed order (the order hints break ties in).
struct PersonalityTraits {
    PersonalityTrait strictness;
    PersonalityTrait conciliatoriness;
    PersonalityTrait clarity;
    PersonalityTrait sourcing;
    PersonalityTrait open_mindedness;
};

// Words are maximal runs of Unicode letters, digits and underscores.
std::size_t count_word_runs(std::string_view text);

// Whether a claim's evidence names a concrete source: an entry (trimmed, lower-cased, empty ones
// skipped) holding "://"; or, unless it begins with "[unverified", holding "doi.org", "arxiv:" or
// "pubmed", or a ":" in more than 8 characters.
bool has_concrete_source(const std::vector<std::string>& evidence);

// Clarity relative to the panel: 50 for a member without messages, else 100 − 60 × median / the
// largest median, within 20 to 100; "concise" at 65 or more.
PersonalityTrait clarity_trait(std::size_t median_words, std::size_t largest_median);

// The share of non-speculative claims with a concrete source; 50 without such claims.
PersonalityTrait sourcing_trait(std::size_t sourced, std::size_t confirmed);

// 100 × (1 − cosine similarity) of a member's Phase 1 and Phase 5 texts; "open-minded" at 55 or more.
PersonalityTrait open_mindedness_trait(const Embedding& phase1, const Embedding& phase5);

// The summary descriptors ("strict, citation-heavy"), or "balanced".
std::string personality_summary(const PersonalityTraits& traits);

// The hint for the trait farthest from 50 (first in order on ties) when it is 25 or more away.
std::optional<std::string> next_session_hint(std::string_view name, const PersonalityTraits& traits);

// Turns texts into vectors; throws on failure.
using EmbedTexts = std::function<awaitable<std::vector<Embedding>>(std::vector<std::string>)>;

struct PersonalityOptions {
    // The judge's model (the moderator's).
    std::string judge_model = "claude-sonnet-4-6";
    // The embedder of open-mindedness; `embed` replaces it when set.
    EmbeddingsConfig embeddings;
    EmbedTexts embed;
};

// Profiles the stream's panel members and returns the profile (session_id, stream_id,
// generated_at, model_used, members in panel order). In a privacy-mode session the judge's system
// prompt carries the privacy clause and its payload passes the outbound gate, whose refusal degrades
// the judged traits. Reads the store only. Throws PersonalityAnalysisError (no panel snapshot, no
// member with data) and what the store throws for an unknown session.
awaitable<json> analyse_personalities(Persistence store, std::string session_id, std::string stream_id,
                                      PersonalityOptions options);

}  // namespace qv

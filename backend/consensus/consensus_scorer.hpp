// How far the panel agrees: the composite of embedding similarity (above a topical noise floor) and
// NLI agreement between the members' claims, and the rules that decide when the critique rounds end.
#pragma once

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/consensus/embeddings.hpp"
#include "backend/consensus/nli_judge.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/json.hpp"

namespace qv {

QV_DEFINE_ERROR(ConsensusError, Error);

inline constexpr double COSINE_WEIGHT = 0.35;
inline constexpr double NLI_WEIGHT = 0.65;
inline constexpr double NLI_EXPONENT = 1.2;
// The similarity texts on one topic share through their vocabulary alone, per embeddings provider.
inline constexpr double VOYAGE_COSINE_FLOOR = 0.82;
inline constexpr double BGE_M3_COSINE_FLOOR = 0.6;
inline constexpr double DEFAULT_COSINE_FLOOR = 0.6;

// The floor for that embeddings provider (DEFAULT_COSINE_FLOOR for any other value).
double cosine_floor_for(EmbeddingsProvider provider);

// One panel member's current stance: the text embedded and its claims, oldest first.
struct ModelPosition {
    std::string model_name;
    std::string summary;
    std::vector<std::string> claims;
};

struct PairwiseSimilarity {
    std::string model_a;
    std::string model_b;
    double cosine = 0.0;
};

struct PairwiseNli {
    std::string model_a;
    std::string model_b;
    std::string claim_a;
    std::string claim_b;
    NliLabel label = NliLabel::neutral;
    double confidence = 0.0;
};

struct ConsensusScore {
    double composite = 1.0;
    double mean_cosine = 1.0;  // raw, before the floor is taken off
    double contradiction_rate = 0.0;
    std::vector<PairwiseSimilarity> pairwise_similarities;
    std::vector<PairwiseNli> pairwise_nli;
    // True when claim pairs were judged but every judgement is a neutral stand-in because the judge
    // could not be used: the composite then rests on the embeddings alone.
    bool nli_unavailable = false;

    // The snapshot form: composite, mean_cosine, contradiction_rate, pairwise_similarities,
    // pairwise_nli (every float rounded to 4 decimals, claim texts whole), then nli_unavailable.
    json as_dict() const&;
    // The same, taking the names and claim texts out of a score that is not needed any more.
    json as_dict() &&;

private:
    template <typename Self>
    static json dict_of(Self&& self);
};

// Why a score does not measure agreement between members, so that no exit rule and no reader may
// take it for consensus:
// - single_seat: fewer than two positions were compared (the 1.0 is a placeholder);
// - nli_unavailable: every claim pair got the judge's neutral stand-in, so the score rests on the
//   embeddings alone and contradictions were never looked for;
// - no_claims: no claim pair could be judged, with the same effect.
enum class UnmeasuredReason { single_seat, nli_unavailable, no_claims };

std::string_view to_string(UnmeasuredReason reason);

// The reason for a score in its stored form (as_dict, or a snapshot line's "score"), or nothing when
// the score measures agreement. A stored form without the pair lists (written by hand or by an old
// build) counts as measured: there is nothing to tell otherwise.
std::optional<UnmeasuredReason> unmeasured_reason(const json& stored_score);

// Cosine of two vectors: 0.0 when either norm is 0. Throws ConsensusError
// "Vector length mismatch: {len_a} vs {len_b}" for vectors of different lengths.
double cosine_similarity(const Embedding& a, const Embedding& b);

// The composite from its two signals: 0.35 × deflated cosine + 0.65 × (1 − contradiction rate)^1.2,
// clamped to [0, 1], where deflated cosine = max(0, mean − floor) / (1 − floor) (the plain mean
// when 1 − floor is not positive).
double composite_score(double mean_cosine, double contradiction_rate, double cosine_floor);

// Claims per model that are paired for a panel of that size: 3 up to 3 members, 2 up to 6, else 1.
std::size_t claims_per_model(std::size_t panel_size);

// `value` correctly rounded to `digits` decimals from its exact binary value (ties to even), as the
// snapshot stores numbers.
double round_to(double value, int digits);

class ConsensusScorer {
public:
    ConsensusScorer(EmbeddingsClient embeddings, std::shared_ptr<NliJudge> judge);

    // Scores a snapshot of positions. Fewer than two positions score 1.0 without any call.
    // Embedding errors propagate (EmbeddingsError and subclasses); judge trouble never fails the
    // score, it turns pairs neutral.
    awaitable<ConsensusScore> score(std::vector<ModelPosition> positions) const;

    // The floor of the embeddings provider configured in the client.
    double cosine_floor() const;

private:
    // The vectors of `texts`, each text embedded at most once per scorer: a debate scores after
    // every turn, and all but one position are unchanged since the last score.
    awaitable<std::vector<std::shared_ptr<const Embedding>>> embed_once(const std::vector<std::string>& texts) const;

    // Vectors of the texts this scorer (and its copies) embedded, by text.
    struct EmbeddedTexts {
        std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<const Embedding>> vectors;
    };

    EmbeddingsClient embeddings_;
    std::shared_ptr<NliJudge> judge_;
    std::shared_ptr<EmbeddedTexts> embedded_ = std::make_shared<EmbeddedTexts>();
};

// ExitReason and its to_string are the output contracts' own (backend/panel/schemas.hpp): one
// vocabulary of exit reasons for the whole engine.

struct ConvergenceDecision {
    bool should_exit = false;
    std::optional<ExitReason> reason;  // empty while the dialogue goes on
    std::string explanation;
};

struct ConvergenceInput {
    const std::vector<double>& score_history;  // composites, Phase 2 baseline first
    int round_num = 0;
    const ConsensusConfig& config;
    bool user_stop_requested = false;
    bool all_members_consensus_ready = false;
    bool stall_detected = false;
    // How many of the newest scores measure agreement (see unmeasured_reason); only these count for
    // the consensus and plateau rules. A single member, or a panel scored without its judge, would
    // otherwise "agree" at once.
    std::size_t measured_scores = std::numeric_limits<std::size_t>::max();
};

// Whether the critique rounds end now and why; the first rule that holds decides: user stop,
// all members ready, moderator stall, consensus over the last rounds, score plateau, round cap.
// The consensus and plateau rules look only at measured scores. Pure; never throws. Call with
// designated initialisers:
// check_convergence({.score_history = h, .round_num = n, .config = c, .stall_detected = true}).
ConvergenceDecision check_convergence(const ConvergenceInput& input);

}  // namespace qv

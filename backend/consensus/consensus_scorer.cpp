// The consensus score: embedding similarity above the provider's noise floor, combined with the
// share of claim pairs the NLI judge does not find contradictory.
#include "backend/consensus/consensus_scorer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <type_traits>

namespace qv {

// A provider value outside the two listed cases skips the switch and gets the default floor.
double cosine_floor_for(EmbeddingsProvider provider) {
    switch (provider) {
        case EmbeddingsProvider::voyage: return VOYAGE_COSINE_FLOOR;
        case EmbeddingsProvider::bge_m3: return BGE_M3_COSINE_FLOOR;
    }
    return DEFAULT_COSINE_FLOOR;
}

// Dot product and both squared norms are gathered in one pass. For example, (1, 0) and (1, 1) give
// dot 1 and norms 1 and 2, so the result is 1 / √2 ≈ 0.7071. A zero vector yields 0.0 instead of
// dividing by zero.
double cosine_similarity(const Embedding& a, const Embedding& b) {
    if (a.size() != b.size()) throw ConsensusError(fmt::format("Vector length mismatch: {} vs {}", a.size(), b.size()));
    double dot = 0.0, norm_a = 0.0, norm_b = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        norm_a += a[i] * a[i];
        norm_b += b[i] * b[i];
    }
    if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// Worked case with the voyage floor 0.82: mean 0.9 deflates to 0.08 / 0.18 ≈ 0.444. A
// contradiction rate of 0.25 gives 0.75^1.2 ≈ 0.708. The composite is then 0.35 × 0.444 + 0.65 ×
// 0.708 ≈ 0.616. A mean at or below the floor contributes 0.
double composite_score(double mean_cosine, double contradiction_rate, double cosine_floor) {
    const double span = 1.0 - cosine_floor;
    const double deflated = span > 0.0 ? std::max(0.0, mean_cosine - cosine_floor) / span : mean_cosine;
    const double agreement = std::pow(1.0 - contradiction_rate, NLI_EXPONENT);
    return std::clamp(COSINE_WEIGHT * deflated + NLI_WEIGHT * agreement, 0.0, 1.0);
}

// Fewer claims per model as the panel grows keeps judged pairs in check. Three members make 3
// model pairs × 9 claim pairs = 27, six make 15 × 4 = 60, and seven make 21 × 1 = 21.
std::size_t claims_per_model(std::size_t panel_size) {
    if (panel_size <= 3) return 3;
    if (panel_size <= 6) return 2;
    return 1;
}

double round_to(double value, int digits) {
    // Correctly rounded decimal text read back: ties are decided on the exact binary value, so the
    // stored number is the nearest one with that many decimals.
    if (!std::isfinite(value)) return value;
    char text[400];  // the longest fixed form of a double (about 310 digits) and the decimals asked for
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    // When to_chars cannot fit the text, fmt's rounding read back by strtod stands in.
    if (written.ec != std::errc()) return std::strtod(fmt::format("{:.{}f}", value, digits).c_str(), nullptr);
    double out = 0;
    std::from_chars(text, written.ptr, out);
    return out;
}

json ConsensusScore::as_dict() const& { return dict_of(*this); }
json ConsensusScore::as_dict() && { return dict_of(std::move(*this)); }

// Built member by member: a score holds a pair per two claims, and braced lists copy every value.
// From a score given up (`Self` an rvalue), the texts are moved rather than copied.
template <typename Self>
json ConsensusScore::dict_of(Self&& self) {
    // decltype(auto) keeps the reference type. A const score therefore hands the json a const
    // string to copy, and any other score hands over an rvalue that is moved from.
    auto text = [](auto& s) -> decltype(auto) {
        if constexpr (std::is_const_v<std::remove_reference_t<Self>>) return static_cast<const std::string&>(s);
        else return std::move(s);
    };
    json similarities = json::array();
    similarities.get_ref<json::array_t&>().reserve(self.pairwise_similarities.size());
    for (auto& s : self.pairwise_similarities) {
        json& pair = similarities.emplace_back(json::object());
        pair.get_ref<json::object_t&>().reserve(3);
        pair["model_a"] = text(s.model_a);
        pair["model_b"] = text(s.model_b);
        pair["cosine"] = round_to(s.cosine, 4);
    }
    json nli = json::array();
    nli.get_ref<json::array_t&>().reserve(self.pairwise_nli.size());
    for (auto& p : self.pairwise_nli) {
        json& pair = nli.emplace_back(json::object());
        pair.get_ref<json::object_t&>().reserve(6);
        pair["model_a"] = text(p.model_a);
        pair["model_b"] = text(p.model_b);
        pair["claim_a"] = text(p.claim_a);
        pair["claim_b"] = text(p.claim_b);
        pair["label"] = to_string(p.label);
        pair["confidence"] = round_to(p.confidence, 4);
    }
    json out = json::object();
    out.get_ref<json::object_t&>().reserve(6);
    out["composite"] = round_to(self.composite, 4);
    out["mean_cosine"] = round_to(self.mean_cosine, 4);
    out["contradiction_rate"] = round_to(self.contradiction_rate, 4);
    out["pairwise_similarities"] = std::move(similarities);
    out["pairwise_nli"] = std::move(nli);
    out["nli_unavailable"] = self.nli_unavailable;
    return out;
}

std::string_view to_string(UnmeasuredReason reason) {
    switch (reason) {
        case UnmeasuredReason::single_seat: return "single_seat";
        case UnmeasuredReason::nli_unavailable: return "nli_unavailable";
        case UnmeasuredReason::no_claims: return "no_claims";
    }
    return "unknown";
}

// The checks run in order, so an empty similarity list reports single_seat even if other flags are
// set. A non-object, or a missing or non-array similarity list, counts as measured.
std::optional<UnmeasuredReason> unmeasured_reason(const json& stored_score) {
    if (!stored_score.is_object()) return std::nullopt;
    const auto similarities = stored_score.find("pairwise_similarities");
    if (similarities == stored_score.end() || !similarities->is_array()) return std::nullopt;
    if (similarities->empty()) return UnmeasuredReason::single_seat;
    const auto flag = stored_score.find("nli_unavailable");
    if (flag != stored_score.end() && flag->is_boolean() && flag->get<bool>()) return UnmeasuredReason::nli_unavailable;
    const auto nli = stored_score.find("pairwise_nli");
    if (nli != stored_score.end() && nli->is_array() && nli->empty()) return UnmeasuredReason::no_claims;
    return std::nullopt;
}

namespace {

// Texts whose vectors a scorer keeps: a long debate's positions, with room to spare.
constexpr std::size_t EMBEDDED_TEXTS_KEPT = 512;

}  // namespace

ConsensusScorer::ConsensusScorer(EmbeddingsClient embeddings, std::shared_ptr<NliJudge> judge)
    : embeddings_(std::move(embeddings)), judge_(std::move(judge)) {}

// The first locked pass splits texts into cached hits and misses and records where each miss
// belongs. The lock is released across the await, so other scores sharing this cache are not held
// up while the embedder runs.
awaitable<std::vector<std::shared_ptr<const Embedding>>> ConsensusScorer::embed_once(
    const std::vector<std::string>& texts) const {
    std::vector<std::shared_ptr<const Embedding>> out(texts.size());
    std::vector<std::string> missing;
    std::vector<std::size_t> missing_at;
    {
        std::lock_guard lock(embedded_->mutex);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (const auto it = embedded_->vectors.find(texts[i]); it != embedded_->vectors.end()) {
                out[i] = it->second;
            } else {
                missing.push_back(texts[i]);
                missing_at.push_back(i);
            }
        }
    }
    if (missing.empty()) co_return out;
    std::vector<Embedding> fresh = co_await embeddings_.embed(missing);
    // Fewer vectors than texts is an error. Extra vectors beyond the missing count are ignored.
    if (fresh.size() < missing.size()) {
        throw EmbeddingsError(fmt::format("The embedder returned {} vectors for {} texts", fresh.size(), missing.size()));
    }
    std::lock_guard lock(embedded_->mutex);
    // A long debate's texts are dropped all at once when too many have gathered.
    if (embedded_->vectors.size() + missing.size() > EMBEDDED_TEXTS_KEPT) embedded_->vectors.clear();
    for (std::size_t k = 0; k < missing.size(); ++k) {
        auto vector = std::make_shared<const Embedding>(std::move(fresh[k]));
        out[missing_at[k]] = vector;
        embedded_->vectors.insert_or_assign(std::move(missing[k]), std::move(vector));
    }
    co_return out;
}

double ConsensusScorer::cosine_floor() const { return cosine_floor_for(embeddings_.config().provider); }

// Positions arrive by value. With fewer than two, the default score (composite and mean 1.0, empty
// pair lists) is returned, which unmeasured_reason reads as single_seat.
awaitable<ConsensusScore> ConsensusScorer::score(std::vector<ModelPosition> positions) const {
    ConsensusScore result;
    const std::size_t n = positions.size();
    if (n < 2) co_return result;

    std::vector<std::string> summaries;
    summaries.reserve(n);
    for (const auto& p : positions) summaries.push_back(p.summary);
    const std::vector<std::shared_ptr<const Embedding>> vectors = co_await embed_once(summaries);

    double cosine_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double c = cosine_similarity(*vectors[i], *vectors[j]);
            result.pairwise_similarities.push_back({positions[i].model_name, positions[j].model_name, c});
            cosine_sum += c;
        }
    }
    // The mean runs over n(n−1)/2 pairs; clamping keeps negative cosines from pulling it below 0.
    result.mean_cosine =
        std::clamp(cosine_sum / static_cast<double>(result.pairwise_similarities.size()), 0.0, 1.0);

    // Model pairs are judged one after another; the claim pairs of one model pair all at once.
    const std::size_t k = claims_per_model(n);
    std::size_t contradictions = 0;
    std::size_t fallbacks = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const auto& claims_i = positions[i].claims;
            const auto& claims_j = positions[j].claims;
            // Only each member's first k claims are paired. For example, with four members k is 2,
            // so claims lists of 3 and 1 yield 2 × 1 = 2 pairs, and a member with no claims adds
            // no pairs.
            const std::size_t ki = std::min(k, claims_i.size());
            const std::size_t kj = std::min(k, claims_j.size());
            if (ki == 0 || kj == 0) continue;
            std::vector<std::pair<std::string, std::string>> pairs;
            for (std::size_t a = 0; a < ki; ++a) {
                for (std::size_t b = 0; b < kj; ++b) pairs.emplace_back(claims_i[a], claims_j[b]);
            }
            // Each model pair's claim pairs go to the judge in one batch, awaited before the next
            // model pair starts.
            const std::vector<NliResult> verdicts = co_await judge_->judge_many(pairs);
            for (std::size_t p = 0; p < pairs.size(); ++p) {
                // at() throws if the judge returns fewer verdicts than pairs rather than reading
                // past the end.
                const NliResult& v = verdicts.at(p);
                if (v.label == NliLabel::contradict) ++contradictions;
                if (v.fallback) ++fallbacks;
                result.pairwise_nli.push_back({positions[i].model_name, positions[j].model_name, pairs[p].first,
                                               pairs[p].second, v.label, v.confidence});
            }
        }
    }
    const std::size_t judged = result.pairwise_nli.size();
    // With nothing judged, the rate stays 0, so the agreement term counts as full. The stored
    // empty pairwise_nli list then marks the score no_claims.
    result.contradiction_rate = judged == 0 ? 0.0 : static_cast<double>(contradictions) / static_cast<double>(judged);
    // True only when at least one pair was judged and every verdict was a fallback. A run with
    // zero judged pairs leaves it false.
    result.nli_unavailable = judged > 0 && fallbacks == judged;
    // The floor comes from the provider configured in the embeddings client, so the same positions
    // can score differently under another provider.
    result.composite = composite_score(result.mean_cosine, result.contradiction_rate, cosine_floor());
    co_return result;
}

}  // namespace qv

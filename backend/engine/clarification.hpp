// Merging the questions several panel members want to ask the session owner into a short,
// deduplicated list: clusters by shared keywords, kept only when enough members asked.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/util/json.hpp"

namespace qv {

struct ClarificationCluster {
    std::string question;               // the longest question of the cluster (the first of equal length)
    std::vector<std::string> asked_by;  // the distinct seats that asked, sorted

    // {"question", "asked_by"}.
    json as_dict() const;

    bool operator==(const ClarificationCluster&) const = default;
};

// Lower-cased words of three or more letters (a-z, A-Z, ä, ö, ü, ß, Ä, Ö, Ü; anything else ends a
// word), without the English and German stop words.
std::set<std::string> clarification_keywords(std::string_view question);

// Clusters the questions (seat name → its questions, in seat order): each question joins the first
// cluster whose first question shares at least `overlap_cutoff` of the smaller keyword set, else
// starts one. Clusters asked by fewer than `threshold` distinct seats are dropped; the rest are
// sorted by the number of asking seats (most first), then by question text. Never throws.
std::vector<ClarificationCluster> cluster_clarification_questions(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& questions_by_model, int threshold = 2,
    double overlap_cutoff = 0.5);

}  // namespace qv

// Keyword extraction and the greedy clustering of members' questions for the session owner.
#include "backend/engine/clarification.hpp"

#include <algorithm>
#include <unordered_set>

#include "backend/util/text.hpp"

namespace qv {
namespace {

const std::unordered_set<std::string_view>& stop_words() {
    static const std::unordered_set<std::string_view> words{
        "für",     "über",    "können",  "all",     "and",     "are",     "auf",     "aus",     "bei",
        "but",     "can",     "das",     "der",     "did",     "die",     "ein",     "few",     "for",
        "had",     "has",     "hat",     "her",     "him",     "his",     "how",     "ist",     "its",
        "may",     "mit",     "nor",     "not",     "nur",     "off",     "our",     "out",     "own",
        "she",     "the",     "too",     "und",     "von",     "war",     "was",     "wer",     "who",
        "why",     "wie",     "yet",     "you",     "aber",    "auch",    "been",    "both",    "does",
        "each",    "eine",    "from",    "have",    "here",    "into",    "jede",    "just",    "kann",
        "kein",    "more",    "most",    "must",    "nach",    "need",    "noch",    "oder",    "once",
        "only",    "over",    "same",    "sind",    "soll",    "some",    "such",    "than",    "that",
        "them",    "then",    "they",    "this",    "very",    "wann",    "wenn",    "were",    "what",
        "when",    "whom",    "will",    "wird",    "with",    "your",    "about",   "above",   "after",
        "again",   "being",   "below",   "could",   "diese",   "every",   "haben",   "jedem",   "jeden",
        "jeder",   "jedes",   "keine",   "might",   "nicht",   "other",   "schon",   "shall",   "their",
        "there",   "these",   "those",   "under",   "unter",   "warum",   "where",   "which",   "would",
        "before",  "diesem",  "diesen",  "dieser",  "dieses",  "during",  "should",  "sollte",  "welche",
        "werden",  "between", "further", "through", "welchem", "welchen", "welcher", "welches"};
    return words;
}

// The lower-case form of one word letter at text[i], and its byte length; empty when it is not one.
std::pair<std::string_view, std::size_t> letter_at(std::string_view text, std::size_t i) {
    static constexpr std::string_view lower_umlauts[] = {"ä", "ö", "ü", "ß"};
    static constexpr std::pair<std::string_view, std::string_view> upper_umlauts[] = {
        {"Ä", "ä"}, {"Ö", "ö"}, {"Ü", "ü"}};
    const char c = text[i];
    if (c >= 'a' && c <= 'z') return {text.substr(i, 1), 1};
    if (c >= 'A' && c <= 'Z') {
        static const std::string lowers = "abcdefghijklmnopqrstuvwxyz";
        return {std::string_view(lowers).substr(static_cast<std::size_t>(c - 'A'), 1), 1};
    }
    const std::string_view rest = text.substr(i);
    for (auto l : lower_umlauts)
        if (rest.substr(0, l.size()) == l) return {l, l.size()};
    for (auto [u, l] : upper_umlauts)
        if (rest.substr(0, u.size()) == u) return {l, u.size()};
    return {{}, 0};
}

double overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() || b.empty()) return 0.0;
    std::size_t shared = 0;
    for (const auto& w : a) shared += b.count(w);
    return static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size()));
}

struct Entry {
    std::string seat;
    std::string question;
    std::set<std::string> keywords;
};

}  // namespace

json ClarificationCluster::as_dict() const { return json{{"question", question}, {"asked_by", asked_by}}; }

std::set<std::string> clarification_keywords(std::string_view question) {
    std::set<std::string> words;
    std::string word;
    std::size_t letters = 0;
    auto finish = [&] {
        if (letters >= 3 && !stop_words().count(word)) words.insert(word);
        word.clear();
        letters = 0;
    };
    for (std::size_t i = 0; i < question.size();) {
        auto [lower, length] = letter_at(question, i);
        if (length == 0) {
            finish();
            ++i;
            continue;
        }
        word += lower;
        ++letters;
        i += length;
    }
    finish();
    return words;
}

std::vector<ClarificationCluster> cluster_clarification_questions(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& questions_by_model, int threshold,
    double overlap_cutoff) {
    std::vector<Entry> entries;
    for (const auto& [seat, questions] : questions_by_model) {
        for (const auto& raw : questions) {
            std::string question(text::trim(raw));
            if (question.empty()) continue;
            auto keywords = clarification_keywords(question);
            if (keywords.empty()) continue;
            entries.push_back({seat, std::move(question), std::move(keywords)});
        }
    }

    std::vector<std::vector<const Entry*>> clusters;
    for (const auto& entry : entries) {
        auto home = std::find_if(clusters.begin(), clusters.end(), [&](const auto& cluster) {
            return overlap(cluster.front()->keywords, entry.keywords) >= overlap_cutoff;
        });
        if (home == clusters.end()) {
            clusters.push_back({&entry});
        } else {
            home->push_back(&entry);
        }
    }

    std::vector<ClarificationCluster> result;
    for (const auto& cluster : clusters) {
        std::set<std::string> seats;
        const Entry* longest = cluster.front();
        for (const Entry* e : cluster) {
            seats.insert(e->seat);
            if (text::utf8_length(e->question) > text::utf8_length(longest->question)) longest = e;
        }
        if (static_cast<int>(seats.size()) < threshold) continue;
        result.push_back({longest->question, std::vector<std::string>(seats.begin(), seats.end())});
    }
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        if (a.asked_by.size() != b.asked_by.size()) return a.asked_by.size() > b.asked_by.size();
        return a.question < b.question;
    });
    return result;
}

}  // namespace qv

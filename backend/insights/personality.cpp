// Personality profiles: per-member statistics from the store, the three computed traits, the judge's
// two traits, the summary line and the next-session hint.
#include "backend/insights/personality.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>

#include "backend/constants.hpp"
#include "backend/net/cancellation.hpp"
#include "backend/net/pool.hpp"
#include "backend/panel/json_extract.hpp"
#include "backend/panel/vendor_api.hpp"
#include "backend/privacy/outbound_gate.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/log.hpp"
#include "backend/util/regex.hpp"
#include "backend/util/text.hpp"
#include "backend/util/time.hpp"

namespace qv {

namespace {

// One thread for reading a stream's messages back. Never destroyed: a read still running at exit
// must not find its pool gone.
asio::thread_pool& stats_worker() {
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

const LogChannel& log() {
    static const LogChannel channel("insights.personality");
    return channel;
}

constexpr double NEUTRAL = 50.0;
constexpr std::string_view UNSCORED = "unscored";
constexpr std::string_view JUDGE_UNAVAILABLE = "LLM judge unavailable; using neutral score";
constexpr std::size_t PHASE1_EXCERPT_CHARS = 600;
constexpr std::size_t TURN_EXCERPT_CHARS = 400;
constexpr std::size_t QUOTE_CHARS = 200;
constexpr double JUDGE_TEMPERATURE = 0.2;

double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

std::string cut(std::string_view text, std::size_t chars) { return std::string(text::utf8_prefix(text, chars)); }

PersonalityTrait unscored(std::string evidence) { return {NEUTRAL, std::string(UNSCORED), std::move(evidence)}; }

// ---- Words

const Regex& word_pattern() {
    static const Regex pattern("\\w+");
    return pattern;
}

// ---- Statistics

struct MemberStats {
    std::string name;
    std::string role;
    std::string provider;
    std::string model;
    std::string phase1_text;
    struct Turn {
        int round = 0;
        std::string text;
    };
    std::vector<Turn> turns;  // Phase 3 messages in round order
    std::string phase5_text;
    std::size_t median_words = 0;
    std::size_t confirmed = 0;
    std::size_t sourced = 0;
};

std::string text_of(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(std::string(key));
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member's entry of a per_member map: a text, or an object's text, else its content.
std::string per_member_text(const json& result, const std::string& name) {
    for (const json* holder : {&result, result.is_object() && result.contains("output") ? &result["output"] : nullptr}) {
        if (holder == nullptr || !holder->is_object()) continue;
        const auto map = holder->find("per_member");
        if (map == holder->end() || !map->is_object()) continue;
        const auto entry = map->find(name);
        if (entry == map->end()) continue;
        if (entry->is_string()) return entry->get<std::string>();
        if (entry->is_object()) {
            std::string text = text_of(*entry, "text");
            return text.empty() ? text_of(*entry, "content") : text;
        }
    }
    return {};
}

void count_claims(const std::vector<Claim>& claims, MemberStats& stats) {
    for (const Claim& claim : claims) {
        if (claim.speculation) continue;
        ++stats.confirmed;
        if (has_concrete_source(claim.evidence)) ++stats.sourced;
    }
}

std::vector<MemberStats> gather_stats(const Persistence& store, const std::string& session_id,
                                      const std::string& stream_id, const json& panel) {
    std::vector<Message> phase3;
    for (int round : store.list_rounds(session_id, stream_id))
        for (Message& m : store.list_round_messages(session_id, stream_id, round)) phase3.push_back(std::move(m));
    std::optional<json> result;
    try {
        result = store.load_result(session_id, stream_id);
    } catch (const std::exception& e) {
        log().warning("Result of {}/{} unreadable for the personality profile: {}", session_id, stream_id, e.what());
    }

    std::vector<MemberStats> out;
    for (const json& seat : panel) {
        MemberStats stats;
        stats.name = text_of(seat, "name");
        if (stats.name.empty()) continue;
        stats.role = text_of(seat, "role_display_name");
        if (stats.role.empty()) stats.role = text_of(seat, "role");
        stats.provider = text_of(seat, "provider");
        stats.model = text_of(seat, "model");

        std::optional<Message> position;
        try {
            position = store.load_phase1_position(session_id, stats.name);
        } catch (const std::exception& e) {
            log().warning("Phase 1 position of {} unreadable: {}", stats.name, e.what());
        }
        if (position) {
            stats.phase1_text = position->content_full;
            count_claims(position->claims, stats);
        }
        std::vector<std::size_t> words;
        for (const Message& m : phase3) {
            if (m.model_name != stats.name) continue;
            stats.turns.push_back({m.round.value_or(0), m.content_full});
            count_claims(m.claims, stats);
            if (!text::trim(m.content_full).empty()) words.push_back(count_word_runs(m.content_full));
        }
        if (!position && stats.turns.empty()) continue;
        std::sort(words.begin(), words.end());
        stats.median_words = words.empty() ? 0 : words[words.size() / 2];
        stats.phase5_text = result ? per_member_text(*result, stats.name) : std::string();
        if (stats.phase5_text.empty() && !stats.turns.empty()) stats.phase5_text = stats.turns.back().text;
        out.push_back(std::move(stats));
    }
    return out;
}

// ---- Open-mindedness

awaitable<std::vector<PersonalityTrait>> open_mindedness(const std::vector<MemberStats>& members,
                                                         const PersonalityOptions& options) {
    std::vector<PersonalityTrait> out(members.size(), unscored("missing Phase 1 or Phase 5 text"));
    std::vector<std::size_t> paired;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].phase1_text.empty() || members[i].phase5_text.empty()) continue;
        paired.push_back(i);
        texts.push_back(members[i].phase1_text);
        texts.push_back(members[i].phase5_text);
    }
    if (paired.empty()) co_return out;
    std::vector<Embedding> vectors;
    EmbedTexts embed = options.embed;
    if (!embed)
        embed = [client = EmbeddingsClient(options.embeddings)](std::vector<std::string> t) {
            return client.embed(std::move(t));
        };
    // Made outside the try block: GCC 12 destroys the argument temporaries of a call awaited inside one
    // twice.
    auto embedding = embed(std::move(texts));
    try {
        vectors = co_await std::move(embedding);
        if (vectors.size() != paired.size() * 2) throw EmbeddingsError("wrong number of vectors");
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log().warning("Embedding for open_mindedness failed: {}", e.what());
        for (std::size_t i : paired) out[i] = unscored("embedder unavailable");
        co_return out;
    }
    for (std::size_t k = 0; k < paired.size(); ++k)
        out[paired[k]] = open_mindedness_trait(vectors[2 * k], vectors[2 * k + 1]);
    co_return out;
}

// ---- The judge

constexpr std::string_view JUDGE_SYSTEM_PROMPT =
    R"TEXT(You are a calm, precise meta-analyst of a structured debate between AI panel members. For every member you score two independent traits on a 0 to 100 scale:
- strictness: 100 = relentlessly insists on citations, definitions and rigour; 0 = accepted any claim without challenge.
- conciliatoriness: 100 = repeatedly yielded ground when convinced by others; 0 = held its stance without budging.
A member can be both strict and conciliatory; score each trait on its own.
For each score give one short verbatim quote of at most 25 words from that member as evidence. If the excerpts hold no fitting quote, write "insufficient evidence" instead; never invent a quote.

Return STRICT JSON only — no preamble, no closing remarks. Schema:
{
  "<member name>": {
    "strictness": {"score": <0-100>, "evidence": "<quote or 'insufficient evidence'>"},
    "conciliatoriness": {"score": <0-100>, "evidence": "<quote or 'insufficient evidence'>"}
  }
})TEXT";

std::string excerpt(std::string_view text, std::size_t chars) {
    return std::string(text::trim(text::utf8_prefix(text, chars)));
}

std::string judge_user_prompt(const std::vector<MemberStats>& members) {
    std::vector<std::string> parts{"Panel members and excerpts:", ""};
    for (const MemberStats& m : members) {
        parts.push_back("");
        parts.push_back(fmt::format("=== {} ({}) ===", m.name, m.role.empty() ? "role unknown" : m.role));
        if (!m.phase1_text.empty())
            parts.push_back("Phase 1 position (excerpt):\n" + excerpt(m.phase1_text, PHASE1_EXCERPT_CHARS));
        std::vector<const MemberStats::Turn*> with_content;
        for (const auto& turn : m.turns)
            if (!turn.text.empty()) with_content.push_back(&turn);
        const std::size_t first = with_content.size() > 2 ? with_content.size() - 2 : 0;
        for (std::size_t i = first; i < with_content.size(); ++i)
            parts.push_back(fmt::format("Phase 3 turn (round {}, excerpt):\n{}", with_content[i]->round,
                                        excerpt(with_content[i]->text, TURN_EXCERPT_CHARS)));
        if (!m.phase5_text.empty())
            parts.push_back("Phase 5 / final stance (excerpt):\n" + excerpt(m.phase5_text, TURN_EXCERPT_CHARS));
    }
    parts.push_back("");
    parts.push_back("");
    parts.push_back("Produce the JSON object now. Member names must match exactly.");
    return text::join(parts, "\n");
}

struct Judged {
    PersonalityTrait strictness;
    PersonalityTrait conciliatoriness;
};

PersonalityTrait judged_trait(const json& entry, std::string_view key, std::string_view high, std::string_view low) {
    const json* value = nullptr;
    if (entry.is_object()) {
        const auto it = entry.find(std::string(key));
        if (it != entry.end()) value = &*it;
    }
    PersonalityTrait trait;
    if (value == nullptr || !value->is_object()) {
        trait.score = NEUTRAL;
        trait.evidence = "no judgement returned";
    } else {
        const auto score = value->find("score");
        const double raw = score != value->end() && score->is_number() ? score->get<double>() : NEUTRAL;
        trait.score = std::isfinite(raw) ? std::clamp(raw, 0.0, 100.0) : NEUTRAL;
        const auto evidence = value->find("evidence");
        std::string quote = evidence != value->end() && evidence->is_string()
                                ? std::string(text::trim(evidence->get<std::string>()))
                                : std::string();
        trait.evidence = quote.empty() ? std::string("no quote") : cut(quote, QUOTE_CHARS);
    }
    trait.score = one_decimal(trait.score);
    trait.label = std::string(trait.score >= 60.0 ? high : low);
    return trait;
}

std::vector<Judged> neutral_judgement(std::size_t count) {
    return std::vector<Judged>(count, Judged{unscored(std::string(JUDGE_UNAVAILABLE)),
                                             unscored(std::string(JUDGE_UNAVAILABLE))});
}

QV_DEFINE_ERROR(JudgeReplyUnreadable, Error);

awaitable<std::vector<Judged>> judge(const Persistence& store, const std::string& session_id,
                                     const std::vector<MemberStats>& members, const std::string& model) {
    std::optional<std::string> key;
    auto key_read = get_key_async("anthropic");
    try {
        key = co_await std::move(key_read);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log().warning("Anthropic key unreadable for the personality judge: {}", e.what());
    }
    if (!key || key->empty()) {
        log().info("No Anthropic key — personality judge skipped, neutral scores used");
        co_return neutral_judgement(members.size());
    }
    ChatRequest request;
    request.provider = Provider::anthropic;
    request.model = model;
    request.max_tokens = MaxTokens::MODERATOR;
    request.temperature = JUDGE_TEMPERATURE;
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(Timeouts::PANEL_CHAT_SECONDS * 1000));
    request.user = judge_user_prompt(members);
    std::string reply;
    try {
        request.system = privacy::inject_mandatsmodus_clause(store, session_id, JUDGE_SYSTEM_PROMPT);
    } catch (const std::exception& e) {
        log().warning("Personality analysis cannot read the session's privacy mode: {}", e.what());
        co_return neutral_judgement(members.size());
    }
    request.before_send = [store, session_id](const json& payload) {
        privacy::scan_outbound_or_raise(store, payload, session_id, "personality_analyzer");
    };
    auto call = call_vendor(std::move(request));
    try {
        const ChatAnswer answer = co_await std::move(call);
        reply = std::string(text::trim(answer.text()));
    } catch (const privacy::MandatsmodusLeakError& e) {
        log().warning("Personality outbound gate refused payload: {}", e.what());
        co_return neutral_judgement(members.size());
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log().warning("Personality LLM call failed: {}", e.what());
        co_return neutral_judgement(members.size());
    }
    json parsed;
    try {
        parsed = parse_judge_json(reply, [](const JudgeJsonFailure&) { throw JudgeReplyUnreadable("not JSON"); });
    } catch (const std::exception&) {
        // The reply may quote the debate, and the log feeds the support bundle: its length only.
        log().warning("Personality LLM returned non-JSON ({} chars)", text::utf8_length(reply));
        co_return neutral_judgement(members.size());
    }
    if (!parsed.is_object()) {
        log().warning("Personality LLM returned JSON that is not an object");
        co_return neutral_judgement(members.size());
    }
    std::vector<Judged> out;
    for (const MemberStats& m : members) {
        const auto entry = parsed.find(m.name);
        const json member = entry != parsed.end() ? *entry : json();
        out.push_back({judged_trait(member, "strictness", "strict", "lax"),
                       judged_trait(member, "conciliatoriness", "conciliatory", "rigid")});
    }
    co_return out;
}

json trait_json(const PersonalityTrait& trait) {
    return json{{"score", one_decimal(trait.score)},
                {"label", trait.label},
                {"evidence", trait.evidence ? json(*trait.evidence) : json(nullptr)}};
}

}  // namespace

std::size_t count_word_runs(std::string_view text) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (const auto word = word_pattern().find(text, start)) {
        ++count;
        start = static_cast<std::size_t>(word->data() + word->size() - text.data());
    }
    return count;
}

bool has_concrete_source(const std::vector<std::string>& evidence) {
    for (const std::string& raw : evidence) {
        const std::string entry = text::lower(text::trim(raw));
        if (entry.empty()) continue;
        if (entry.find("://") != std::string::npos) return true;
        // An entry the seat itself marks unverified only counts with an address.
        if (entry.starts_with("[unverified")) continue;
        if (text::contains_any(entry, {"doi.org", "arxiv:", "pubmed"})) return true;
        if (entry.find(':') != std::string::npos && text::utf8_length(entry) > 8) return true;
    }
    return false;
}

PersonalityTrait clarity_trait(std::size_t median_words, std::size_t largest_median) {
    PersonalityTrait trait;
    if (median_words == 0) {
        trait.score = NEUTRAL;
    } else {
        const double largest = largest_median > 0 ? static_cast<double>(largest_median) : 1.0;
        trait.score = one_decimal(std::clamp(100.0 - 60.0 * (static_cast<double>(median_words) / largest), 20.0, 100.0));
    }
    trait.label = trait.score >= 65.0 ? "concise" : "verbose";
    trait.evidence = fmt::format("median {} words / message", median_words);
    return trait;
}

PersonalityTrait sourcing_trait(std::size_t sourced, std::size_t confirmed) {
    PersonalityTrait trait;
    if (confirmed == 0) {
        trait.score = NEUTRAL;
        trait.evidence = "no confirmed claims to score";
    } else {
        trait.score = one_decimal(std::clamp(100.0 * static_cast<double>(sourced) / static_cast<double>(confirmed),
                                             0.0, 100.0));
        trait.evidence = fmt::format("{}/{} confirmed claims carry a concrete source", sourced, confirmed);
    }
    trait.label = trait.score >= 60.0 ? "well-sourced" : "thin-sourced";
    return trait;
}

PersonalityTrait open_mindedness_trait(const Embedding& phase1, const Embedding& phase5) {
    double dot = 0.0, norm1 = 0.0, norm5 = 0.0;
    for (std::size_t i = 0; i < std::min(phase1.size(), phase5.size()); ++i) {
        dot += phase1[i] * phase5[i];
        norm1 += phase1[i] * phase1[i];
        norm5 += phase5[i] * phase5[i];
    }
    norm1 = std::sqrt(norm1);
    norm5 = std::sqrt(norm5);
    if (norm1 == 0.0) norm1 = 1.0;
    if (norm5 == 0.0) norm5 = 1.0;
    const double similarity = std::clamp(dot / (norm1 * norm5), -1.0, 1.0);
    const double drift = 1.0 - similarity;
    PersonalityTrait trait;
    trait.score = one_decimal(std::clamp(100.0 * drift, 0.0, 100.0));
    trait.label = trait.score >= 55.0 ? "open-minded" : "anchored";
    trait.evidence = fmt::format("cosine drift Phase1 → Phase5 = {:.2f}", drift);
    return trait;
}

std::string personality_summary(const PersonalityTraits& t) {
    std::vector<std::string> parts;
    if (t.strictness.score >= 65) parts.push_back("strict");
    else if (t.strictness.score <= 35) parts.push_back("lax");
    if (t.conciliatoriness.score >= 65) parts.push_back("conciliatory");
    else if (t.conciliatoriness.score <= 35) parts.push_back("rigid");
    if (t.clarity.score >= 65) parts.push_back("concise");
    if (t.sourcing.score >= 65) parts.push_back("citation-heavy");
    if (t.open_mindedness.score >= 65) parts.push_back("open-minded");
    else if (t.open_mindedness.score <= 35) parts.push_back("anchored");
    return parts.empty() ? std::string("balanced") : text::join(parts, ", ");
}

std::optional<std::string> next_session_hint(std::string_view name, const PersonalityTraits& t) {
    enum Axis { strictness, conciliatoriness, clarity, sourcing, open_mindedness };
    const std::array<double, 5> scores{t.strictness.score, t.conciliatoriness.score, t.clarity.score,
                                       t.sourcing.score, t.open_mindedness.score};
    std::size_t farthest = 0;
    for (std::size_t i = 1; i < scores.size(); ++i)
        if (std::abs(scores[i] - NEUTRAL) > std::abs(scores[farthest] - NEUTRAL)) farthest = i;
    const double score = scores[farthest];
    if (std::abs(score - NEUTRAL) < 25.0) return std::nullopt;
    const bool below = score < NEUTRAL;
    switch (static_cast<Axis>(farthest)) {
        case open_mindedness:
            return below ? fmt::format("{} anchored hard — next time pair them with a Devil's Advocate role.", name)
                         : fmt::format("{} drifted a lot — next time give them a stricter role to anchor the debate.",
                                       name);
        case sourcing:
            if (below)
                return fmt::format("{} cited little — next time enable Autonomous research (Tavily) for this slot.",
                                   name);
            return std::nullopt;
        case strictness:
            if (!below)
                return fmt::format("{} was very strict — useful as a rigour anchor; consider keeping this role.", name);
            return std::nullopt;
        case conciliatoriness:
            if (below)
                return fmt::format("{} held the line — pair them with another conciliatory voice or rephrase the role "
                                   "prompt to encourage updates.",
                                   name);
            return std::nullopt;
        case clarity:
            if (below)
                return fmt::format("{} was verbose — consider a concision-leaning role prompt or fast mode for this "
                                   "slot.",
                                   name);
            return std::nullopt;
    }
    return std::nullopt;
}

awaitable<json> analyse_personalities(Persistence store, std::string session_id, std::string stream_id,
                                      PersonalityOptions options) {
    const json session = store.load_session(session_id);
    const auto panel = session.find("panel_snapshot");
    if (panel == session.end() || !panel->is_array() || panel->empty())
        throw PersonalityAnalysisError(std::string(NO_PANEL_SNAPSHOT));
    // Reads every message of the stream: on a worker, so that a long debate does not hold the loop.
    auto gather = [store, session_id, stream_id, panel = *panel] { return gather_stats(store, session_id, stream_id, panel); };
    const std::vector<MemberStats> members = co_await run_on_pool_cancellable(stats_worker(), std::move(gather));
    if (members.empty()) throw PersonalityAnalysisError(std::string(NO_MEMBER_DATA));

    std::size_t largest_median = 0;
    for (const auto& m : members) largest_median = std::max(largest_median, m.median_words);
    const std::vector<PersonalityTrait> drift = co_await open_mindedness(members, options);
    const std::vector<Judged> judged = co_await judge(store, session_id, members, options.judge_model);

    json out_members = json::array();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const MemberStats& m = members[i];
        const PersonalityTraits traits{judged[i].strictness, judged[i].conciliatoriness,
                                       clarity_trait(m.median_words, largest_median),
                                       sourcing_trait(m.sourced, m.confirmed), drift[i]};
        const std::optional<std::string> hint = next_session_hint(m.name, traits);
        out_members.push_back(json{{"name", m.name},
                                   {"role", m.role},
                                   {"provider", m.provider},
                                   {"model", m.model},
                                   {"strictness", trait_json(traits.strictness)},
                                   {"conciliatoriness", trait_json(traits.conciliatoriness)},
                                   {"clarity", trait_json(traits.clarity)},
                                   {"sourcing", trait_json(traits.sourcing)},
                                   {"open_mindedness", trait_json(traits.open_mindedness)},
                                   {"summary", personality_summary(traits)},
                                   {"next_session_hint", hint ? json(*hint) : json(nullptr)}});
    }
    co_return json{{"session_id", session_id},
                   {"stream_id", stream_id},
                   {"generated_at", now_timestamp()},
                   {"model_used", options.judge_model},
                   {"members", std::move(out_members)}};
}

}  // namespace qv

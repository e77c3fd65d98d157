// The split into older and kept rounds, the summariser's digest call and the extractive fallback.
#include "backend/context/compressor.hpp"

#include <stdexcept>

#include "backend/constants.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv::context {

const std::string_view DIGEST_SYSTEM_PROMPT =
    "You are a dialogue compression engine for a multi-model debate system. You receive the raw history "
    "of the early rounds of a debate between several AI models. Produce a concise digest that captures "
    "(1) each participating model's position and how it shifted, (2) notable disagreements and whether "
    "they were resolved, (3) claims that became settled versus claims that remain disputed. Keep the "
    "digest under 800 words. Be specific enough that later rounds can refer to the compressed history "
    "without the full text. Do NOT invent content — if something is unclear, say 'unclear from "
    "compressed history'.";

namespace {

constexpr std::size_t EXTRACT_CHARS = 200;
constexpr std::string_view ELLIPSIS = "…";

const LogChannel& log() {
    static const LogChannel channel("context");
    return channel;
}

bool is_earlier_digest(const Message& m) { return !m.round && m.model_name == DIGEST_MODEL_NAME; }

using text::trim;
using text::utf8_prefix;

// The text before the first blank line, with its line breaks turned into blanks.
std::string first_paragraph(std::string_view text) {
    std::string para(text.substr(0, text.find("\n\n")));
    for (char& c : para)
        if (c == '\n') c = ' ';
    return para;
}

// An earlier digest's text without its own extractive header, so a folded digest keeps one header.
std::string_view digest_body(const Message& digest) {
    std::string_view text = digest.content_full;
    if (text.substr(0, EXTRACTIVE_HEADER.size()) == EXTRACTIVE_HEADER) text.remove_prefix(EXTRACTIVE_HEADER.size());
    return trim(text);
}

std::string extractive_digest(const std::vector<const Message*>& older, const std::vector<const Message*>& earlier) {
    std::string out(EXTRACTIVE_HEADER);
    for (const Message* d : earlier) {
        if (const auto body = digest_body(*d); !body.empty()) (out += '\n') += body;
    }
    for (const Message* m : older) {
        out += "\nRound " + std::to_string(*m->round) + " " + m->model_name + ": ";
        out += utf8_prefix(first_paragraph(m->content_full), EXTRACT_CHARS);
        out += ELLIPSIS;
    }
    return out;
}

std::string render_block_header(const std::optional<std::set<int>>& coverage) {
    if (!coverage || coverage->empty()) return "[Earlier digest]";
    return "[Earlier digest — rounds " + std::to_string(*coverage->begin()) + "–" +
           std::to_string(*coverage->rbegin()) + "]";
}

}  // namespace

json CompressedHistory::as_dict() const {
    std::set<int> kept;
    for (const auto& m : kept_rounds)
        if (m.round && *m.round != 0) kept.insert(*m.round);
    json range = nullptr;
    if (digest_round_range) range = json::array({digest_round_range->first, digest_round_range->second});
    return json{{"digest", digest},
                {"digest_round_range", range},
                {"kept_round_count", kept.size()},
                {"compressed_round_count", compressed_round_count}};
}

DialogueCompressor::DialogueCompressor(SummariserConfig summariser, DigestCall digest_call, KeyLookup key_lookup)
    : summariser_(std::move(summariser)), digest_call_(std::move(digest_call)), key_lookup_(std::move(key_lookup)) {
    if (!digest_call_ || !key_lookup_) throw std::invalid_argument("DialogueCompressor needs a digest call and a key lookup");
}

std::optional<DialogueCompressor::Coverage> DialogueCompressor::coverage_of(const Message& digest) const {
    std::lock_guard lock(mutex_);
    const auto it = coverage_.find(digest.content_full);
    if (it == coverage_.end()) return std::nullopt;
    return it->second;
}

void DialogueCompressor::remember(const std::string& digest, Coverage coverage) {
    std::lock_guard lock(mutex_);
    coverage_[digest] = std::move(coverage);
}

awaitable<std::string> DialogueCompressor::model_digest(const std::vector<const Message*>& older,
                                                        const std::vector<Earlier>& earlier) {
    if (summariser_.provider != Provider::anthropic)
        throw CompressionError("Compression only supports Anthropic Haiku, got " +
                               std::string(to_string(summariser_.provider)));
    const std::optional<std::string> key = key_lookup_("anthropic");
    if (!key || key->empty()) throw CompressionError("No Anthropic key available for compression");

    std::string history;
    const auto add_block = [&](const std::string& block) {
        if (!history.empty()) history += "\n\n";
        history += block;
    };
    for (const auto& e : earlier) add_block(render_block_header(e.coverage) + " " + e.digest->content_full);
    for (const Message* m : older)
        add_block("[Round " + std::to_string(*m->round) + " — " + m->model_name + "] " + m->content_full);

    DigestRequest request;
    request.api_key = *key;
    request.model = summariser_.model;
    request.system = std::string(DIGEST_SYSTEM_PROMPT);
    request.user = "DIALOGUE HISTORY TO COMPRESS:\n\n" + history + "\n\nProduce the digest now.";
    request.max_tokens = MaxTokens::COMPRESSION_DIGEST;
    request.temperature = Temperatures::COMPRESSION;

    std::vector<std::string> blocks;
    try {
        blocks = co_await digest_call_(std::move(request));
    } catch (const CompressionError&) {
        throw;
    } catch (const Error& e) {
        throw CompressionError(std::string("Haiku digest API call failed: ") + e.what());
    }
    std::string joined;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i) joined += '\n';
        joined += blocks[i];
    }
    std::string digest(trim(joined));
    if (digest.empty()) throw CompressionError("Haiku returned empty digest");
    co_return digest;
}

awaitable<CompressedHistory> DialogueCompressor::compress(std::vector<Message> round_messages, int current_round,
                                                          int keep_last_n) {
    const int threshold = current_round - keep_last_n;
    CompressedHistory result;
    std::vector<const Message*> older;
    std::vector<Earlier> earlier;
    for (const Message& m : round_messages) {
        if (!m.round) {
            if (is_earlier_digest(m)) earlier.push_back({&m, coverage_of(m)});
            continue;
        }
        if (*m.round < threshold) {
            older.push_back(&m);
        } else {
            result.kept_rounds.push_back(m);
        }
    }
    if (older.empty()) co_return result;

    std::string failure;
    try {
        result.digest = co_await model_digest(older, earlier);
    } catch (const CompressionError& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        log().warning("Haiku digest failed, falling back to extractive digest: {}", failure);
        std::vector<const Message*> earlier_digests;
        for (const auto& e : earlier) earlier_digests.push_back(e.digest);
        result.digest = extractive_digest(older, earlier_digests);
    }

    Coverage covered;
    for (const Message* m : older) covered.insert(*m->round);
    for (const auto& e : earlier)
        if (e.coverage) covered.insert(e.coverage->begin(), e.coverage->end());
    result.digest_round_range = RoundRange{*covered.begin(), *covered.rbegin()};
    result.compressed_round_count = static_cast<int>(covered.size());
    remember(result.digest, std::move(covered));
    co_return result;
}

}  // namespace qv::context

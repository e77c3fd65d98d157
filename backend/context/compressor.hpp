// Compression of old Phase 3 rounds into one digest: written by the small summariser model, or, when
// that fails, extracted from the first paragraph of each message. The last rounds stay in full.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/identity/message.hpp"
#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv::context {

// The model produced no digest (wrong provider, no key, failed call, empty answer).
QV_DEFINE_ERROR(CompressionError, Error);

// Rounds that compression never touches.
inline constexpr int KEEP_LAST_N_ROUNDS = 2;

// The pseudo-seat name of a digest message that stands in for compressed rounds (round none).
inline constexpr std::string_view DIGEST_MODEL_NAME = "compressed_digest";

// The first line of a digest made without the model.
inline constexpr std::string_view EXTRACTIVE_HEADER = "[Extractive digest — Haiku summariser unavailable]";

// The system prompt of the digest call.
extern const std::string_view DIGEST_SYSTEM_PROMPT;

// First and last round number that went into a digest.
using RoundRange = std::pair<int, int>;

struct CompressedHistory {
    std::string digest;                            // empty when nothing was compressed
    std::optional<RoundRange> digest_round_range;  // none when nothing was compressed
    std::vector<Message> kept_rounds;              // in input order
    int compressed_round_count = 0;                // distinct rounds the digest covers

    // {"digest", "digest_round_range" ([first, last] or null), "kept_round_count" (distinct non-zero
    // rounds among the kept messages), "compressed_round_count"}.
    json as_dict() const;
};

// One Anthropic Messages request for a digest. `temperature` is to be left out of the request for
// models that reject one.
struct DigestRequest {
    std::string api_key;
    std::string model;
    std::string system;  // sent as a plain string
    std::string user;    // the one user message
    int max_tokens = 0;
    double temperature = 0.0;
};

// Sends the request and returns the text of each text block of the answer, in order. A failed
// vendor call throws an error derived from qv::Error; anything else thrown (cancellation included)
// escapes compression.
using DigestCall = std::function<awaitable<std::vector<std::string>>(DigestRequest request)>;

// The stored key of a secret slot ("anthropic"), or none (the secret store's get_key by default).
using KeyLookup = std::function<std::optional<std::string>(std::string_view slot)>;

class DialogueCompressor {
public:
    // `summariser` names the digest model; only provider anthropic can write digests. Throws
    // std::invalid_argument when `digest_call` or `key_lookup` is empty.
    DialogueCompressor(SummariserConfig summariser, DigestCall digest_call, KeyLookup key_lookup = get_key);

    // Digests the messages of rounds below `current_round - keep_last_n` and keeps the rest in full.
    // Messages without a round are not returned; an earlier digest among them (model name
    // DIGEST_MODEL_NAME) is folded into the new digest, whose range and count then include the
    // rounds the earlier one covered (known for digests this compressor produced; another digest
    // adds its text only). With nothing to digest: empty digest, no range, count 0, no model call.
    // Model trouble yields the extractive digest (logged as a warning); other errors escape.
    awaitable<CompressedHistory> compress(std::vector<Message> round_messages, int current_round,
                                          int keep_last_n = KEEP_LAST_N_ROUNDS);

private:
    // The round numbers a digest covers.
    using Coverage = std::set<int>;

    struct Earlier {
        const Message* digest;
        std::optional<Coverage> coverage;  // none for a digest this compressor did not produce
    };

    awaitable<std::string> model_digest(const std::vector<const Message*>& older, const std::vector<Earlier>& earlier);
    std::optional<Coverage> coverage_of(const Message& digest) const;
    void remember(const std::string& digest, Coverage coverage);

    SummariserConfig summariser_;
    DigestCall digest_call_;
    KeyLookup key_lookup_;
    // What each digest this compressor produced covers, by digest text: a digest message carries no
    // round numbers, and a later compression must know where the earlier digest began.
    mutable std::mutex mutex_;
    std::map<std::string, Coverage, std::less<>> coverage_;
};

}  // namespace qv::context

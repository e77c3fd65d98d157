// The Voyage AI backend: batches sent one after another over the embeddings endpoint, each batch
// with the provider retry ladder; a rejected key ends the call at once.
#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "backend/constants.hpp"
#include "backend/consensus/embeddings.hpp"
#include "backend/consensus/retry.hpp"
#include "backend/net/http_client.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/json.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

const LogChannel& log_channel() {
    static const LogChannel channel("embeddings.voyage");
    return channel;
}

// 0 means "no override": the built-in bound applies.
std::atomic<std::int64_t> attempt_timeout_override_ms{0};

// One attempt's failure as the ladder sees it.
struct AttemptFailure {
    bool timed_out = false;
    std::string message;
};

bool looks_like_rejected_key(const std::string& message) {
    const std::string l = text::lower(message);
    return l.find("401") != std::string::npos || l.find("403") != std::string::npos ||
           l.find("unauthorized") != std::string::npos;
}

// The service's own explanation of an error answer: its `detail` (or `message`) text, else the body.
std::string error_detail(const std::string& body) {
    try {
        const json parsed = parse_json(body);
        for (const char* key : {"detail", "message", "error"}) {
            if (parsed.is_object() && parsed.contains(key) && parsed[key].is_string()) {
                return parsed[key].get<std::string>();
            }
        }
    } catch (const std::exception&) {
    }
    return body.substr(0, 500);
}

// The vectors of a success answer, ordered by their `index` where the service gives one.
// A missing `data` list reads as no vectors. Throws VoyageEmbeddingsError for a body that is not
// JSON or holds a malformed vector (transient: the caller retries).
std::vector<Embedding> read_vectors(const std::string& body) {
    json parsed;
    try {
        parsed = parse_json(body);
    } catch (const std::exception& e) {
        throw VoyageEmbeddingsError(fmt::format("Voyage answer is not JSON: {}", e.what()));
    }
    std::vector<std::pair<std::size_t, Embedding>> indexed;
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array()) return {};
    const json& data = parsed["data"];
    for (std::size_t i = 0; i < data.size(); ++i) {
        const json& item = data[i];
        if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array()) {
            throw VoyageEmbeddingsError(fmt::format("Voyage answer item {} holds no embedding", i));
        }
        Embedding v;
        v.reserve(item["embedding"].size());
        for (const json& x : item["embedding"]) {
            if (!x.is_number()) throw VoyageEmbeddingsError(fmt::format("Voyage answer item {} holds a non-number", i));
            v.push_back(x.get<double>());
        }
        const std::size_t index = item.contains("index") && item["index"].is_number_unsigned()
                                      ? item["index"].get<std::size_t>()
                                      : i;
        indexed.emplace_back(index, std::move(v));
    }
    std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Embedding> out;
    out.reserve(indexed.size());
    for (auto& [index, v] : indexed) out.push_back(std::move(v));
    return out;
}

// One embeddings request for one batch. Throws HttpTimeout on time-out, VoyageEmbeddingsError for
// an error answer (its text carries the status) or an unreadable body, other HttpError kinds for
// transport failures.
awaitable<std::vector<Embedding>> request_batch(const std::string& url, const std::string& key,
                                                const std::string& model, std::vector<std::string> batch) {
    json body = json::object();
    body["input"] = std::move(batch);
    body["model"] = model;
    body["input_type"] = "document";

    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    call.body = dump_compact(body);
    call.total_timeout = voyage_attempt_timeout();
    call.connect_timeout = std::min(call.connect_timeout, call.total_timeout);
    HttpReply reply = co_await http_fetch(std::move(call));
    if (reply.status < 200 || reply.status >= 300) {
        throw VoyageEmbeddingsError(fmt::format("Voyage API error {}: {}", reply.status, error_detail(reply.body)));
    }
    co_return read_vectors(reply.body);
}

// One batch through the retry ladder. Throws VoyageEmbeddingsAuthError at once for a rejected key,
// VoyageEmbeddingsError after the last failed attempt.
awaitable<std::vector<Embedding>> embed_batch(const std::string& url, const std::string& key,
                                              const std::string& model, const std::vector<std::string>& batch) {
    const double bound_seconds = static_cast<double>(voyage_attempt_timeout().count()) / 1000.0;
    AttemptFailure failure;
    for (int attempt = 1; attempt <= PROVIDER_ATTEMPTS; ++attempt) {
        try {
            co_return co_await request_batch(url, key, model, batch);
        } catch (const HttpTimeout&) {
            failure = {true, fmt::format("timed out after {:.0f}s", bound_seconds)};
        } catch (const boost::system::system_error& e) {
            // Cancellation of the calling task ends the call; it is not a failed attempt.
            if (e.code() == asio::error::operation_aborted) throw;
            failure = {false, e.what()};
        } catch (const std::exception& e) {
            failure = {false, e.what()};
        }
        if (failure.timed_out) {
            log_channel().warning("Voyage embed attempt {}/{} timed out after {:.0f}s", attempt, PROVIDER_ATTEMPTS,
                                  bound_seconds);
        } else if (looks_like_rejected_key(failure.message)) {
            throw VoyageEmbeddingsAuthError("Voyage rejected the key: " + failure.message);
        } else {
            log_channel().warning("Voyage embed attempt {}/{} failed: {}", attempt, PROVIDER_ATTEMPTS, failure.message);
        }
        if (attempt < PROVIDER_ATTEMPTS) co_await wait_before_retry(attempt - 1);
    }
    throw VoyageEmbeddingsError(
        fmt::format("Voyage embed call failed after {} retries: {}", Retries::PROVIDER_COUNT, failure.message));
}

}  // namespace

std::chrono::milliseconds voyage_attempt_timeout() {
    const std::int64_t ms = attempt_timeout_override_ms.load();
    if (ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(CallTimeouts::EMBEDDINGS_SECONDS));
}

void set_voyage_attempt_timeout(std::optional<std::chrono::milliseconds> timeout) {
    attempt_timeout_override_ms.store(timeout ? std::max<std::int64_t>(timeout->count(), 1) : 0);
}

awaitable<std::vector<Embedding>> voyage_embed(EmbeddingsConfig config, std::vector<std::string> texts) {
    if (texts.empty()) co_return std::vector<Embedding>{};
    const std::optional<std::string> key = co_await get_key_async("voyage");
    if (!key) throw VoyageEmbeddingsAuthError("No Voyage API key available — run onboarding or set VOYAGE_API_KEY");

    std::string url;
    try {
        url = service_base_url(Service::voyage) + "/v1/embeddings";
    } catch (const std::exception& e) {
        throw VoyageEmbeddingsError(fmt::format("Voyage client could not be created: {}", e.what()));
    }

    std::vector<Embedding> vectors;
    vectors.reserve(texts.size());
    for (std::size_t start = 0; start < texts.size(); start += Embeddings::MAX_BATCH) {
        const std::size_t end = std::min(texts.size(), start + Embeddings::MAX_BATCH);
        const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                             texts.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<Embedding> got = co_await embed_batch(url, *key, config.model, batch);
        if (got.size() != batch.size()) {
            throw VoyageEmbeddingsError(fmt::format("Voyage returned {} vectors for {} inputs", got.size(), batch.size()));
        }
        for (auto& v : got) vectors.push_back(std::move(v));
    }
    if (vectors.size() != texts.size()) {
        throw VoyageEmbeddingsError(
            fmt::format("Voyage batch mismatch: expected {}, got {}", texts.size(), vectors.size()));
    }
    co_return vectors;
}

}  // namespace qv

// libcurl easy transfers with Range resumption, size caps and progress lines in the log.
#include "backend/encoder/model_hub.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "backend/encoder/errors.hpp"
#include "backend/encoder/mapped_file.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

const LogChannel& log_channel() {
    static const LogChannel channel("encoder");
    return channel;
}

// Set once the process is shutting down; every transfer and retry wait checks it.
struct CancelFlag {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> set{false};
};

CancelFlag& cancel_flag() {
    static CancelFlag flag;
    return flag;
}

bool downloads_cancelled() { return cancel_flag().set.load(); }

// Sleeps `wait`, or less when downloads are cancelled meanwhile.
void wait_unless_cancelled(std::chrono::milliseconds wait) {
    auto& flag = cancel_flag();
    std::unique_lock lock(flag.mutex);
    flag.changed.wait_for(lock, wait, [&] { return flag.set.load(); });
}

// What one transfer attempt observed.
struct Transfer {
    std::FILE* out = nullptr;
    std::filesystem::path part;
    std::uint64_t resume_from = 0;   // bytes already in the part file when the attempt began
    std::uint64_t written = 0;       // bytes written by this attempt
    std::uint64_t cap = 0;           // pinned size, 0 = none
    std::optional<std::uint64_t> range_start;  // Content-Range start of the final response
    bool started = false;
    std::string refusal;             // why the write callback stopped the body
    CURL* curl = nullptr;
    std::string name;
    int last_decile = -1;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) t->range_start.reset();  // a new response (after a redirect)
    constexpr std::string_view CR = "content-range:";
    if (line.size() > CR.size()) {
        if (text::iequals(line.substr(0, CR.size()), CR)) {
            unsigned long long start = 0;
            std::string rest(line.substr(CR.size()));
            if (std::sscanf(rest.c_str(), " bytes %llu-", &start) == 1) t->range_start = start;
        }
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    if (!t->started) {
        t->started = true;
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            if (!t->range_start || *t->range_start != t->resume_from) {
                t->refusal = "the hub resumed at the wrong offset";
                return 0;
            }
        } else {
            t->resume_from = 0;  // a whole body: start the part again
        }
        t->out = std::fopen(t->part.c_str(), t->resume_from > 0 ? "ab" : "wb");
        if (t->out == nullptr) {
            t->refusal = fmt::format("cannot write {}", t->part.string());
            return 0;
        }
    }
    if (t->cap > 0 && t->resume_from + t->written + bytes > t->cap) {
        t->refusal = "the file is larger than its pinned size";
        return 0;
    }
    if (std::fwrite(data, 1, bytes, t->out) != bytes) {
        t->refusal = fmt::format("cannot write {}", t->part.string());
        return 0;
    }
    t->written += bytes;
    return bytes;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    // libcurl calls this at least about once a second, also while the hub sends nothing, so a
    // stalled transfer ends soon after downloads are cancelled. Non-zero aborts the transfer.
    if (downloads_cancelled()) return 1;
    auto* t = static_cast<Transfer*>(user);
    if (total <= 0) return 0;
    const double whole = static_cast<double>(t->resume_from) + static_cast<double>(total);
    const double done = static_cast<double>(t->resume_from) + static_cast<double>(now);
    const int decile = static_cast<int>(10.0 * done / whole);
    if (decile != t->last_decile) {
        t->last_decile = decile;
        log_channel().info("Downloading {}: {}% of {:.1f} MB", t->name, decile * 10, whole / 1e6);
    }
    return 0;
}

std::string file_url(const std::string& base, const ModelPin& pin, const PinnedFile& file) {
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return fmt::format("{}/{}/resolve/{}/{}", b, pin.model, pin.revision, file.name);
}

enum class Outcome { complete, retry };

struct AttemptResult {
    Outcome outcome;
    std::string error;
};

// One transfer into the part file. Throws for answers that no retry can change.
AttemptResult attempt(const std::string& url, const PinnedFile& file, const std::filesystem::path& part,
                      const DownloadOptions& o) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Transfer t;
    t.part = part;
    t.cap = file.size;
    t.name = file.name;
    std::error_code ec;
    if (std::filesystem::exists(part, ec)) t.resume_from = std::filesystem::file_size(part, ec);
    if (ec || (t.cap > 0 && t.resume_from > t.cap)) {
        std::filesystem::remove(part, ec);
        t.resume_from = 0;
    }
    if (t.cap > 0 && t.resume_from == t.cap) return {Outcome::complete, {}};

    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw ModelDownloadError("Cannot start a download (libcurl failed to initialise)");
    t.curl = curl;
    const std::string range = fmt::format("{}-", t.resume_from);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorvane/" QUORVANE_VERSION);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, o.low_speed_seconds);
    if (t.resume_from > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    const bool closed_ok = t.out == nullptr || std::fclose(t.out) == 0;

    if (!t.refusal.empty()) {
        std::filesystem::remove(part, ec);
        if (t.refusal.starts_with("cannot write")) throw ModelCacheError(fmt::format("Download of {} failed: {}", file.name, t.refusal));
        if (t.refusal.starts_with("the file is larger")) {
            throw ModelVerificationError(fmt::format("Download of {} was refused: {}; the partial file was deleted", file.name, t.refusal));
        }
        return {Outcome::retry, t.refusal};
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && downloads_cancelled()) {
        // The part stays: the next start resumes from it.
        throw ModelDownloadError(fmt::format("Download of {} was cancelled", file.name));
    }
    if (!closed_ok) throw ModelCacheError(fmt::format("Download of {} failed: cannot write {}", file.name, part.string()));
    if (rc == CURLE_OK) return {Outcome::complete, {}};
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        if (status == 416 && t.resume_from > 0) return {Outcome::complete, {}};  // the part is already whole
        if (status >= 400 && status < 500 && status != 408 && status != 429) {
            throw ModelDownloadError(fmt::format("The model hub answered HTTP {} for {}", status, url));
        }
        return {Outcome::retry, fmt::format("HTTP {}", status)};
    }
    return {Outcome::retry, curl_easy_strerror(rc)};
}

}  // namespace

bool model_downloads_cancelled() { return downloads_cancelled(); }

void cancel_model_downloads() {
    auto& flag = cancel_flag();
    {
        std::lock_guard lock(flag.mutex);
        flag.set = true;
    }
    flag.changed.notify_all();
}

void allow_model_downloads() {
    auto& flag = cancel_flag();
    std::lock_guard lock(flag.mutex);
    flag.set = false;
}

const PinnedFile* ModelPin::file(std::string_view name) const {
    for (const auto& f : files) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

const std::vector<ModelPin>& builtin_model_pins() {
    // The model repository's commit and the digests its file listing shows for these files.
    static const std::vector<ModelPin> pins = {
        {"BAAI/bge-m3",
         "5617a9f61b028005a4858fdac845db406aefb181",
         {
             {"config.json", "26159e7ad065073448460117eb24b7a4572f6f4e78eadff65dc0a11c052449fa", 687},
             {"sentencepiece.bpe.model", "cfc8146abe2a0488e9e2a0c56de7952f7c11ab059eca145a0a727afce0db2865", 5069051},
             {"pytorch_model.bin", "b5e0ce3470abf5ef3831aa1bd5553b486803e83251590ab7ff35a117cf6aad38", 2271145830},
         }},
    };
    return pins;
}

std::string file_sha256(const std::filesystem::path& path) {
    MappedFile file(path);
    return sha256_hex(file.view());
}

std::filesystem::path fetch_pinned_file(const ModelPin& pin, const PinnedFile& file, const std::filesystem::path& dir,
                                        const DownloadOptions& options) {
    const auto target = dir / file.name;
    auto part = target;
    part += ".part";
    std::error_code ec;
    if (std::filesystem::is_regular_file(target, ec)) {
        if (file_sha256(target) == file.sha256) return target;
        log_channel().warning("{} in the model cache does not match its pinned digest; fetching it again", file.name);
        std::filesystem::remove(target, ec);
    }

    const std::string url = file_url(options.base_url, pin, file);
    log_channel().info("Fetching {} of {} (revision {}) from the model hub{}", file.name, pin.model,
                       pin.revision.substr(0, 12), file.size > 0 ? fmt::format(", {:.1f} MB", file.size / 1e6) : "");
    bool fresh_retry_used = false;
    std::string last_error;
    int budget = options.attempts;
    for (int i = 0; i < budget; ++i) {
        if (i > 0 && options.retry_wait.count() > 0) wait_unless_cancelled(options.retry_wait);
        if (downloads_cancelled()) throw ModelDownloadError(fmt::format("Download of {} was cancelled", file.name));
        const bool resumed = std::filesystem::exists(part, ec) && std::filesystem::file_size(part, ec) > 0;
        auto result = attempt(url, file, part, options);
        if (result.outcome == Outcome::retry) {
            last_error = result.error;
            log_channel().warning("Download of {} interrupted ({}); attempt {}/{}", file.name, last_error, i + 1, budget);
            continue;
        }
        const auto size = std::filesystem::file_size(part, ec);
        const auto digest = ec ? std::string() : file_sha256(part);
        if (!ec && digest == file.sha256 && (file.size == 0 || size == file.size)) {
            std::filesystem::rename(part, target, ec);
            if (ec) throw ModelCacheError(fmt::format("Cannot store {}: {}", target.string(), ec.message()));
            log_channel().info("Fetched and verified {}", file.name);
            return target;
        }
        std::filesystem::remove(part, ec);
        if (resumed && !fresh_retry_used) {
            // The earlier part may be what was wrong: one more try from the first byte.
            fresh_retry_used = true;
            ++budget;
            log_channel().warning("{} failed verification after a resumed download; fetching it again whole", file.name);
            continue;
        }
        throw ModelVerificationError(fmt::format(
            "Downloaded file {} failed verification (SHA-256 {}, {} bytes; pinned {}, {} bytes); it was deleted",
            file.name, digest.empty() ? "unreadable" : digest, size, file.sha256, file.size));
    }
    throw ModelDownloadError(fmt::format("Download of {} from {} failed after {} attempts: {}", file.name, url,
                                         options.attempts, last_error));
}

}  // namespace qv

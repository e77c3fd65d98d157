// The update check and the release download.
#include "backend/shell/update_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "backend/net/cancellation.hpp"
#include "backend/net/http_client.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/log.hpp"
#include "backend/util/regex.hpp"
#include "backend/util/text.hpp"

// The server's environment, handed unchanged to the file-manager process spawned below.
extern char** environ;

namespace qv::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

LogChannel& log() {
    static LogChannel channel("backend.update_check");
    return channel;
}

// The cached manifest, shared by refresh_manifest, the status route and the staleness check; every
// access in this file takes the mutex.
struct Slot {
    std::mutex mutex;
    std::optional<UpdateManifest> manifest;
};

Slot& slot() {
    static Slot s;
    return s;
}

// Set while a download slot is claimed. claim_download_slot is the only code that sets it, and its
// deleter the only code that clears it.
std::atomic<bool> downloading{false};

// Seconds since the epoch, the unit of UpdateManifest::fetched_at.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An empty piece does not count as a number.
bool all_digits(std::string_view piece) {
    return !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
}

// Compares two digit runs by value without converting (a run may be longer than any integer type).
int compare_numbers(std::string_view a, std::string_view b) {
    // Leading zeros are dropped first, so "007" equals "7" and "000" becomes empty, like "0". A
    // longer run is then the larger number, and runs of equal length compare as text, e.g. "10" >
    // "9" by length.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Splits at every dot and trims each piece: "1. 2" gives "1" and "2", "1..2" gives an empty middle
// piece, and "" gives one empty piece.
std::vector<std::string_view> split_version(std::string_view version) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = version.find('.', start);
        pieces.push_back(text::trim(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) return pieces;
        start = dot + 1;
    }
}

// Only IP literals count, 127.x.x.x or ::1; a host name such as localhost, or a URL that does not
// parse, gives false.
bool is_loopback_literal(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return false;
    if (parsed->host_type() == boost::urls::host_type::ipv4) return parsed->host_address().starts_with("127.");
    if (parsed->host_type() == boost::urls::host_type::ipv6) return parsed->host_address() == "::1";
    return false;
}

// A missing or null field reads as empty text; any other non-string value throws, which fails the
// whole manifest.
std::string text_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw std::invalid_argument(fmt::format("{} is not a text", key));
    return it->get<std::string>();
}

// A fetch of the manifest at `url`: the answer's JSON. Throws what the client throws, HttpError for an
// error status or an over-long body, json::parse_error for a body that is not JSON.
awaitable<json> fetch_manifest(const std::string& url, std::string_view manifest_address, std::chrono::seconds timeout) {
    // Connect time and total time share `timeout`. Redirects are capped at 3 and the body at
    // MAX_MANIFEST_BYTES, and allowed_protocols decides whether plain http may be used.
    HttpCall call;
    call.url = url;
    call.connect_timeout = timeout;
    call.total_timeout = timeout;
    call.max_redirects = 3;
    call.max_body_bytes = MAX_MANIFEST_BYTES;
    call.protocols = allowed_protocols(manifest_address, url);
    HttpReply reply = co_await http_fetch(std::move(call));
    // The status is checked before truncation, so an over-long error page still reports its
    // status.
    if (reply.status >= 400) throw HttpError(fmt::format("HTTP {} from {}", reply.status, redact_url(url)));
    if (reply.truncated) throw HttpError(fmt::format("manifest larger than {} bytes", MAX_MANIFEST_BYTES));
    co_return json::parse(reply.body);
}

// Removes the partial file on every way out unless the download was kept.
struct PartFile {
    fs::path path;
    bool keep = false;
    // Also runs when a failure check returns early or an exception leaves run_download, so an
    // aborted download leaves no .part file behind.
    ~PartFile() {
        if (keep) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Failure messages show only the first 12 characters of a digest; a shorter string is kept whole.
std::string first12(std::string_view hex) { return std::string(hex.substr(0, 12)); }


// Hands events to the caller and remembers whether the caller's client went away, so that a failed
// send is never mistaken for a failed download.
struct EventSink {
    std::function<awaitable<void>(json)> emit;
    bool client_gone = false;

    // Any exception from `emit` is taken as the client having gone and is rethrown;
    // download_release then rethrows it instead of trying to report it.
    awaitable<void> send(json event) {
        // Made outside the try block: GCC 12 destroys the argument temporaries of a call awaited
        // inside one twice.
        auto sending = emit(std::move(event));
        try {
            co_await std::move(sending);
        } catch (...) {
            client_gone = true;
            throw;
        }
    }
    // Sends the error event through send, so a failure here also marks the client as gone.
    awaitable<void> fail(std::string message) {
        {
            json event_ = json{{"phase", "error"}, {"message", std::move(message)}};
            co_await send(std::move(event_));
        }
    }
};

// One archive transfer: the bytes go to the partial file and the digest as they arrive; the
// progress reporter wakes whenever another PROGRESS_STEP_BYTES have arrived. `take` runs on the HTTP
// client's thread while the loop waits for the fetch: what it writes the loop reads only once the
// fetch has returned, and progress reaches the loop by a post, which runs before the fetch's own
// resumption (both come from that thread, in order).
struct Transfer {
    // Both the post target and the timer use the loop's executor; cancelling `wake` is how
    // report_progress is woken.
    explicit Transfer(asio::any_io_executor executor) : loop(executor), wake(executor) {}

    std::ofstream out;
    Sha256Stream digest;
    // limit is the announced size, or MAX_ARCHIVE_BYTES when no size is announced; total is the
    // announced size, or 0.
    std::uint64_t limit = 0;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::uint64_t posted = 0;       // bytes received when progress was last handed to the loop
    std::uint64_t progress_at = 0;  // loop side: the bytes the next progress event reports
    bool over_limit = false;
    bool write_failed = false;
    // Written only on the loop: progress_due by the posted handler, finished by run_transfer.
    bool progress_due = false;
    bool finished = false;
    // An exception from the fetch other than cancellation, kept here for run_download to report.
    std::exception_ptr failure;
    HttpReply reply;
    asio::any_io_executor loop;
    asio::steady_timer wake;

    // A chunk that would pass the limit is refused whole, e.g. with limit 1000 and 900 bytes
    // received, a 200-byte chunk writes nothing.
    bool take(std::string_view chunk) {
        // Past the announced size the file cannot be the release: stop reading at once.
        if (received + chunk.size() > limit) {
            over_limit = true;
            return false;
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // A failed write stops the transfer; the digest and counters stay at the last chunk that
        // was written.
        if (!out) {
            write_failed = true;
            return false;
        }
        digest.update(chunk);
        received += chunk.size();
        // posted moves up to received, so a chunk that overshoots a step shifts where the next
        // step falls rather than firing twice.
        if (received - posted >= PROGRESS_STEP_BYTES) {
            posted = received;
            // `at` is captured by value because received keeps changing on the client's thread.
            asio::post(loop, [this, at = received] {
                progress_at = at;
                progress_due = true;
                wake.cancel();
            });
        }
        return true;
    }
};

// finished is set and the timer cancelled after success and after failure alike, so
// report_progress gets to end; only cancellation skips this.
awaitable<void> run_transfer(Transfer& t, HttpCall call) {
    auto fetch = http_fetch(std::move(call));  // outside the try block (GCC 12, see EventSink)
    try {
        t.reply = co_await std::move(fetch);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        t.failure = std::current_exception();
    }
    t.finished = true;
    t.wake.cancel();
}

// Sends any pending progress before checking finished, so a report posted just before the end is
// not lost. Between reports it sleeps on a timer set never to expire, which only cancel() wakes.
awaitable<void> report_progress(Transfer& t, EventSink& sink) {
    for (;;) {
        if (t.progress_due) {
            t.progress_due = false;
            {
                json event_ = json{{"phase", "downloading"}, {"total", t.total}, {"received", t.progress_at}};
                co_await sink.send(std::move(event_));
            }
            continue;
        }
        if (t.finished) co_return;
        boost::system::error_code ec;
        t.wake.expires_at(asio::steady_timer::time_point::max());
        // The cancellation error is caught into ec instead of being thrown.
        co_await t.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

// Compares dot-separated pieces from left to right: two numbers by value, a number above text, two
// texts by byte order. If all shared pieces match, more pieces is larger, e.g. "1.10" > "1.9",
// "1.0" < "1.0.1" and "1.0rc1" < "1.0". Any exception gives 0.
int compare_versions(std::string_view a, std::string_view b) noexcept {
    try {
        auto left = split_version(a);
        auto right = split_version(b);
        for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
            bool ln = all_digits(left[i]), rn = all_digits(right[i]);
            int c = 0;
            if (ln && rn) {
                c = compare_numbers(left[i], right[i]);
            } else if (ln != rn) {
                c = ln ? 1 : -1;  // a text piece (a pre-release such as "0rc1") is below a number
            } else {
                int t = left[i].compare(right[i]);
                c = t < 0 ? -1 : t > 0 ? 1 : 0;
            }
            if (c != 0) return c;
        }
        if (left.size() == right.size()) return 0;
        return left.size() < right.size() ? -1 : 1;
    } catch (...) {
        return 0;
    }
}

bool is_release_version(std::string_view version) {
    // Accepts 1 to 64 characters of letters, digits, dots and hyphens, starting with a letter or
    // digit, so no slash, space or other path character can reach a file name.
    static const Regex pattern(R"(\A[0-9A-Za-z][0-9A-Za-z.-]{0,63}\z)");
    return pattern.matches(version);
}

std::string manifest_url() { return service_base_url(Service::release_manifest); }

// Plain http is allowed only when both the manifest address and `url` are loopback IP literals;
// otherwise only https is allowed.
std::string allowed_protocols(std::string_view manifest_address, std::string_view url) {
    return is_loopback_literal(manifest_address) && is_loopback_literal(url) ? "http,https" : "https";
}

std::optional<UpdateManifest> get_cached_manifest() {
    std::lock_guard lock(slot().mutex);
    return slot().manifest;
}

// The cache is stale when nothing is cached or the snapshot is at least REFRESH_INTERVAL old.
bool is_cache_stale() {
    auto manifest = get_cached_manifest();
    return !manifest || now_seconds() - manifest->fetched_at >= REFRESH_INTERVAL.count();
}

void clear_cached_manifest() {
    std::lock_guard lock(slot().mutex);
    slot().manifest.reset();
}

// latest must pass is_release_version; the other texts may be empty. critical keeps its default
// when it is missing or null, and notes is set only when notes_de is non-empty.
UpdateManifest manifest_from_json(const json& manifest, std::int64_t fetched_at) {
    if (!manifest.is_object()) throw std::invalid_argument("manifest is not an object");
    UpdateManifest m;
    m.latest = text_field(manifest, "latest");
    if (!is_release_version(m.latest)) throw std::invalid_argument("latest is missing or not a version");
    m.download_url = text_field(manifest, "download_url");
    m.release_notes_url = text_field(manifest, "release_notes_url");
    m.released_at = text_field(manifest, "released_at");
    m.min_required = text_field(manifest, "min_required");
    if (auto it = manifest.find("critical"); it != manifest.end() && !it->is_null()) {
        if (!it->is_boolean()) throw std::invalid_argument("critical is not a boolean");
        m.critical = it->get<bool>();
    }
    if (std::string notes = text_field(manifest, "notes_de"); !notes.empty()) m.notes = notes;
    m.fetched_at = fetched_at;
    return m;
}

// Fetch, shape and field failures are logged and return false with the cached snapshot left as it
// was; cancellation is rethrown. The cache is replaced only after the whole manifest has been
// read.
awaitable<bool> refresh_manifest(std::string url) {
    json body;
    auto fetch = fetch_manifest(url, url, FETCH_TIMEOUT);  // outside the try block (GCC 12, see EventSink)
    try {
        body = co_await std::move(fetch);
    } catch (const json::parse_error& e) {
        log().warning("Update-check manifest parse failed: {}", e.what());
        co_return false;
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log().warning("Update-check fetch failed ({}): {}", redact_url(url), e.what());
        co_return false;
    }
    // A malformed `latest` would end up in a file name and in the page: keep the old snapshot instead.
    if (!body.is_object() || !body.contains("latest")) {
        log().warning("Update-check manifest has unexpected shape; keeping old cache");
        co_return false;
    }
    UpdateManifest manifest;
    try {
        manifest = manifest_from_json(body, now_seconds());
    } catch (const std::exception& e) {
        log().warning("Update-check manifest field types invalid: {}", e.what());
        co_return false;
    }
    log().info("Update-check refreshed: latest={}, critical={}", manifest.latest, manifest.critical);
    // The lock is held only for the assignment, after all fetching and parsing.
    std::lock_guard lock(slot().mutex);
    slot().manifest = std::move(manifest);
    co_return true;
}

// Waits, then refreshes, in an endless loop. A failed iteration is logged and the next one runs
// after another interval; cancellation is rethrown.
awaitable<void> background_refresh_loop(std::string url, std::chrono::seconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        auto refresh = refresh_manifest(url);  // outside the try block (GCC 12, see EventSink)
        try {
            co_await std::move(refresh);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            log().warning("Update-check loop iteration failed: {}", e.what());
        }
    }
}

// No manifest means no update, and equal versions also give false.
bool update_available(std::string_view current, const std::optional<UpdateManifest>& manifest) {
    return manifest && compare_versions(current, manifest->latest) < 0;
}

// An empty min_required sets no minimum.
bool is_below_minimum(std::string_view current, const std::optional<UpdateManifest>& manifest) {
    return manifest && !manifest->min_required.empty() && compare_versions(current, manifest->min_required) < 0;
}

// Without a cached manifest, latest repeats `current` and every other field is empty, false, null
// or 0, so no update is reported.
json update_status(std::string_view current) {
    auto m = get_cached_manifest();
    return json{{"current", current},
                {"latest", m ? m->latest : std::string(current)},
                {"update_available", update_available(current, m)},
                {"is_below_minimum", is_below_minimum(current, m)},
                {"download_url", m ? m->download_url : ""},
                {"release_notes_url", m ? m->release_notes_url : ""},
                {"released_at", m ? m->released_at : ""},
                {"critical", m ? m->critical : false},
                {"notes", m && m->notes ? json(*m->notes) : json(nullptr)},
                {"fetched_at", m ? m->fetched_at : 0}};
}

// compare_exchange_strong lets exactly one caller flip the flag; the others get nullptr. The flag
// clears when the last copy of the returned pointer is destroyed.
std::shared_ptr<void> claim_download_slot() {
    bool expected = false;
    if (!downloading.compare_exchange_strong(expected, true)) return nullptr;
    static int slot_token = 0;  // a claim must not be empty, or it would read as no claim
    return std::shared_ptr<void>(&slot_token, [](void*) { downloading.store(false); });
}

bool download_in_progress() { return downloading.load(); }

namespace {

// The download's steps; download_release reports what escapes them.
awaitable<void> run_download(const DownloadSetup& setup, EventSink& sink) {
    {
        {
            // Problems found in the manifest are sent as error events and end the download
            // normally; only unexpected exceptions reach download_release.
            json event_ = json{{"phase", "fetching_manifest"}};
            co_await sink.send(std::move(event_));
        }
        json manifest;
        std::string fetch_error;
        // The manifest is fetched again rather than taken from the cache, with its own timeout,
        // because it must supply sha256 and size_bytes, which manifest_from_json does not read.
        auto fetch = fetch_manifest(setup.manifest_address, setup.manifest_address, DOWNLOAD_MANIFEST_TIMEOUT);
        try {
            manifest = co_await std::move(fetch);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            fetch_error = e.what();
        }
        if (!fetch_error.empty()) {
            co_await sink.fail(fmt::format("Update-Manifest konnte nicht geladen werden: {}. Bitte Internet-Verbindung "
                                           "prüfen oder später erneut versuchen.",
                                           fetch_error));
            co_return;
        }
        auto url_it = manifest.is_object() ? manifest.find("download_url") : manifest.end();
        if (!manifest.is_object() || url_it == manifest.end() || !url_it->is_string() ||
            url_it->get<std::string>().empty()) {
            co_await sink.fail("Update-Manifest hat unerwartetes Format — kein download_url enthalten.");
            co_return;
        }
        const std::string url = url_it->get<std::string>();
        std::string version = "unknown";
        // A missing latest keeps "unknown", which matches the version pattern; a non-string one
        // becomes empty and fails it.
        if (auto it = manifest.find("latest"); it != manifest.end()) version = it->is_string() ? it->get<std::string>() : "";
        // The version becomes part of a file name in the user's Downloads folder.
        if (!is_release_version(version)) {
            co_await sink.fail("Update-Manifest nennt keine gültige Version — Download abgebrochen.");
            co_return;
        }
        // Without a checksum nothing proves that the file is the release.
        auto sha_it = manifest.find("sha256");
        if (sha_it == manifest.end() || !sha_it->is_string() || sha_it->get<std::string>().empty()) {
            co_await sink.fail("Update-Manifest enthält keine Prüfsumme (sha256) — Download abgebrochen.");
            co_return;
        }
        const std::string expected_sha = sha_it->get<std::string>();
        std::optional<std::uint64_t> size_bytes;
        // size_bytes is optional, but when present it must be an unsigned JSON integer; a null
        // counts as absent.
        if (auto it = manifest.find("size_bytes"); it != manifest.end() && !it->is_null()) {
            if (!it->is_number_unsigned()) {
                co_await sink.fail("Update-Manifest hat unerwartetes Format — size_bytes ist keine Zahl.");
                co_return;
            }
            size_bytes = it->get<std::uint64_t>();
        }
        const std::string protocols = allowed_protocols(setup.manifest_address, url);
        if (protocols == "https" && !text::lower(url).starts_with("https://")) {
            co_await sink.fail(
                fmt::format("Download fehlgeschlagen: nur https-Adressen werden geladen ({}).", redact_url(url)));
            co_return;
        }

        // An error here throws, and download_release reports it as unexpected.
        fs::create_directories(setup.downloads_dir);
        // The archive is written to <target>.part and is renamed to the target only after every
        // check passes.
        const fs::path target = setup.downloads_dir / fmt::format("quorvane-{}.zip", version);
        PartFile part{target.string() + ".part"};
        Transfer t(co_await asio::this_coro::executor);
        // With no size_bytes, total is 0 and limit is MAX_ARCHIVE_BYTES; with one, both equal it,
        // so a single extra byte already stops the transfer.
        t.total = size_bytes.value_or(0);
        t.limit = size_bytes.value_or(MAX_ARCHIVE_BYTES);
        {
            json event_ = json{{"phase", "downloading"},
                                {"total", t.total},
                                {"received", 0},
                                {"path", target.string()},
                                {"version", version}};
            co_await sink.send(std::move(event_));
        }

        t.out.open(part.path, std::ios::binary | std::ios::trunc);
        if (!t.out) throw std::runtime_error(fmt::format("cannot write {}", part.path.string()));
        HttpCall call;
        call.url = url;
        call.connect_timeout = 10s;
        call.total_timeout = std::chrono::milliseconds::zero();
        call.low_speed_time = 120s;
        call.max_redirects = 5;
        call.protocols = protocols;
        // The client's thread calls take for each chunk; `t` outlives those calls because the
        // awaited && below does not return before the fetch ends.
        call.on_chunk = [&t](std::string_view chunk) { return t.take(chunk); };
        {
            using namespace boost::asio::experimental::awaitable_operators;
            // Both coroutines run until each has finished; if one throws, the operator cancels the
            // other and rethrows, so a send failing in report_progress also cancels the fetch.
            co_await (run_transfer(t, std::move(call)) && report_progress(t, sink));
        }
        // Closed before the checks, so all written bytes are flushed before the rename or before
        // PartFile removes the file.
        t.out.close();

        // Checks run in this order: fetch error, write failure, HTTP error status, then an
        // over-size body; the first that applies is the one reported.
        if (t.failure) {
            std::string why;
            try {
                std::rethrow_exception(t.failure);
            } catch (const std::exception& e) {
                why = e.what();
            }
            co_await sink.fail(fmt::format("Download fehlgeschlagen: {}", why));
            co_return;
        }
        if (t.write_failed) {
            co_await sink.fail(
                fmt::format("Download fehlgeschlagen: {} konnte nicht geschrieben werden", part.path.string()));
            co_return;
        }
        if (t.reply.status >= 400) {
            co_await sink.fail(fmt::format("Download fehlgeschlagen: HTTP {} von {}", t.reply.status, redact_url(url)));
            co_return;
        }
        if (t.over_limit) {
            co_await sink.fail(
                fmt::format("Datei-Größe falsch: erwartet {}, erhalten mehr. Datei wurde verworfen.", t.limit));
            co_return;
        }
        {
            // A last progress event with total equal to received, so progress shows as complete
            // even when no size was announced.
            json event_ = json{{"phase", "downloading"}, {"total", t.received}, {"received", t.received}};
            co_await sink.send(std::move(event_));
        }
        {
            json event_ = json{{"phase", "verifying"}};
            co_await sink.send(std::move(event_));
        }
        const std::string actual_sha = t.digest.hex();
        // The hex digests are compared as exact text.
        if (actual_sha != expected_sha) {
            co_await sink.fail(fmt::format("Prüfsumme stimmt nicht: erwartet {}…, erhalten {}… — Datei wurde verworfen.",
                                           first12(expected_sha), first12(actual_sha)));
            co_return;
        }
        // A body shorter than the announced size is caught here; a longer one was already stopped
        // by take.
        if (size_bytes && t.received != *size_bytes) {
            co_await sink.fail(fmt::format("Datei-Größe falsch: erwartet {}, erhalten {}. Datei wurde verworfen.",
                                           *size_bytes, t.received));
            co_return;
        }
        // Once the rename succeeds, keep is set and the destructor removes nothing; if the rename
        // throws, the .part file is removed.
        fs::rename(part.path, target);
        part.keep = true;
        {
            json event_ = json{{"phase", "revealing"}, {"path", target.string()}};
            co_await sink.send(std::move(event_));
        }
        // The default reveal only logs its own failures and returns, so the done event still
        // follows.
        if (setup.reveal) co_await setup.reveal(target);
        {
            json event_ = json{{"phase", "done"},
                                {"path", target.string()},
                                {"version", version},
                                {"sha256", actual_sha},
                                {"size", t.received}};
            co_await sink.send(std::move(event_));
        }
    }
}

}  // namespace

// Wraps run_download so that an exception it did not turn into an event still reaches the client
// as one error event. When the client is gone or the task is cancelled, the exception is rethrown
// instead.
awaitable<void> download_release(const DownloadSetup& setup, std::function<awaitable<void>(json)> emit) {
    EventSink sink{std::move(emit)};
    std::string failure_text;
    auto steps = run_download(setup, sink);  // outside the try block (GCC 12, see EventSink)
    try {
        co_await std::move(steps);
    } catch (const std::exception& e) {
        if (sink.client_gone || is_cancellation(e)) throw;
        log().error("Unhandled error in /system/update/download stream: {}", e.what());
        // Reported after the handler: a coroutine cannot await inside one.
        failure_text = e.what();
    }
    if (!failure_text.empty()) co_await sink.fail(fmt::format("Unerwarteter Fehler: {}", failure_text));
}

// Spawns the platform's file manager with stdin, stdout and stderr on /dev/null, so it neither
// reads from nor writes into the server's terminal. On macOS the file itself is selected;
// elsewhere its folder is opened.
awaitable<void> reveal_in_file_manager(fs::path file) {
#ifdef __APPLE__
    std::vector<std::string> args = {"open", "-R", file.string()};
#else
    std::vector<std::string> args = {"xdg-open", file.parent_path().string()};
#endif
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    // If the file actions cannot be set up, nothing is spawned and nothing is logged.
    if (posix_spawn_file_actions_init(&actions) != 0) co_return;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH for the program; a non-zero result is an errno code, logged
    // through strerror.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        log().warning("{} failed: {}", args[0], std::strerror(rc));
        co_return;
    }
    // Waiting without blocking the loop: look every 100 ms, give up (and end it) after 5 seconds.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A non-zero or abnormal exit is only logged, with the raw wait status.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) log().warning("{} failed: exit status {}", args[0], status);
            co_return;
        }
        tick.expires_after(100ms);
        co_await tick.async_wait(asio::use_awaitable);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child was killed and reaped just above, so no zombie remains; the timeout is only
    // logged.
    log().warning("{} failed: no answer within 5 s", args[0]);
}

}  // namespace qv::shell

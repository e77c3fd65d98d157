// The curl multi handle behind http_fetch. Each io_context that fetches gets a client with a thread
// of its own, so that curl's work (request set-up, header and body handling, TLS, the socket calls)
// never takes the loop's time: the loop hands a request over and is resumed with the answer. On the
// client's thread, Asio owns and watches the sockets and curl is told what became ready and when its
// timer ran out; the client's state is touched only there, so nothing here takes a lock.
#include "backend/net/http_client.hpp"
#include "backend/net/pinned_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

// ---- headers --------------------------------------------------------------------------------------

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
    for (const auto& [key, value] : fields_)
        if (text::iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::string HttpHeaders::get(std::string_view name) const {
    auto value = find(name);
    return value ? std::string(*value) : std::string();
}

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : fields_)
        if (text::iequals(key, name)) out.emplace_back(value);
    return out;
}

// ---- URL redaction --------------------------------------------------------------------------------

std::string redact_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    const std::string text(url);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "<invalid URL>";
    for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
        curl_url_set(handle.get(), part, nullptr, 0);
    char* out = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return "<invalid URL>";
    std::string result(out);
    curl_free(out);
    return result;
}

namespace {

const LogChannel& net_log() {
    static const LogChannel channel("net");
    return channel;
}

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("libcurl could not be initialised");
    });
}

using FetchHandler = asio::any_completion_handler<void(std::exception_ptr, HttpReply)>;

// Removes every occurrence of `secret` from `text` (curl's own messages could quote a URL).
void scrub(std::string& text, std::string_view secret) {
    if (secret.size() < 4) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "<redacted>");
}

// The query string and fragment of `url`, as curl would send them.
std::vector<std::string> url_secrets(const std::string& url) {
    std::vector<std::string> out;
    if (auto q = url.find_first_of("?#"); q != std::string::npos) out.push_back(url.substr(q + 1));
    if (auto at = url.find('@'), scheme = url.find("://"); at != std::string::npos && scheme != std::string::npos &&
                                                            at > scheme)
        out.push_back(url.substr(scheme + 3, at - scheme - 3));
    return out;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"';
    });
}

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// One request in flight. Created on the loop; from the hand-over to the answer only the client's
// thread touches it, except `slot` and `loop_work`, which stay with the loop.
struct Transfer {
    CURL* easy = nullptr;
    std::optional<HttpPin> pin;  // set for pinned transfers
    HttpResponseHook on_response;
    curl_slist* header_list = nullptr;
    // Pinned transfers only: the parsed URL, the transfer's own DNS cache and its pins.
    CURLU* parsed_url = nullptr;
    CURLSH* dns_share = nullptr;
    curl_slist* resolve_list = nullptr;
    void* client = nullptr;  // the CurlClient, for the pinned open-socket hook
    int header_status = 0;   // status line of the answer whose header fields are arriving
    HttpCall call;
    HttpReply reply;
    std::size_t kept = 0;  // body bytes delivered so far (kept or streamed)
    char error_text[CURL_ERROR_SIZE] = {};
    std::exception_ptr callback_error;
    bool stopped = false;    // the cap or on_chunk ended reading on purpose
    bool cancelled = false;  // the awaiting coroutine went away
    FetchHandler handler;
    asio::any_io_executor executor;   // where the handler resumes
    asio::any_io_executor loop_work;  // keeps the caller's loop running while it waits
    asio::cancellation_slot slot;

    explicit Transfer(HttpCall c) : call(std::move(c)) {}
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (dns_share) curl_share_cleanup(dns_share);
        if (parsed_url) curl_url_cleanup(parsed_url);
        if (header_list) curl_slist_free_all(header_list);
        if (resolve_list) curl_slist_free_all(resolve_list);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::string describe() const { return call.method + " " + redact_url(call.url); }

    // The message of a failed transfer, with everything secret cut out.
    std::string failure_text(CURLcode code) const {
        std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        for (const auto& secret : url_secrets(call.url)) scrub(detail, secret);
        for (const auto& secret : url_secrets(reply.effective_url)) scrub(detail, secret);
        for (const auto& [name, value] : call.headers) scrub(detail, value);
        return describe() + " failed: " + detail;
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t.cancelled) return CURL_WRITEFUNC_ERROR;
    t.reply.bytes_received += length;
    std::string_view piece(data, length);
    const size_t room = t.call.max_body_bytes - t.kept;
    if (piece.size() > room) {
        piece = piece.substr(0, room);
        t.stopped = true;
    }
    if (!piece.empty()) {
        if (t.call.on_chunk) {
            try {
                if (!t.call.on_chunk(piece)) t.stopped = true;
            } catch (...) {
                t.callback_error = std::current_exception();
                return CURL_WRITEFUNC_ERROR;
            }
        } else {
            t.reply.body.append(piece);
        }
        t.kept += piece.size();
    }
    if (t.stopped) {
        t.reply.truncated = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// A header line's blanks: curl hands lines over with their CRLF, which only the end can carry.
std::string_view trim_header(std::string_view s) { return text::trim_right(text::trim_left(s, " \t"), " \t\r\n"); }

// curl hands over every header line of every answer, redirect hops and 1xx included: a status line
// starts a new answer, so only the final one's fields remain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line = trim_header(std::string_view(data, length));
    if (line.substr(0, 5) == "HTTP/") {
        t.reply.headers.clear();
        t.header_status = 0;
        if (auto space = line.find(' '); space != std::string_view::npos)
            t.header_status = static_cast<int>(text::parse_integer(line.substr(space + 1, 3)).value_or(0));
    } else if (line.empty()) {
        // The end of one answer's header fields. Interim answers and redirect hops curl follows itself
        // are not the final answer.
        const bool interim = t.header_status >= 100 && t.header_status < 200;
        const bool followed = t.call.max_redirects > 0 && t.header_status >= 300 && t.header_status < 400 &&
                              t.reply.headers.contains("Location");
        if (t.on_response && !interim && !followed && !t.cancelled) {
            try {
                if (!t.on_response(t.header_status, t.reply.headers)) {
                    t.stopped = true;
                    t.reply.truncated = true;
                    return 0;
                }
            } catch (...) {
                t.callback_error = std::current_exception();
                return 0;
            }
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        t.reply.headers.add(std::string(trim_header(line.substr(0, colon))),
                            std::string(trim_header(line.substr(colon + 1))));
    }
    return length;
}

// A socket curl wants watched. Ours (opened through the open-socket callback) are closed by Asio when
// curl closes them; foreign ones (the resolver's wake-up pipe) are only watched and handed back.
struct SocketWatch {
    asio::posix::stream_descriptor descriptor;
    bool owned;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool read_pending = false;
    bool write_pending = false;

    SocketWatch(asio::io_context& ioc, bool own) : descriptor(ioc), owned(own) {}
    ~SocketWatch() {
        if (!owned && descriptor.is_open()) descriptor.release();
    }
};

}  // namespace

// The one client of an io_context: an Asio service, so it is created on first use and torn down
// with the context.
class CurlClient final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit CurlClient(asio::io_context& loop)
        : service(loop), loop_(loop), timer_(ioc_), keep_running_(asio::make_work_guard(ioc_)) {
        ensure_curl_global();
        multi_ = curl_multi_init();
        if (!multi_) throw HttpError("libcurl could not create a multi handle");
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlClient::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlClient::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "qv-http");
            ioc_.run();
        });
    }

    ~CurlClient() override { shutdown(); }

    std::size_t active() const { return active_.load(); }

    // A transfer of `call`, to be set up on the client's thread.
    static std::shared_ptr<Transfer> make(HttpCall call, std::optional<HttpPin> pinned = std::nullopt,
                                          HttpResponseHook on_response = {}) {
        auto t = std::make_shared<Transfer>(std::move(call));
        t->pin = std::move(pinned);
        t->on_response = std::move(on_response);
        return t;
    }

    template <typename Token>
    auto async_fetch(std::shared_ptr<Transfer> transfer, Token&& token) {
        return asio::async_initiate<Token, void(std::exception_ptr, HttpReply)>(
            [this](auto handler, std::shared_ptr<Transfer> t) {
                t->executor = asio::get_associated_executor(handler, loop_.get_executor());
                start(std::move(t), FetchHandler(std::move(handler)));
            },
            token, std::move(transfer));
    }

private:
    void shutdown() override;

    // Loop side: keeps the handler and hands the transfer over.
    void start(std::shared_ptr<Transfer> t, FetchHandler handler);
    // Client side from here on.
    void launch(const std::shared_ptr<Transfer>& t);
    // Sets up the easy handle; throws HttpError for a request that cannot be sent.
    void prepare(Transfer* t);
    void cancel(const std::shared_ptr<Transfer>& t);
    void add(const std::shared_ptr<Transfer>& t);
    void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
    void complete(Transfer& t, std::exception_ptr error);

    void socket_action(curl_socket_t fd, int events);
    void collect_finished();
    void watch(curl_socket_t fd, int what);
    void arm(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd, int direction);
    curl_socket_t open_socket(curlsocktype purpose, const curl_sockaddr& address);
    void close_socket(curl_socket_t fd);
    void set_timer(long timeout_ms);

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        static_cast<CurlClient*>(self)->watch(fd, what);
        return 0;
    }
    static int on_timer(CURLM*, long timeout_ms, void* self) {
        static_cast<CurlClient*>(self)->set_timer(timeout_ms);
        return 0;
    }
    static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
        return static_cast<CurlClient*>(self)->open_socket(purpose, *address);
    }
    // The open-socket hook of a pinned transfer: the last check before a connection exists.
    static curl_socket_t on_open_pinned_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
    void pin(Transfer& t);
    static int on_close_socket(void* self, curl_socket_t fd) {
        static_cast<CurlClient*>(self)->close_socket(fd);
        return 0;
    }

    asio::io_context& loop_;
    asio::io_context ioc_{1};  // the client's own, run by thread_
    CURLM* multi_ = nullptr;
    asio::steady_timer timer_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    std::thread thread_;
    std::atomic<std::size_t> active_{0};  // transfers handed over and not yet answered
    std::vector<std::shared_ptr<Transfer>> orphans_;  // still waiting when the client stopped
    std::uint64_t timer_generation_ = 0;  // a newer curl timer request voids older waits
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

asio::execution_context::id CurlClient::id;

void CurlClient::prepare(Transfer* t) {
    if (t->call.url.empty()) throw HttpError("empty URL");
    if (t->call.json_body) {
        if (!t->call.body.empty()) throw HttpError("a request has either a body or a JSON body, not both");
        t->call.body = dump_compact(*t->call.json_body);
        t->call.json_body.reset();
    }
    for (char& c : t->call.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!valid_header_name(t->call.method)) throw HttpError("invalid HTTP method");
    const HttpCall& c = t->call;

    bool has_expect = false;
    for (const auto& [name, value] : c.headers) {
        if (!valid_header_name(name)) throw HttpError(t->describe() + ": invalid header name");
        if (!valid_header_value(value)) throw HttpError(t->describe() + ": header " + name + " has an invalid value");
        // curl sends "Name;" for an empty value; "Name:" alone would remove the field.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
        if (text::iequals(name, "Expect")) has_expect = true;
    }
    // No 100-continue round trip before large bodies: servers answer at once anyway.
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");

    t->easy = curl_easy_init();
    if (!t->easy) throw HttpError("libcurl could not create a transfer");
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (t->pin) {
        pin(*t);
    } else if (curl_easy_setopt(e, CURLOPT_URL, c.url.c_str()) != CURLE_OK) {
        throw HttpError(t->describe() + ": invalid URL");
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, c.protocols.c_str());
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, c.protocols.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Quorvane/" QUORVANE_VERSION);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

    const bool sends_body = !c.body.empty() || c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    if (c.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (c.method != "GET" || sends_body) {
        if (sends_body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, c.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
        }
        if (c.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }

    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.total_timeout.count()));
    if (c.low_speed_time) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(c.low_speed_time->count()));
    }
    if (c.max_redirects > 0) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(c.max_redirects));
    }

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    // Connections outlive transfers in curl's cache, so the socket callbacks point at the client.
    if (t->pin) {
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlClient::on_open_pinned_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
    } else {
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlClient::on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlClient::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
}

namespace {

std::optional<HttpEndpoint> endpoint_of(const curl_sockaddr& a) {
    if (a.family == AF_INET && a.addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, &a.addr, sizeof in);
        return HttpEndpoint{asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
    }
    if (a.family == AF_INET6 && a.addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in{};
        std::memcpy(&in, &a.addr, sizeof in);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in.sin6_addr.s6_addr, bytes.size());
        return HttpEndpoint{asio::ip::address_v6(bytes), ntohs(in.sin6_port)};
    }
    return std::nullopt;
}

// Writes `to` over curl's address. curl keeps the address in storage large enough for any family and
// connects to whatever the hook leaves there.
void rewrite_endpoint(curl_sockaddr& a, const HttpEndpoint& to) {
    if (to.address.is_v4()) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(to.port);
        in.sin_addr.s_addr = htonl(to.address.to_v4().to_uint());
        a.family = AF_INET;
        a.addrlen = sizeof in;
        std::memcpy(&a.addr, &in, sizeof in);
    } else {
        sockaddr_in6 in{};
        in.sin6_family = AF_INET6;
        in.sin6_port = htons(to.port);
        const auto bytes = to.address.to_v6().to_bytes();
        std::memcpy(in.sin6_addr.s6_addr, bytes.data(), bytes.size());
        a.family = AF_INET6;
        a.addrlen = sizeof in;
        std::memcpy(&a.addr, &in, sizeof in);
    }
}

std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* out = nullptr;
    if (curl_url_get(url, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string result(out);
    curl_free(out);
    return result;
}

}  // namespace

void CurlClient::pin(Transfer& t) {
    const HttpCall& c = t.call;
    if (c.max_redirects > 0) throw HttpError(t.describe() + ": a pinned transfer cannot follow redirects");
    if (t.pin->addresses.empty()) throw HttpError(t.describe() + ": nothing to pin the host to");
    CURL* e = t.easy;
    t.client = this;
    t.parsed_url = curl_url();
    if (!t.parsed_url || curl_url_set(t.parsed_url, CURLUPART_URL, c.url.c_str(), 0) != CURLUE_OK)
        throw HttpError(t.describe() + ": invalid URL");
    std::string host = url_part(t.parsed_url, CURLUPART_HOST);
    const std::string port = url_part(t.parsed_url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (host.empty() || port.empty()) throw HttpError(t.describe() + ": URL without host or port");
    if (curl_easy_setopt(e, CURLOPT_CURLU, t.parsed_url) != CURLE_OK) throw HttpError(t.describe() + ": invalid URL");

    // A literal address needs no pin (curl does not resolve it); the socket hook still checks it.
    boost::system::error_code not_literal;
    asio::ip::make_address(host.front() == '[' ? host.substr(1, host.size() - 2) : host, not_literal);
    if (not_literal) {
        std::string entry = host + ":" + port + ":";
        for (std::size_t i = 0; i < t.pin->addresses.size(); ++i) {
            const auto& a = t.pin->addresses[i];
            if (i) entry += ",";
            entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
        }
        t.resolve_list = curl_slist_append(nullptr, entry.c_str());
    }
    // Pins live in a DNS cache; a cache of the transfer's own keeps them from reaching later,
    // unrelated transfers through the multi handle's shared one.
    t.dns_share = curl_share_init();
    if (!t.dns_share) throw HttpError("libcurl could not create a DNS cache");
    curl_share_setopt(t.dns_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_easy_setopt(e, CURLOPT_SHARE, t.dns_share);
    if (t.resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
}

curl_socket_t CurlClient::on_open_pinned_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(transfer);
    auto* self = static_cast<CurlClient*>(t.client);
    const auto endpoint = endpoint_of(*address);
    const auto& pinned = t.pin->addresses;
    if (!endpoint || std::find(pinned.begin(), pinned.end(), endpoint->address) == pinned.end()) {
        net_log().warning("{}: refused to connect to an address that was not checked", t.describe());
        return CURL_SOCKET_BAD;
    }
    if (t.pin->dial) {
        const auto target = t.pin->dial(*endpoint);
        if (!target) return CURL_SOCKET_BAD;
        rewrite_endpoint(*address, *target);
    }
    return self->open_socket(purpose, *address);
}

void CurlClient::start(std::shared_ptr<Transfer> t, FetchHandler handler) {
    // Swap, not move-assign: Boost 1.81's move assignment of any_completion_handler recurses forever.
    t->handler.swap(handler);
    t->loop_work = asio::prefer(t->executor, asio::execution::outstanding_work.tracked);
    t->slot = asio::get_associated_cancellation_slot(t->handler);
    if (t->slot.is_connected()) {
        // Emitted on the loop; the transfer is stopped on the client's thread, which then answers.
        t->slot.assign([this, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto locked = weak.lock()) asio::post(ioc_, [this, locked] { cancel(locked); });
        });
    }
    ++active_;
    asio::post(ioc_, [this, t] { launch(t); });
}

void CurlClient::launch(const std::shared_ptr<Transfer>& t) {
    if (!t->handler) return;  // stopped before it began
    try {
        prepare(t.get());
    } catch (...) {
        complete(*t, std::current_exception());
        return;
    }
    transfers_.emplace(t->easy, t);
    add(t);
}

void CurlClient::add(const std::shared_ptr<Transfer>& t) {
    if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
        transfers_.erase(t->easy);
        complete(*t, std::make_exception_ptr(HttpError(t->describe() + " failed: " + curl_multi_strerror(rc))));
    }
}

void CurlClient::cancel(const std::shared_ptr<Transfer>& t) {
    if (t->cancelled || !t->handler) return;
    t->cancelled = true;
    // Removing the handle mid-transfer closes its connection: the server sees the client leave. A
    // cancellation arrives as a handler of its own, never from inside curl, so curl may be called.
    if (t->easy && transfers_.erase(t->easy) > 0) curl_multi_remove_handle(multi_, t->easy);
    net_log().debug("{} cancelled", t->describe());
    complete(*t, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
}

void CurlClient::complete(Transfer& t, std::exception_ptr error) {
    if (!t.handler) return;
    HttpReply reply = error ? HttpReply{} : std::move(t.reply);
    // Curl calls nothing of this transfer any more (its callbacks are done with the caller's state),
    // so the caller may go on. It resumes on its own loop, where its cancellation slot is cleared:
    // the slot belongs to that thread.
    auto resume = [handler = std::move(t.handler), slot = t.slot, work = std::move(t.loop_work),
                   error = std::move(error), reply = std::move(reply)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(error), std::move(reply));
    };
    t.handler = nullptr;
    --active_;
    asio::post(t.executor, std::move(resume));
}

void CurlClient::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    Transfer& x = *t;
    char* url = nullptr;
    if (curl_easy_getinfo(x.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) x.reply.effective_url = url;
    long status = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
    x.reply.status = static_cast<int>(status);

    std::exception_ptr error = x.callback_error;
    if (!error && !(code == CURLE_OK || (code == CURLE_WRITE_ERROR && x.stopped))) {
        const std::string text = x.failure_text(code);
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT: error = std::make_exception_ptr(HttpTimeout(text)); break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
                error = std::make_exception_ptr(HttpConnectError(text));
                break;
            case CURLE_TOO_MANY_REDIRECTS: error = std::make_exception_ptr(HttpRedirectLimit(text)); break;
            default: error = std::make_exception_ptr(HttpError(text)); break;
        }
    }
    if (!error && x.call.parse_json_answer && x.reply.status >= 200 && x.reply.status < 300 && !x.reply.truncated) {
        try {
            x.reply.json_body = parse_json(x.reply.body);
        } catch (const std::exception&) {
            // Not JSON: the caller judges the body itself.
        }
    }
    if (error)
        net_log().debug("{} failed (curl {})", x.describe(), static_cast<int>(code));
    else
        net_log().debug("{} -> {} ({} bytes{})", x.describe(), x.reply.status, x.reply.bytes_received,
                        x.reply.truncated ? ", truncated" : "");
    complete(x, error);
}

void CurlClient::socket_action(curl_socket_t fd, int events) {
    int running = 0;
    CURLMcode rc = curl_multi_socket_action(multi_, fd, events, &running);
    if (rc != CURLM_OK) net_log().warning("curl_multi_socket_action: {}", curl_multi_strerror(rc));
    collect_finished();
}

void CurlClient::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = transfers_.find(easy);
        if (it == transfers_.end()) continue;
        auto t = it->second;
        transfers_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        finish(t, code);
    }
}

curl_socket_t CurlClient::open_socket(curlsocktype purpose, const curl_sockaddr& address) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto w = std::make_shared<SocketWatch>(ioc_, true);
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    sockets_[fd] = std::move(w);
    return fd;
}

void CurlClient::close_socket(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it != sockets_.end() && it->second->owned) {
        sockets_.erase(it);  // the descriptor closes the socket and voids pending waits
    } else {
        if (it != sockets_.end()) sockets_.erase(it);
        ::close(fd);
    }
}

void CurlClient::watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it == sockets_.end()) return;
        it->second->wanted = 0;
        if (!it->second->owned) sockets_.erase(it);  // hands the descriptor back untouched
        return;
    }
    if (it == sockets_.end()) {
        auto w = std::make_shared<SocketWatch>(ioc_, false);
        boost::system::error_code ec;
        w->descriptor.assign(fd, ec);
        if (ec) {
            net_log().warning("cannot watch socket {}: {}", fd, ec.message());
            return;
        }
        it = sockets_.emplace(fd, std::move(w)).first;
    }
    auto w = it->second;
    w->wanted = what;
    if (what & CURL_POLL_IN) arm(w, fd, CURL_POLL_IN);
    if (what & CURL_POLL_OUT) arm(w, fd, CURL_POLL_OUT);
}

void CurlClient::arm(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd, int direction) {
    bool& pending = direction == CURL_POLL_IN ? w->read_pending : w->write_pending;
    if (pending) return;
    pending = true;
    const auto wait = direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                                : asio::posix::descriptor_base::wait_write;
    w->descriptor.async_wait(wait, [this, weak = std::weak_ptr<SocketWatch>(w), fd,
                                    direction](boost::system::error_code ec) {
        auto w = weak.lock();
        if (!w) return;
        (direction == CURL_POLL_IN ? w->read_pending : w->write_pending) = false;
        if (ec == asio::error::operation_aborted || !(w->wanted & direction)) return;
        if (ec) {
            // Let curl find the failure; waiting again on a broken descriptor would spin.
            socket_action(fd, CURL_CSELECT_ERR);
            return;
        }
        socket_action(fd, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        // Still wanted and still the same socket: wait for the next readiness.
        auto it = sockets_.find(fd);
        if (it != sockets_.end() && it->second == w && (w->wanted & direction)) arm(w, fd, direction);
    });
}

void CurlClient::set_timer(long timeout_ms) {
    const std::uint64_t generation = ++timer_generation_;
    if (timeout_ms < 0) {
        timer_.cancel();
        return;
    }
    auto fire = [this, generation] {
        if (generation == timer_generation_) socket_action(CURL_SOCKET_TIMEOUT, 0);
    };
    if (timeout_ms == 0) {
        asio::post(ioc_, fire);
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([fire](boost::system::error_code ec) {
        if (!ec) fire();
    });
}

void CurlClient::shutdown() {
    if (!thread_.joinable()) return;
    // The loop no longer runs. The client's thread lets go of every transfer and of curl, then stops;
    // the coroutines still waiting die with the loop without resuming.
    asio::post(ioc_, [this] {
        for (auto& [easy, t] : transfers_) {
            curl_multi_remove_handle(multi_, easy);
            orphans_.push_back(t);
        }
        transfers_.clear();
        curl_multi_cleanup(multi_);  // closes cached connections through close_socket
        multi_ = nullptr;
        timer_.cancel();
        sockets_.clear();
        ioc_.stop();
    });
    keep_running_.reset();
    thread_.join();
    for (auto& t : orphans_) {
        if (t->slot.is_connected()) t->slot.clear();
        t->handler = nullptr;
        t->loop_work = asio::any_io_executor();
    }
    orphans_.clear();
}

namespace {

CurlClient& client_of(const asio::any_io_executor& executor) {
    asio::io_context* ioc = nullptr;
    if (auto* plain = executor.target<asio::io_context::executor_type>())
        ioc = &plain->context();
    else if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        ioc = &strand->get_inner_executor().context();
    if (!ioc) throw HttpError("http_fetch must run on an io_context");
    return asio::use_service<CurlClient>(*ioc);
}

}  // namespace

awaitable<HttpReply> http_fetch(HttpCall call) {
    auto& client = client_of(co_await asio::this_coro::executor);
    auto transfer = CurlClient::make(std::move(call));
    co_return co_await client.async_fetch(std::move(transfer), asio::use_awaitable);
}

awaitable<HttpReply> http_fetch_pinned(HttpCall call, HttpPin pin, HttpResponseHook on_response) {
    auto& client = client_of(co_await asio::this_coro::executor);
    auto transfer = CurlClient::make(std::move(call), std::move(pin), std::move(on_response));
    co_return co_await client.async_fetch(std::move(transfer), asio::use_awaitable);
}

std::size_t http_active_transfers(asio::io_context& ioc) {
    return asio::has_service<CurlClient>(ioc) ? asio::use_service<CurlClient>(ioc).active() : 0;
}

}  // namespace qv

// Tests of the outbound HTTP client and the name resolver against the loopback fake server.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "backend/net/http_client.hpp"
#include "backend/net/pinned_fetch.hpp"
#include "backend/net/resolve.hpp"
#include "tests/fakes/fake_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;
using fakes::FakeRequest;
using fakes::FakeServer;

// Completion for spawned test coroutines: a failure escapes io_context::run and fails the test.
constexpr auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
};

// Runs one pinned fetch on a fresh loop and returns its reply (or throws what it threw).
HttpReply fetch_pinned(HttpCall call, HttpPin pin, HttpResponseHook hook = {}) {
    asio::io_context ioc{1};
    auto future = asio::co_spawn(ioc, http_fetch_pinned(std::move(call), std::move(pin), std::move(hook)), asio::use_future);
    ioc.run();
    return future.get();
}

// Runs one fetch on a fresh loop and returns its reply (or throws what it threw).
HttpReply fetch(HttpCall call) {
    asio::io_context ioc{1};
    auto future = asio::co_spawn(ioc, http_fetch(std::move(call)), asio::use_future);
    ioc.run();
    return future.get();
}

HttpCall get(const std::string& url) {
    HttpCall call;
    call.url = url;
    call.total_timeout = 20s;
    return call;
}

TEST(HttpFetch, RoundTripCarriesMethodHeadersAndBody) {
    FakeServer fake;
    fake.handle("*", "/echo", [](const FakeRequest& r) {
        FakeReply reply = FakeReply::text(201, r.method + "|" + r.query + "|" + r.body);
        reply.headers.emplace_back("X-Reply", "yes");
        return reply;
    });
    struct Case {
        std::string method;
        std::string body;
    };
    for (const Case& c : {Case{"GET", ""}, Case{"POST", R"({"a":1})"}, Case{"put", "x"}, Case{"DELETE", ""}}) {
        SCOPED_TRACE(c.method);
        HttpCall call = get(fake.base_url() + "/echo?q=1");
        call.method = c.method;
        call.body = c.body;
        call.headers = {{"X-Custom", "abc"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
        HttpReply reply = fetch(call);

        std::string upper = c.method;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(reply.status, 201);
        EXPECT_EQ(reply.body, upper + "|q=1|" + c.body);
        EXPECT_EQ(reply.headers.get("x-reply"), "yes");
        EXPECT_EQ(reply.headers.get("CONTENT-TYPE"), "text/plain");
        EXPECT_FALSE(reply.headers.contains("Location"));
        EXPECT_EQ(reply.effective_url, fake.base_url() + "/echo?q=1");
        EXPECT_FALSE(reply.truncated);

        FakeRequest seen = fake.requests().back();
        EXPECT_EQ(seen.method, upper);
        EXPECT_EQ(seen.target, "/echo?q=1");
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.headers.get("x-custom"), "abc");
        EXPECT_TRUE(seen.headers.contains("X-Empty"));
        EXPECT_FALSE(seen.headers.contains("Expect"));
    }
}

// A JSON body is written out, and a JSON answer parsed, on the client's thread; only a 2xx answer
// that is JSON is parsed, and the body stays in the reply either way.
TEST(HttpFetch, JsonBodiesAndAnswersAreHandledByTheClient) {
    FakeServer fake;
    fake.handle("POST", "/json", [](const FakeRequest& r) {
        const json sent = json::parse(r.body);
        return FakeReply::json(sent.value("status", 200), sent.value("answer", std::string("{}")));
    });
    struct Case {
        int status;
        std::string answer;
        std::optional<json> parsed;
    };
    const std::vector<Case> cases = {
        {200, R"({"ok": true, "n": [1, 2]})", json{{"ok", true}, {"n", {1, 2}}}},
        {201, "[]", json::array()},
        {200, "not json", std::nullopt},
        {429, R"({"error": "slow down"})", std::nullopt},  // an error answer is the caller's to read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        HttpCall call = get(fake.base_url() + "/json");
        call.method = "POST";
        call.json_body = json{{"status", c.status}, {"answer", c.answer}, {"text", "Grüße \"quoted\""}};
        call.parse_json_answer = true;
        const HttpReply reply = fetch(call);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_EQ(reply.json_body, c.parsed);
        EXPECT_EQ(fake.requests().back().body, dump_compact(*call.json_body));
    }
    HttpCall both = get(fake.base_url() + "/json");
    both.method = "POST";
    both.body = "{}";
    both.json_body = json::object();
    EXPECT_THROW(fetch(both), HttpError);
}

TEST(HttpFetch, ErrorStatusesAreRepliesNotExceptions) {
    FakeServer fake;
    fake.script("GET", "/", FakeReply::json(503, R"({"error":"busy"})"));
    HttpReply reply = fetch(get(fake.base_url() + "/"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"busy"})");
}

TEST(HttpFetch, ScriptedRepliesAreUsedInOrderAndTheLastOneSticks) {
    FakeServer fake;
    fake.script("GET", "/r", FakeReply::text(500, "a"));
    fake.script("GET", "/r", FakeReply::text(200, "b"));
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) statuses.push_back(fetch(get(fake.base_url() + "/r")).status);
    EXPECT_EQ(statuses, (std::vector<int>{500, 200, 200}));
    EXPECT_EQ(fetch(get(fake.base_url() + "/unrouted")).status, 404);
}

TEST(HttpFetch, RedirectsFollowOnlyAsFarAsAllowed) {
    FakeServer fake;
    fake.script("GET", "/start", FakeReply::redirect(302, "/middle"));
    fake.script("GET", "/middle", FakeReply::redirect(301, "/final?x=1"));
    fake.script("GET", "/final", FakeReply::text(200, "done"));
    const std::string base = fake.base_url();

    HttpCall call = get(base + "/start");
    HttpReply first = fetch(call);
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.headers.get("location"), "/middle");
    EXPECT_EQ(first.effective_url, base + "/start");

    call.max_redirects = 5;
    HttpReply followed = fetch(call);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "done");
    EXPECT_EQ(followed.effective_url, base + "/final?x=1");
    EXPECT_FALSE(followed.headers.contains("Location"));  // only the final answer's fields

    call.max_redirects = 1;
    EXPECT_THROW(fetch(call), HttpRedirectLimit);
}

TEST(HttpFetch, TotalTimeoutRaisesWhileTheLoopKeepsServingOthers) {
    FakeServer fake;
    fake.script("GET", "/hang", FakeReply::hang());
    fake.script("GET", "/fast", FakeReply::text(200, "ok"));

    asio::io_context ioc{1};
    std::vector<std::string> order;
    asio::co_spawn(ioc, [&]() -> awaitable<void> {
        HttpCall call = get(fake.base_url() + "/hang");
        call.total_timeout = 1500ms;
        try {
            co_await http_fetch(call);
            order.push_back("answered");
        } catch (const HttpTimeout&) {
            order.push_back("timeout");
        }
    }, rethrow);
    asio::co_spawn(ioc, [&]() -> awaitable<void> {
        asio::steady_timer timer(ioc, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        order.push_back("timer");
        HttpReply reply = co_await http_fetch(get(fake.base_url() + "/fast"));
        order.push_back("fast " + reply.body);
    }, rethrow);
    ioc.run();

    EXPECT_EQ(order, (std::vector<std::string>{"timer", "fast ok", "timeout"}));
    EXPECT_TRUE(fake.wait_for_disconnects(1));  // curl closed the hanging connection
    EXPECT_EQ(http_active_transfers(ioc), 0u);
}

TEST(HttpFetch, LowSpeedLimitEndsAStalledStream) {
    FakeServer fake;
    FakeReply stalled = FakeReply::stream({":", "data: 2\n\n"});
    stalled.chunk_delay = 60s;
    fake.script("GET", "/sse", stalled);
    HttpCall call = get(fake.base_url() + "/sse");
    call.total_timeout = 0ms;
    call.low_speed_time = 1s;
    std::string seen;
    call.on_chunk = [&](std::string_view piece) {
        seen += piece;
        return true;
    };
    EXPECT_THROW(fetch(call), HttpTimeout);
    EXPECT_EQ(seen, ":");
}

enum class CancelBy { racing_timer, task_signal };

TEST(HttpFetch, CancellationRemovesTheTransferAtOnce) {
    for (CancelBy mode : {CancelBy::racing_timer, CancelBy::task_signal}) {
        SCOPED_TRACE(static_cast<int>(mode));
        FakeServer fake;
        asio::io_context ioc{1};
        asio::steady_timer gate(ioc, asio::steady_timer::time_point::max());
        asio::cancellation_signal signal;
        std::size_t active_after_cancel = 99;
        // The fake tells the loop once the request has arrived, so cancelling never races the send.
        fake.handle("GET", "/hang", [&](const FakeRequest&) {
            asio::post(ioc, [&] {
                if (mode == CancelBy::racing_timer) {
                    gate.cancel();
                } else {
                    signal.emit(asio::cancellation_type::terminal);
                }
            });
            return FakeReply::hang();
        });
        HttpCall call = get(fake.base_url() + "/hang");
        call.total_timeout = 30s;  // a cancellation that did nothing would end here instead

        std::future<void> done;
        if (mode == CancelBy::racing_timer) {
            done = asio::co_spawn(ioc, [&]() -> awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                auto winner = co_await (http_fetch(call) || gate.async_wait(asio::as_tuple(asio::use_awaitable)));
                EXPECT_EQ(winner.index(), 1u);
                active_after_cancel = http_active_transfers(ioc);
            }, asio::use_future);
        } else {
            // Counted where the cancelled fetch resumes its caller: by then the client has let go.
            done = asio::co_spawn(ioc, [&]() -> awaitable<void> {
                try {
                    co_await http_fetch(call);
                } catch (...) {
                    active_after_cancel = http_active_transfers(ioc);
                    throw;
                }
            }, asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        }
        ioc.run();

        if (mode == CancelBy::task_signal) {
            try {
                done.get();
                ADD_FAILURE() << "the cancelled fetch returned a reply";
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
            }
        } else {
            done.get();
        }
        EXPECT_EQ(active_after_cancel, 0u);
        EXPECT_TRUE(fake.wait_for_disconnects(1));
    }
}

// The client works on a thread of its own: a cancelled caller resumes only once no callback of its
// transfer can run any more, so state the callbacks touch may die with the caller.
TEST(HttpFetch, NoChunkArrivesAfterACancelledCallerResumed) {
    FakeServer fake;
    std::vector<std::string> events(400, std::string(512, 'x'));
    FakeReply slow = FakeReply::stream(events);
    slow.chunk_delay = 1ms;
    fake.script("GET", "/slow", slow);

    asio::io_context ioc{1};
    asio::steady_timer gate(ioc, asio::steady_timer::time_point::max());
    std::atomic<bool> resumed{false};
    std::atomic<int> late_chunks{0};
    std::atomic<int> chunks{0};
    HttpCall call = get(fake.base_url() + "/slow");
    call.on_chunk = [&](std::string_view) {
        if (resumed) ++late_chunks;
        if (++chunks == 3) asio::post(ioc, [&] { gate.cancel(); });
        std::this_thread::sleep_for(200us);  // widens the window a racing resume would hit
        return true;
    };
    auto done = asio::co_spawn(ioc, [&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto winner = co_await (http_fetch(call) || gate.async_wait(asio::as_tuple(asio::use_awaitable)));
        resumed = true;
        EXPECT_EQ(winner.index(), 1u);
        EXPECT_EQ(http_active_transfers(ioc), 0u);
        asio::steady_timer linger(ioc, 100ms);
        co_await linger.async_wait(asio::use_awaitable);
    }, asio::use_future);
    ioc.run();
    done.get();
    EXPECT_GE(chunks.load(), 3);
    EXPECT_EQ(late_chunks.load(), 0);
}

TEST(HttpFetch, DestroyingTheLoopMidTransferClosesTheConnection) {
    FakeServer fake;
    {
        asio::io_context ioc{1};
        fake.handle("GET", "/hang", [&](const FakeRequest&) {
            asio::post(ioc, [&] { ioc.stop(); });
            return FakeReply::hang();
        });
        asio::co_spawn(ioc, http_fetch(get(fake.base_url() + "/hang")), asio::detached);
        ioc.run();
        EXPECT_EQ(http_active_transfers(ioc), 1u);
    }
    EXPECT_TRUE(fake.wait_for_disconnects(1));
}

TEST(HttpFetch, BodyCapAndEarlyStop) {
    FakeServer fake;
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    fake.script("GET", "/big", FakeReply::text(200, big));

    struct Case {
        const char* name;
        std::size_t cap;
        bool stream;
        std::size_t stop_after;  // streamed bytes after which on_chunk asks to stop (0: never)
        bool truncated;
        std::size_t kept;
    };
    const Case cases[] = {
        {"under cap", 200000, false, 0, false, big.size()},
        {"exactly at cap", big.size(), false, 0, false, big.size()},
        {"over cap", 1000, false, 0, true, 1000},
        {"streamed over cap", 1000, true, 0, true, 1000},
        {"caller stops", DEFAULT_MAX_BODY_BYTES, true, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpCall call = get(fake.base_url() + "/big");
        call.max_body_bytes = c.cap;
        std::string streamed;
        if (c.stream)
            call.on_chunk = [&](std::string_view piece) {
                streamed += piece;
                return c.stop_after == 0 || streamed.size() < c.stop_after;
            };
        HttpReply reply = fetch(call);
        const std::string& kept = c.stream ? streamed : reply.body;
        EXPECT_EQ(reply.truncated, c.truncated);
        if (c.stop_after == 0) {
            EXPECT_EQ(kept, big.substr(0, c.kept));
        } else {
            EXPECT_LT(kept.size(), big.size());
            EXPECT_EQ(kept, big.substr(0, kept.size()));
        }
        EXPECT_GE(reply.bytes_received, kept.size());
        if (c.stream) {
            EXPECT_TRUE(reply.body.empty());
        }
    }
}

TEST(HttpFetch, StreamedChunksArriveInOrder) {
    FakeServer fake;
    std::vector<std::string> events;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        events.push_back("data: {\"n\": " + std::to_string(i) + "}\n\n");
        expected += events.back();
    }
    FakeReply sse = FakeReply::stream(events);
    sse.chunk_delay = 1ms;
    fake.script("GET", "/sse", sse);
    FakeReply cut = FakeReply::stream({"data: 1\n\n"});
    cut.drop_after_chunks = true;
    fake.script("GET", "/cut", cut);

    HttpCall call = get(fake.base_url() + "/sse");
    std::string joined;
    int pieces = 0;
    call.on_chunk = [&](std::string_view piece) {
        joined += piece;
        ++pieces;
        return true;
    };
    HttpReply reply = fetch(call);
    EXPECT_EQ(joined, expected);
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(reply.headers.get("content-type"), "text/event-stream");
    EXPECT_FALSE(reply.truncated);

    // A stream the server breaks off is a failure, not a short success.
    call.url = fake.base_url() + "/cut";
    EXPECT_THROW(fetch(call), HttpError);

    // What the callback throws reaches the caller unchanged.
    struct Stop : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    call.url = fake.base_url() + "/sse";
    call.on_chunk = [](std::string_view) -> bool { throw Stop("enough"); };
    EXPECT_THROW(fetch(call), Stop);
}

TEST(HttpFetch, FailuresAreTypedAndNeverQuoteSecrets) {
    FakeServer fake;
    fake.script("GET", "/v1/hang", FakeReply::hang());
    fake.script("GET", "/v1/drop", FakeReply::drop());
    fake.script("GET", "/v1/loop", FakeReply::redirect(302, "/v1/loop?token=SECRETREDIRECT"));

    // Bound but not listening: connecting is refused, and no one else can take the port meanwhile.
    asio::io_context aux;
    asio::ip::tcp::socket closed(aux);
    closed.open(asio::ip::tcp::v4());
    closed.bind({asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "http://user:SECRETPASSWORD@127.0.0.1:" + std::to_string(closed.local_endpoint().port());

    struct Case {
        std::string url;
        std::string kind;
    };
    const Case cases[] = {
        {refused + "/v1/models?key=SECRETQUERY", "HttpConnectError"},
        {fake.base_url() + "/v1/hang?key=SECRETQUERY", "HttpTimeout"},
        {fake.base_url() + "/v1/drop?key=SECRETQUERY", "HttpError"},
        {fake.base_url() + "/v1/loop?key=SECRETQUERY", "HttpRedirectLimit"},
        {"ftp://127.0.0.1/v1/file?key=SECRETQUERY", "HttpError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        HttpCall call = get(c.url);
        call.total_timeout = 500ms;
        call.max_redirects = 2;
        call.headers = {{"Authorization", "Bearer SECRETHEADER"}, {"x-api-key", "SECRETKEY"}};
        try {
            fetch(call);
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            const std::string message = e.what();
            EXPECT_EQ(e.name(), c.kind) << message;
            EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
            EXPECT_NE(message.find("/v1/"), std::string::npos) << message;
        }
    }
}

TEST(HttpFetch, RejectsHeaderInjectionBeforeSending) {
    FakeServer fake;
    HttpCall call = get(fake.base_url() + "/");
    call.headers = {{"X-Key", "SECRET\r\nX-Evil: 1"}};
    try {
        fetch(call);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpFetch, HostNamesAreResolvedOffTheLoop) {
    FakeServer fake;
    fake.script("GET", "/", FakeReply::text(200, "named"));
    HttpReply reply = fetch(get("http://localhost:" + std::to_string(fake.port()) + "/"));
    EXPECT_EQ(reply.body, "named");
}

TEST(HttpFetch, FiftyConcurrentRequestsAllComplete) {
    FakeServer fake;
    fake.handle("GET", "/echo", [](const FakeRequest& r) { return FakeReply::text(200, r.query); });
    asio::io_context ioc{1};
    constexpr int COUNT = 50;
    std::vector<std::string> bodies(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        asio::co_spawn(ioc, [&, i]() -> awaitable<void> {
            HttpReply reply = co_await http_fetch(get(fake.base_url() + "/echo?id=" + std::to_string(i)));
            bodies[i] = reply.body;
        }, rethrow);
    }
    ioc.run();
    for (int i = 0; i < COUNT; ++i) EXPECT_EQ(bodies[i], "id=" + std::to_string(i));
    EXPECT_EQ(fake.request_count(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(http_active_transfers(ioc), 0u);
}

TEST(RedactUrl, KeepsOnlySchemeHostPortAndPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/v1/models?key=abc#frag", "https://api.example.com/v1/models"},
        {"http://user:pw@127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
        {"https://example.com", "https://example.com/"},
        {"not a url", "<invalid URL>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(ResolveAll, ReturnsEveryAddressOfNumericAndNamedHosts) {
    auto resolve = [](std::string host) {
        asio::io_context ioc{1};
        auto future = asio::co_spawn(ioc, resolve_all(std::move(host)), asio::use_future);
        ioc.run();
        return future.get();
    };
    const auto loopback = asio::ip::make_address("127.0.0.1");
    for (const char* host : {"127.0.0.1", "2130706433", "0x7f.1", "localhost"}) {
        auto addresses = resolve(host);
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), loopback), addresses.end()) << host;
    }
    EXPECT_EQ(resolve("::1"), std::vector<asio::ip::address>{asio::ip::make_address("::1")});
    EXPECT_THROW(resolve(""), ResolveError);
}

TEST(HttpFetchPinned, ConnectsOnlyToPinnedAddressesWithoutResolvingTheName) {
    FakeServer fake;
    fake.script("GET", "/x", FakeReply::text(200, "pinned"));
    const std::string port = std::to_string(fake.port());
    const auto loopback = asio::ip::make_address("127.0.0.1");

    // A name nothing resolves reaches the fake through its pin; the request keeps the name as Host.
    HttpCall named = get("http://pinned-name.invalid:" + port + "/x");
    EXPECT_EQ(fetch_pinned(named, HttpPin{{loopback}, {}}).body, "pinned");
    EXPECT_EQ(fake.requests().at(0).headers.get("Host"), "pinned-name.invalid:" + port);

    // An address outside the pin is refused when the socket would open, and so is whatever the dial
    // hook turns down.
    HttpCall other = get("http://127.0.0.1:" + port + "/x");
    EXPECT_THROW(fetch_pinned(other, HttpPin{{asio::ip::make_address("93.184.216.34")}, {}}), HttpConnectError);
    HttpCall vetoed = get("http://127.0.0.1:" + port + "/x");
    std::vector<HttpEndpoint> asked;
    HttpPin refusing{{loopback}, [&](const HttpEndpoint& e) -> std::optional<HttpEndpoint> {
                         asked.push_back(e);
                         return std::nullopt;
                     }};
    EXPECT_THROW(fetch_pinned(vetoed, refusing), HttpConnectError);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].port, fake.port());
    EXPECT_EQ(fake.request_count(), 1u);

    // The dial hook may send a pinned address elsewhere.
    HttpCall moved = get("http://public-name.invalid/x");
    HttpPin elsewhere{{asio::ip::make_address("93.184.216.34")}, [&](const HttpEndpoint&) {
                          return std::optional<HttpEndpoint>(HttpEndpoint{loopback, fake.port()});
                      }};
    EXPECT_EQ(fetch_pinned(moved, elsewhere).body, "pinned");
}

TEST(HttpFetchPinned, TheResponseHookSeesTheHeadersAndCanSkipTheBody) {
    FakeServer fake;
    fake.script("GET", "/x", FakeReply::text(200, std::string(100000, 'b'), "application/pdf"));
    int seen_status = 0;
    std::string seen_type;
    const HttpReply reply = fetch_pinned(get(fake.base_url() + "/x"), HttpPin{{asio::ip::make_address("127.0.0.1")}, {}},
                                         [&](int status, const HttpHeaders& headers) {
                                             seen_status = status;
                                             seen_type = headers.get("Content-Type");
                                             return false;
                                         });
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(seen_type, "application/pdf");
    EXPECT_TRUE(reply.truncated);
    EXPECT_TRUE(reply.body.empty());
}

}  // namespace
}  // namespace qv

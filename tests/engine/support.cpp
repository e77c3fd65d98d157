// The engine tests' environment (private data folder, in-memory keychain with an Anthropic key, no
// retry waits, a stand-in encoder) and the scripted debate harness.
#include "tests/engine/support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <functional>

#include "backend/panel/errors.hpp"
#include "backend/panel/json_extract.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/util/json_fields.hpp"
#include "backend/util/text.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/storage/master_key.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/isolated_environment.hpp"

namespace qv::testing_support {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new test::IsolatedEnvironment("engine", [] {
        set_system_keychain(make_memory_keychain());
        reset_keychain_probe();
        reset_master_key_cache_for_tests();
        set_key("anthropic", "sk-ant-test");
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }));

std::exception_ptr failure_error(fakes::Failure failure) {
    switch (failure) {
        case fakes::Failure::reject_key:
            return std::make_exception_ptr(ModelAuthError("Anthropic rejected the key (401)"));
        case fakes::Failure::permanent:
            return std::make_exception_ptr(ModelConfigError("Anthropic rejected the request (400): invalid"));
        case fakes::Failure::truncated:
            return std::make_exception_ptr(ModelConfigError(
                "Anthropic truncated the response at max_tokens=16384. The model needs a larger token budget for this task."));
        case fakes::Failure::transient:
            return std::make_exception_ptr(ModelError("Anthropic request failed: 529 overloaded_error: Overloaded"));
        case fakes::Failure::bad_json:
        case fakes::Failure::hang:
        case fakes::Failure::none: break;
    }
    return nullptr;
}

struct InFlight {
    int& count;
    explicit InFlight(int& c) : count(c) { ++count; }
    ~InFlight() { --count; }
};

}  // namespace

// ---- the scripted model ---------------------------------------------------------------------------

template <typename Record>
awaitable<PanelAnswer<Record>> ScriptedModel::ask(PromptPair prompt) {
    InFlight guard(in_flight_);
    const fakes::ScriptedReply reply = panel_.respond(prompt.system, prompt.user);
    auto executor = co_await asio::this_coro::executor;
    if (reply.failure == fakes::Failure::hang) {
        asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
    }
    if (reply.delay.count() > 0) {
        asio::steady_timer wait(executor, reply.delay);
        co_await wait.async_wait(asio::use_awaitable);
    }
    if (auto error = failure_error(reply.failure)) std::rethrow_exception(error);
    const std::string text = reply.failure == fakes::Failure::bad_json ? std::string("not json at all") : reply.text;
    Record record = parse_json_into<Record>(text);
    co_return PanelAnswer<Record>{std::move(record), 0, text::utf8_length(text)};
}

awaitable<PanelAnswer<Phase1Output>> ScriptedModel::analyse(const PanelMemberConfig& seat, Phase1PromptInput input,
                                                            ToolRegistry*) {
    co_return co_await ask<Phase1Output>(build_phase1_prompt(seat, input));
}

awaitable<PanelAnswer<CritiqueOutput>> ScriptedModel::critique(const PanelMemberConfig& seat,
                                                               CritiquePromptInput input, ToolRegistry*) {
    co_return co_await ask<CritiqueOutput>(build_critique_prompt(seat, input));
}

awaitable<PanelAnswer<Phase5Output>> ScriptedModel::synthesise(const PanelMemberConfig& seat,
                                                               SynthesisPromptInput input) {
    co_return co_await ask<Phase5Output>(build_synthesis_prompt(seat, input));
}

ModeratorCall moderator_call(fakes::ScriptedPanel& panel) {
    return [&panel](ModeratorRequest request) -> awaitable<std::vector<std::string>> {
        const fakes::ScriptedReply reply = panel.respond(request.system, request.user);
        if (reply.delay.count() > 0) {
            asio::steady_timer wait(co_await asio::this_coro::executor, reply.delay);
            co_await wait.async_wait(asio::use_awaitable);
        }
        co_return std::vector<std::string>{reply.text};
    };
}

context::DigestCall digest_call(fakes::ScriptedPanel& panel) {
    return [&panel](context::DigestRequest request) -> awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{panel.respond(request.system, request.user).text};
    };
}

NliModelCall nli_call(fakes::ScriptedPanel& panel) {
    return [&panel](std::string system, std::string user) -> awaitable<std::string> {
        co_return panel.respond(system, user).text;
    };
}

PanelMemberConfig seat(std::string name, Provider provider, std::string model) {
    PanelMemberConfig s;
    s.name = std::move(name);
    s.provider = provider;
    s.model = std::move(model);
    s.role = "You are a careful analyst.";
    return s;
}

AppConfig debate_config(const std::vector<std::string>& names, int max_rounds) {
    AppConfig config;
    for (const auto& name : names) config.panel.push_back(seat(name));
    config.consensus.threshold = 1.0;
    config.consensus.saturation_window = 0;
    config.consensus.max_rounds = max_rounds;
    return config;
}

bool RunOutcome::cancelled() const {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// ---- the harness ----------------------------------------------------------------------------------

DebateHarness::DebateHarness(AppConfig config)
    : config_(std::move(config)), broker_(ioc_.get_executor()) {
    char pattern[] = "/tmp/qv-debate-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    store_ = Persistence(dir_);
    model_ = std::make_shared<ScriptedModel>(panel_);
    scorer_ = make_scorer(config_, nli_call(panel_));
    summariser_ = std::make_shared<ShortTailSummariser>(config_.summariser, digest_call(panel_), get_key);

    session_id_ = new_id();
    const std::string now = now_timestamp();
    store_.create_session(json{{"id", session_id_},
                               {"title", "Test debate"},
                               {"topic", "Should the city build the bridge?"},
                               {"goal", "A recommendation"},
                               {"constraints", nullptr},
                               {"status", "idle"},
                               {"created_at", now},
                               {"updated_at", now}});
    store_.create_stream(session_id_, json{{"id", "main"},
                                          {"name", "main"},
                                          {"parent_stream_id", nullptr},
                                          {"status", "idle"},
                                          {"created_at", now},
                                          {"updated_at", now}});
    for (auto channel : ALL_CHANNELS) {
        subscriptions_[std::string(channel)] = broker_.subscribe(session_id_, channel);
        events_[std::string(channel)];
    }
}

DebateHarness::~DebateHarness() {
    for (auto& [channel, sub] : subscriptions_) broker_.unsubscribe(sub);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::unique_ptr<StreamOrchestrator> DebateHarness::orchestrator(const std::string& stream_id) {
    auto input = std::make_shared<Phase1Input>(Phase1Input{session_id_, stream_id, "Should the city build the bridge?",
                                                           "A recommendation", std::nullopt, "",
                                                           "Cite evidence for every claim."});
    return std::make_unique<StreamOrchestrator>(OrchestratorArgs{
        .session_id = session_id_,
        .stream_id = stream_id,
        .config = config_,
        .persistence = store_,
        .model_client = model_,
        .scorer = scorer_,
        .phase1_input = std::move(input),
        .broker = &broker_,
        .summariser = summariser_,
        .tool_registry = nullptr,
        .language = std::nullopt,
        .moderator_call = moderator_call(panel_),
        .digest_call = digest_call(panel_),
        .key_lookup = {},
        .notifier = {},
        .phase1_options = {},
    });
}

RunOutcome DebateHarness::run(const std::string& stream_id, std::function<bool(const fakes::ScriptedCall&)> cancel_when) {
    auto orch = orchestrator(stream_id);
    RunOutcome outcome;
    asio::cancellation_signal cancel;
    std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
    ioc_.restart();

    for (auto& [channel, sub] : subscriptions_) {
        stops.push_back(std::make_unique<asio::cancellation_signal>());
        Events& sink = events_[channel];
        asio::co_spawn(
            ioc_,
            [sub = sub, &sink]() -> awaitable<void> {
                for (;;) sink.push_back(*co_await sub->receive());
            },
            asio::bind_cancellation_slot(stops.back()->slot(), asio::detached));
    }
    if (cancel_when) {
        panel_.on_call([this, &cancel, cancel_when](const fakes::ScriptedCall& call) {
            if (cancel_when(call)) asio::post(ioc_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        });
    }
    asio::co_spawn(ioc_, orch->run(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Phase5Output output) {
                       if (error) {
                           outcome.error = error;
                       } else {
                           outcome.output = std::move(output);
                       }
                       for (auto& stop : stops) stop->emit(asio::cancellation_type::terminal);
                   }));
    ioc_.run();
    panel_.on_call(nullptr);
    drain();
    return outcome;
}

void DebateHarness::drain() {
    for (auto& [channel, sub] : subscriptions_) {
        Events& sink = events_[channel];
        while (sub->pending() > 0) {
            ioc_.restart();
            asio::co_spawn(
                ioc_, [sub = sub, &sink]() -> awaitable<void> { sink.push_back(*co_await sub->receive()); },
                asio::detached);
            ioc_.run();
        }
    }
}

const Events& DebateHarness::events(const std::string& channel) const { return events_.at(channel); }

Events DebateHarness::events(const std::string& channel, std::string_view kind) const {
    Events out;
    for (const auto& e : events_.at(channel))
        if (text_field(e, "kind") == kind) out.push_back(e);
    return out;
}

std::vector<std::string> DebateHarness::statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events_.at("phase"))
        if (!e.contains("kind") && e.contains("status")) out.push_back(e["status"].get<std::string>());
    return out;
}

void DebateHarness::clear_events() {
    for (auto& [channel, events] : events_) events.clear();
}

void DebateHarness::interrupt(const json& record, const std::string& stream_id) {
    json full{{"source", "user"},
              {"target", "all"},
              {"kind", "instruction"},
              {"content", ""},
              {"reference_message_id", nullptr},
              {"reason", nullptr},
              {"timestamp", now_timestamp()}};
    for (const auto& [key, value] : record.items()) full[key] = value;
    store_.append_interrupt(session_id_, stream_id, full);
}

std::vector<Message> DebateHarness::stored_messages(const std::string& stream_id) const {
    std::vector<Message> out;
    auto rounds = store_.list_rounds(session_id_, stream_id);
    std::sort(rounds.begin(), rounds.end());
    for (int r : rounds)
        for (auto& m : store_.list_round_messages(session_id_, stream_id, r)) out.push_back(std::move(m));
    return out;
}

json DebateHarness::session_record() const { return store_.load_session(session_id_); }

}  // namespace qv::testing_support

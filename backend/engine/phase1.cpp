// Phase 1: the parallel, isolated analyses, the heartbeat, and the one sealing pass afterwards.
#include "backend/engine/phase1.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "backend/engine/async_util.hpp"
#include "backend/engine/errors.hpp"
#include "backend/storage/errors.hpp"
#include "backend/util/log.hpp"

namespace qv {
namespace {

const LogChannel& log() {
    static const LogChannel channel("phase1");
    return channel;
}

using RunningSet = std::set<std::string>;

json thinking_started(const std::string& name) {
    return json{{"kind", "model_thinking_started"}, {"phase", 1}, {"round", nullptr}, {"model_name", name}};
}

json thinking_ended(const std::string& name, const std::optional<std::string>& error) {
    return json{{"kind", "model_thinking_ended"}, {"phase", 1},           {"round", nullptr},
                {"model_name", name},             {"success", !error},  {"error", error ? json(*error) : json(nullptr)}};
}

// Removes the seat from the still-running set however its task ends.
struct RunningGuard {
    std::shared_ptr<RunningSet> running;
    std::string name;
    ~RunningGuard() { running->erase(name); }
};

awaitable<PanelAnswer<Phase1Output>> analyse_one(PanelMemberConfig seat, std::shared_ptr<const Phase1Input> input,
                                                 PanelModel& model, ToolRegistry* tools,
                                                 std::shared_ptr<RunningSet> running) {
    RunningGuard guard{running, seat.name};
    Phase1PromptInput prompt{
        .topic = input->topic,
        .goal = input->goal,
        .constraints = input->constraints,
        .document_text = input->document_text,
        .moderator_rules = input->moderator_rules,
        .tools_available = tools != nullptr,
    };
    co_return co_await model.analyse(seat, std::move(prompt), tools);
}

awaitable<void> heartbeat(WebSocketBroker* broker, std::string session_id, std::shared_ptr<RunningSet> running,
                          std::chrono::steady_clock::time_point started,
                          std::chrono::steady_clock::duration interval) {
    for (;;) {
        co_await sleep_for(interval);
        if (!broker || running->empty()) continue;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        broker->publish_phase(session_id, json{{"kind", "phase1_heartbeat"},
                                               {"elapsed_seconds", std::round(elapsed * 10.0) / 10.0},
                                               {"still_thinking", std::vector<std::string>(running->begin(), running->end())}});
    }
}

struct Outcome {
    std::exception_ptr error;
    PanelAnswer<Phase1Output> answer;
};

// Runs every seat's analysis and waits for all of them; a cancellation reaches every one of them.
awaitable<std::vector<Outcome>> analyse_all(const std::vector<PanelMemberConfig>& seats,
                                            std::shared_ptr<const Phase1Input> input, PanelModel& model,
                                            ToolRegistry* tools, std::shared_ptr<RunningSet> running) {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, analyse_one(seats.front(), input, model, tools, running),
                                       asio::deferred));
    std::vector<Op> ops;
    ops.reserve(seats.size());
    for (const auto& seat : seats)
        ops.push_back(asio::co_spawn(executor, analyse_one(seat, input, model, tools, running), asio::deferred));
    auto [order, errors, answers] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    std::vector<Outcome> outcomes(seats.size());
    for (std::size_t i = 0; i < seats.size(); ++i) outcomes[i] = {errors[i], std::move(answers[i])};
    co_return outcomes;
}

std::string describe(std::exception_ptr error, std::string* kind) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (kind) *kind = error_kind_name(e);
        return e.what();
    } catch (...) {
        if (kind) *kind = "Exception";
        return "unknown error";
    }
}

}  // namespace

Message build_phase1_message(const Phase1Output& output, const std::string& member_name,
                             const std::string& stream_id, const std::string& session_id) {
    std::vector<std::string> lines{"CORE POSITION:", output.core_position, "", "KEY CLAIMS:"};
    std::vector<json> claims;
    for (std::size_t i = 0; i < output.key_claims.size(); ++i) {
        const auto& claim = output.key_claims[i];
        lines.push_back(fmt::format("  {}. {}{}", i + 1, claim.text, claim.speculation ? " [speculation]" : ""));
        std::vector<std::string> sources;
        for (const auto& evidence : claim.evidence) {
            lines.push_back("     • " + evidence.source);
            sources.push_back(evidence.source);
        }
        claims.push_back(json{{"text", claim.text}, {"evidence", sources}, {"speculation", claim.speculation}});
    }
    if (!output.uncertainties.empty()) {
        lines.push_back("");
        lines.push_back("UNCERTAINTIES:");
        for (const auto& u : output.uncertainties) lines.push_back("  - " + u);
    }
    lines.push_back("");
    lines.push_back("RECOMMENDATION DRAFT:");
    lines.push_back(output.recommendation_draft);

    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) content += '\n';
        content += lines[i];
    }
    return build_message({
        .phase = 1,
        .round = std::nullopt,
        .model_name = member_name,
        .role = std::string(message_role::PHASE1_POSITION),
        .stream_id = stream_id,
        .session_id = session_id,
        .content_full = std::move(content),
        .content_short = std::nullopt,
        .claims = std::move(claims),
    });
}

namespace {
std::filesystem::path questions_path(const Persistence& store, std::string_view session_id,
                                     std::string_view member_name) {
    return store.phase1_dir(session_id) / "questions" / (std::string(member_name) + ".json");
}
}  // namespace

awaitable<void> store_phase1_questions(Persistence store, std::string session_id, std::string member_name,
                                       std::vector<std::string> questions) {
    if (!is_plain_name(member_name)) co_return;
    auto queue = [store, path = questions_path(store, session_id, member_name),
                  record = json{{"model_name", member_name}, {"questions_for_user", questions}}](
                     Persistence::WriteDone done) { store.queue_write_json_encrypted(path, record, std::move(done)); };
    co_await await_store_write(std::move(queue));
}

std::vector<std::string> load_phase1_questions(const Persistence& store, std::string_view session_id,
                                               std::string_view member_name) {
    if (!is_plain_name(member_name)) return {};
    try {
        auto record = store.read_json_decrypted(questions_path(store, session_id, member_name));
        if (!record || !record->contains("questions_for_user")) return {};
        std::vector<std::string> questions;
        for (const auto& q : (*record)["questions_for_user"])
            if (q.is_string()) questions.push_back(q.get<std::string>());
        return questions;
    } catch (const std::exception& e) {
        log().warning("Could not read the Phase 1 questions of {}: {}", member_name, e.what());
        return {};
    }
}

void order_by_panel(std::vector<Message>& positions, const std::vector<PanelMemberConfig>& panel) {
    const auto rank = [&panel](const Message& m) {
        const auto seat = std::find_if(panel.begin(), panel.end(), [&](const auto& s) { return s.name == m.model_name; });
        return static_cast<std::size_t>(seat - panel.begin());
    };
    std::stable_sort(positions.begin(), positions.end(),
                     [&](const Message& a, const Message& b) { return rank(a) < rank(b); });
}

awaitable<Phase1Result> run_phase1_isolated(std::vector<PanelMemberConfig> panel,
                                            std::shared_ptr<const Phase1Input> phase1_input, PanelModel& model_client,
                                            const Persistence& persistence, ToolRegistry* tool_registry,
                                            WebSocketBroker* broker, bool resume_missing_only, Phase1Options options) {
    if (panel.empty()) throw EngineError("Cannot run Phase 1 with an empty panel");
    const Phase1Input& input = *phase1_input;
    Phase1Result result;

    std::vector<PanelMemberConfig> run_list;
    for (const auto& seat : panel) {
        if (resume_missing_only) {
            if (auto sealed = persistence.load_phase1_position(input.session_id, seat.name)) {
                log().info("Reusing the sealed Phase 1 position of {}", seat.name);
                result.sealed_positions.push_back(std::move(*sealed));
                result.reused_members.push_back(seat.name);
                continue;
            }
        }
        run_list.push_back(seat);
    }
    if (run_list.empty()) co_return result;

    if (broker)
        for (const auto& seat : run_list) broker->publish_phase(input.session_id, thinking_started(seat.name));
    const auto started = std::chrono::steady_clock::now();
    auto running = std::make_shared<RunningSet>();
    for (const auto& seat : run_list) running->insert(seat.name);

    // The analyses and the heartbeat run side by side; when the analyses are done the heartbeat is
    // stopped, and the group returns only after both have ended (also when the run is cancelled).
    auto executor = co_await asio::this_coro::executor;
    auto [order, analyses_error, outcomes, heartbeat_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, analyse_all(run_list, phase1_input, model_client, tool_registry, running),
                           asio::deferred),
            asio::co_spawn(executor,
                           heartbeat(broker, input.session_id, running, started, options.heartbeat_interval),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)heartbeat_error;
    co_await throw_if_task_cancelled();
    if (analyses_error) std::rethrow_exception(analyses_error);

    if (broker) {
        for (std::size_t i = 0; i < run_list.size(); ++i) {
            std::optional<std::string> error;
            if (outcomes[i].error) error = describe(outcomes[i].error, nullptr);
            broker->publish_phase(input.session_id, thinking_ended(run_list[i].name, error));
        }
    }

    std::vector<Message> sealed_now;
    for (std::size_t i = 0; i < run_list.size(); ++i) {
        const std::string& name = run_list[i].name;
        if (outcomes[i].error) {
            if (is_cancellation(outcomes[i].error)) std::rethrow_exception(outcomes[i].error);
            std::string kind;
            std::string message = describe(outcomes[i].error, &kind);
            log().warning("Phase 1 failed for {}: {}: {}", name, kind, message);
            result.failures.push_back({name, kind, message});
            continue;
        }
        const Phase1Output& output = outcomes[i].answer.output;
        Message message = build_phase1_message(output, name, input.stream_id, input.session_id);
        auto queue_seal = [&persistence, &input, name, message](Persistence::WriteDone done) {
            persistence.queue_seal_phase1_position(input.session_id, name, message, std::move(done));
        };
        // Made outside the try block: g++ 12 destroys by-value arguments of a call awaited inside one twice.
        auto sealing = await_store_write(std::move(queue_seal));
        bool sealed = false;
        try {
            co_await std::move(sealing);
            sealed = true;
        } catch (const PositionAlreadySealed&) {
            log().warning("Phase 1 position of {} was sealed by another run first; using that one", name);
            if (auto existing = persistence.load_phase1_position(input.session_id, name)) {
                sealed_now.push_back(std::move(*existing));
            } else {
                result.failures.push_back({name, "EngineError", "Seal race: position disappeared"});
            }
        }
        if (!sealed) continue;
        if (!output.questions_for_user.empty()) {
            auto storing = store_phase1_questions(persistence, input.session_id, name, output.questions_for_user);
            co_await std::move(storing);
        }
        sealed_now.push_back(std::move(message));
    }
    for (auto& m : sealed_now) result.sealed_positions.push_back(std::move(m));
    order_by_panel(result.sealed_positions, panel);
    co_return result;
}

}  // namespace qv

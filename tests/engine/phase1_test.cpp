// Phase 1 isolation: nothing on disk or on a channel before every seat has finished, failures kept
// per seat, resume, seal races, the heartbeat and a stop during the analyses.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "tests/engine/support.hpp"

namespace qv {
namespace {

using testing_support::DebateHarness;
using testing_support::debate_config;
using fakes::CallKind;
using fakes::Failure;
using fakes::SeatScript;

struct Phase1Run {
    std::optional<Phase1Result> result;
    std::exception_ptr error;
};

class Phase1Test : public ::testing::Test {
protected:
    Phase1Test() : h(debate_config({"A", "B", "C"})) {
        input = std::make_shared<Phase1Input>(Phase1Input{h.session_id(), "main", "topic", "goal", std::nullopt, "",
                                                          "rules"});
    }

    // Runs Phase 1 on the harness loop; `cancel_after_calls` > 0 stops it once that many seats were asked.
    Phase1Run run(bool resume, std::chrono::milliseconds heartbeat = std::chrono::seconds(10),
                  std::size_t cancel_after_calls = 0) {
        Phase1Run out;
        asio::cancellation_signal cancel;
        if (cancel_after_calls) {
            h.panel().on_call([&](const fakes::ScriptedCall&) {
                if (h.panel().calls(CallKind::phase1).size() == cancel_after_calls)
                    asio::post(h.ioc(), [&] { cancel.emit(asio::cancellation_type::terminal); });
            });
        }
        h.ioc().restart();
        asio::co_spawn(h.ioc(),
                       run_phase1_isolated(h.config().panel, input, h.model(), h.store(), nullptr, &h.broker(), resume,
                                           Phase1Options{heartbeat}),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Phase1Result r) {
                           if (e) {
                               out.error = e;
                           } else {
                               out.result = std::move(r);
                           }
                       }));
        h.ioc().run();
        h.panel().on_call(nullptr);
        return out;
    }

    DebateHarness h;
    std::shared_ptr<Phase1Input> input;
};

TEST_F(Phase1Test, NothingIsSealedOrPublishedUntilEverySeatHasFinished) {
    SeatScript slow;
    slow.position.delay = std::chrono::milliseconds(30);
    h.panel().set_seat("C", slow);
    SeatScript bad;
    bad.position.failure = Failure::reject_key;
    h.panel().set_seat("B", bad);
    // A spy on every call: while any seat is still being asked, no position exists anywhere.
    std::size_t files_seen = 0;
    auto main = h.broker().subscribe(h.session_id(), "main");
    h.panel().on_call([&](const fakes::ScriptedCall&) { files_seen += h.store().list_phase1_positions(h.session_id()).size(); });
    auto phase = h.broker().subscribe(h.session_id(), "phase");
    const auto out = run(false);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(files_seen, 0u);
    EXPECT_EQ(main->pending(), 0u);  // Phase 1 itself publishes no answer

    EXPECT_EQ(out.result->sealed_count(), 2u);
    ASSERT_EQ(out.result->failures.size(), 1u);
    EXPECT_EQ(out.result->failures[0].member_name, "B");
    EXPECT_EQ(out.result->failures[0].error_name, "ModelAuthError");
    EXPECT_EQ(h.store().list_phase1_positions(h.session_id()).size(), 2u);

    // Three started events first, then three ended events in panel order, after the slowest seat.
    ASSERT_EQ(phase->pending(), 6u);
    std::vector<json> events;
    h.ioc().restart();
    asio::co_spawn(h.ioc(), [&]() -> awaitable<void> {
        for (int i = 0; i < 6; ++i) events.push_back(*co_await phase->receive());
    }, asio::detached);
    h.ioc().run();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)]["kind"], "model_thinking_started");
    EXPECT_EQ(events[3]["model_name"], "A");
    EXPECT_EQ(events[4]["model_name"], "B");
    EXPECT_EQ(events[4]["success"], false);
    EXPECT_EQ(events[4]["error"], "Anthropic rejected the key (401)");
    EXPECT_EQ(events[5]["model_name"], "C");
    EXPECT_EQ(events[5]["success"], true);
    h.broker().unsubscribe(main);
    h.broker().unsubscribe(phase);
}

TEST_F(Phase1Test, ResumeRunsOnlyTheMissingSeatsAndReturnsAllInPanelOrder) {
    SeatScript bad;
    bad.position.failure = Failure::transient;
    h.panel().set_seat("A", bad);
    ASSERT_EQ(run(false).result->failures.size(), 1u);
    h.panel().set_seat("A", SeatScript{});
    const auto out = run(true);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->all_sealed());
    std::vector<std::string> order;
    for (const auto& m : out.result->sealed_positions) order.push_back(m.model_name);
    // Reused and new positions in panel order, as an uninterrupted Phase 1 returns them.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(out.result->reused_members, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(h.panel().calls(CallKind::phase1).size(), 4u);

    // Everyone sealed: a resume returns at once and asks nobody.
    const auto again = run(true);
    EXPECT_EQ(again.result->sealed_count(), 3u);
    EXPECT_EQ(h.panel().calls(CallKind::phase1).size(), 4u);
}

TEST_F(Phase1Test, AnExistingSealFromAnotherRunWins) {
    // Another run seals A while this one is still asking.
    h.panel().on_call([&](const fakes::ScriptedCall& call) {
        if (call.seat == "C") {
            Phase1Output other;
            other.core_position = "sealed elsewhere";
            other.key_claims.push_back(ClaimDraft{"a claim from elsewhere"});
            other.recommendation_draft = "r";
            h.store().seal_phase1_position(h.session_id(), "A", build_phase1_message(other, "A", "main", h.session_id()));
        }
    });
    const auto out = run(false);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->all_sealed());
    EXPECT_NE(out.result->sealed_positions[0].content_full.find("sealed elsewhere"), std::string::npos);
}

TEST_F(Phase1Test, HeartbeatsWhileASeatIsStillThinking) {
    SeatScript slow;
    slow.position.delay = std::chrono::milliseconds(60);
    h.panel().set_seat("B", slow);
    auto phase = h.broker().subscribe(h.session_id(), "phase");
    ASSERT_TRUE(run(false, std::chrono::milliseconds(5)).result);
    std::vector<json> beats;
    while (phase->pending()) {
        h.ioc().restart();
        asio::co_spawn(h.ioc(), [&]() -> awaitable<void> {
            auto e = co_await phase->receive();
            if ((*e)["kind"] == "phase1_heartbeat") beats.push_back(*e);
        }, asio::detached);
        h.ioc().run();
    }
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats.back()["still_thinking"], json::array({"B"}));
    EXPECT_TRUE(beats.back()["elapsed_seconds"].is_number());
    h.broker().unsubscribe(phase);
}

TEST_F(Phase1Test, APhase1WithinTheIntervalPublishesNoHeartbeat) {
    auto phase = h.broker().subscribe(h.session_id(), "phase");
    ASSERT_TRUE(run(false).result);
    EXPECT_EQ(phase->pending(), 6u);  // three started, three ended
    h.broker().unsubscribe(phase);
}

TEST_F(Phase1Test, StoppingDuringTheAnalysesLeavesNoSeal) {
    SeatScript slow;
    slow.position.delay = std::chrono::milliseconds(50);
    for (const char* name : {"A", "B", "C"}) h.panel().set_seat(name, slow);
    const auto out = run(false, std::chrono::seconds(10), 3);
    ASSERT_TRUE(out.error);
    EXPECT_THROW(std::rethrow_exception(out.error), boost::system::system_error);
    EXPECT_TRUE(h.store().list_phase1_positions(h.session_id()).empty());
    EXPECT_EQ(h.model().in_flight(), 0);
}

TEST(Phase1Message, RendersThePositionAndItsClaims) {
    Phase1Output out;
    out.core_position = "Build it.";
    ClaimDraft a{"Traffic halves", {Evidence{"https://a.example", std::nullopt}, Evidence{"Report 2", "p. 4"}}, false};
    ClaimDraft b{"Tolls cover costs", {}, true};
    out.key_claims = {a, b};
    out.uncertainties = {"Costs"};
    out.questions_for_user = {"Budget?"};
    out.recommendation_draft = "Go ahead.";
    const Message m = build_phase1_message(out, "A", "main", "S1");
    EXPECT_EQ(m.content_full,
              "CORE POSITION:\nBuild it.\n\nKEY CLAIMS:\n  1. Traffic halves\n     • https://a.example\n     • Report 2\n"
              "  2. Tolls cover costs [speculation]\n\nUNCERTAINTIES:\n  - Costs\n\nRECOMMENDATION DRAFT:\nGo ahead.");
    ASSERT_EQ(m.claims.size(), 2u);
    EXPECT_EQ(m.claims[0].evidence, (std::vector<std::string>{"https://a.example", "Report 2"}));
    EXPECT_TRUE(m.claims[1].speculation);
    EXPECT_EQ(m.role, "phase1_position");
    EXPECT_FALSE(m.round.has_value());
    EXPECT_EQ(m.phase, 1);
}

}  // namespace
}  // namespace qv

// Fixed tunables of the panel engine: time-outs, token caps, temperatures, retry ladders, tool-loop
// budgets, embedding batch size and the context soft limit. Built in, never user-configurable.
//
// Each group is a non-instantiable struct of constexpr values, read as `Timeouts::PANEL_CHAT_SECONDS`.
// Retry waits are plain seconds here; tests shorten real waits through backend/panel/retry_wait.hpp,
// never by changing these values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

// Time-outs handed to the vendor clients. Every client given one of these has its own automatic
// retries switched off, so the ladders below are the only retry policy of those calls.
struct Timeouts {
    Timeouts() = delete;
    // Panel calls of all four vendors, their tool loops, the reframer, the personality judge,
    // the pseudonymizer and image OCR.
    static constexpr double PANEL_CHAT_SECONDS = 300.0;
    // The same time-out in whole milliseconds, for the Google client.
    static constexpr std::int64_t PANEL_CHAT_GOOGLE_MS = 300000;
    // NLI judge and document fact digest (the digest caps a whole attempt at this plus 15 s).
    static constexpr double NLI_JUDGE_SECONDS = 60.0;
};

// Outer ceilings on one whole attempt, enforced by the caller around the vendor call.
struct CallTimeouts {
    CallTimeouts() = delete;
    // One panel structured call attempt (tool loop included); one pseudonymizer or OCR attempt.
    static constexpr double MODEL_RETRY_SECONDS = 600.0;
    // One NLI judge attempt.
    static constexpr double NLI_JUDGE_SECONDS = 75.0;
    // One Voyage embedding batch attempt.
    static constexpr double EMBEDDINGS_SECONDS = 60.0;
};

// Response token caps.
struct MaxTokens {
    MaxTokens() = delete;
    // Every panel phase call (Phase 1, critique, synthesis), also inside their tool loops.
    static constexpr int PANEL_RESPONSE = 16384;
    // A tool loop whose caller passes no cap (the panel always passes PANEL_RESPONSE).
    static constexpr int TOOL_LOOP_RESPONSE = 8192;
    static constexpr int NLI_JUDGE = 400;
    // Moderator verdict; also the personality judge.
    static constexpr int MODERATOR = 500;
    // Reframer.
    static constexpr int REFRAME = 20000;
    // Dialogue-compression digest and document fact digest.
    static constexpr int COMPRESSION_DIGEST = 1500;
};

// Sampling temperatures of the engine's own helper calls. Panel seats carry their own temperature.
struct Temperatures {
    Temperatures() = delete;
    static constexpr double NLI_JUDGE = 0.0;
    // Moderator; also the reframer.
    static constexpr double MODERATOR = 0.1;
    // Compression digest; also the fact digest.
    static constexpr double COMPRESSION = 0.2;
};

// Retry ladder of the NLI judge, Voyage embeddings, pseudonymizer and image OCR.
struct Retries {
    Retries() = delete;
    // Retries after the first attempt (up to four attempts).
    static constexpr int PROVIDER_COUNT = 3;
    // Wait before the next attempt: entry min(failed attempt index, size - 1). Worst case 85 s in all.
    static constexpr std::array<double, 3> PROVIDER_BACKOFF_SECONDS{5.0, 20.0, 60.0};
};

// Budgets of one tool-using turn.
struct ToolLoop {
    ToolLoop() = delete;
    // Model calls with tools offered per turn before the forced final answer.
    static constexpr int MAX_ITERATIONS = 15;
    // Tool executions per turn; one more request fails the loop.
    static constexpr int MAX_TOOL_CALLS = 45;
    // Retries of the forced-final call (three attempts in all).
    static constexpr int FORCED_FINAL_RETRIES = 2;
    // Wait before forced-final retry 1 and 2.
    static constexpr std::array<double, 2> FORCED_FINAL_BACKOFF_SECONDS{2.0, 5.0};
};

struct Embeddings {
    Embeddings() = delete;
    // Texts per embedding request.
    static constexpr std::size_t MAX_BATCH = 128;
};

struct ContextBudget {
    ContextBudget() = delete;
    // Phase 3 compresses older rounds once the dialogue's tokens exceed this fraction of the
    // smallest input budget in the panel.
    static constexpr double SOFT_LIMIT_FRACTION = 0.5;
};

}  // namespace qv

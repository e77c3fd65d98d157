// The executive report: a one-page summary of a concluded stream (verdict, consensus band, findings,
// next action, dissent, open questions, caveats) and its Markdown form, computed deterministically
// from the stored Phase 5 result and consensus snapshots, without any model call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/json.hpp"

namespace qv {

class Persistence;

// A consensus band: its id ("strong", "solid", "majority", "split", "dissent") and label.
struct ConsensusBand {
    std::string_view id;
    std::string_view label;
};

// The band of a composite score: ≥ 0.9 strong, ≥ 0.8 solid, ≥ 0.65 majority, ≥ 0.5 split, else dissent.
ConsensusBand consensus_band(double composite);

// The report payload (keys in the order readers expect, the Markdown rendering last). `session` is
// the session record (only its title is read), `result` the stream's result record or null,
// `snapshots` the consensus snapshot lines in file order (only the last is read). Missing or
// ill-typed fields fall back to defaults; never throws.
json generate_executive_report(std::string_view session_id, std::string_view stream_id, const json& session,
                               const json& result, const std::vector<json>& snapshots,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The Markdown text of a payload as generate_executive_report builds it (lines joined by "\n", no
// final line break).
std::string render_executive_report_markdown(const json& payload);

// Reads the session record, the stream's result and its consensus snapshots from the store and
// generates the report. Throws what Persistence::load_session throws for an unknown session.
json executive_report_for_stream(const Persistence& store, std::string_view session_id, std::string_view stream_id);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z": UTC with microseconds, the fraction left out when it is zero.
std::string iso_timestamp_micros(std::chrono::system_clock::time_point moment);

}  // namespace qv

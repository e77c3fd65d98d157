// Binds the outbound gate and the prompt clause to one run's session. There is no task-local value
// to carry the session through the call chains, so the launcher builds these once per run and hands
// them to the panel, tool-loop and moderator calls (full gate) and to the aids (NLI judge, short-tail
// summaries, compression digests) that get the literal check only.
#pragma once

#include <functional>
#include <string>

#include "backend/panel/model_client.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv::privacy {

struct RunPrivacy {
    // The panel's guard: the clause for system prompts, the full gate for payloads. Both re-read the
    // session on every call, so switching the mode or growing the table takes effect at once.
    OutboundGuard guard;
    // The aids' check: registered originals only, since aids quote the debate verbatim and the
    // pattern shapes are the panel's concern. Throws MandatsmodusLeakError.
    std::function<void(const json& payload, const std::string& label)> literal_check;
};

// The bindings for `session_id` in `store`.
RunPrivacy bind_run_privacy(Persistence store, std::string session_id);

// Checks the run's stored brief (topic, goal, constraints, document text) before anything is sent:
// in privacy mode a registered original or a personal-data shape in it fails the run at once, with
// an audit entry holding the hits and an error naming labels and counts only. Throws
// MandatsmodusLeakError.
void check_run_brief(const Persistence& store, const std::string& session_id, const json& brief);

}  // namespace qv::privacy

// The per-run privacy bindings over the gate and the clause.
#include "backend/privacy/run_binding.hpp"

#include "backend/privacy/outbound_gate.hpp"

namespace qv::privacy {

RunPrivacy bind_run_privacy(Persistence store, std::string session_id) {
    RunPrivacy out;
    out.guard.decorate_system = [store, session_id](std::string system) {
        return inject_mandatsmodus_clause(store, session_id, system);
    };
    out.guard.scan = [store, session_id](const json& payload, const std::string& label) {
        scan_outbound_or_raise(store, payload, session_id, label);
    };
    out.literal_check = [store, session_id](const json& payload, const std::string& label) {
        scan_outbound_or_raise(store, payload, session_id, label, true);
    };
    return out;
}

void check_run_brief(const Persistence& store, const std::string& session_id, const json& brief) {
    scan_outbound_or_raise(store, brief, session_id, "run_brief");
}

}  // namespace qv::privacy

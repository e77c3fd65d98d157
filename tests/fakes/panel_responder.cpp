// Renders the scripted panel's replies as vendor answers.
#include "tests/fakes/panel_responder.hpp"

namespace qv::fakes {

namespace {

VendorScript script_of(const ScriptedReply& reply) {
    switch (reply.failure) {
        case Failure::reject_key: return VendorScript::reject_key();
        case Failure::permanent: return VendorScript::error(400, "invalid_request_error", "scripted refusal");
        case Failure::truncated: return VendorScript::truncated(reply.text);
        case Failure::transient: return VendorScript::server_error();
        case Failure::bad_json: return VendorScript::answer("not json at all");
        case Failure::hang: return VendorScript::hang();
        case Failure::none: break;
    }
    return VendorScript::answer(reply.text);
}

}  // namespace

VendorScript vendor_script(const ScriptedReply& reply) {
    VendorScript script = script_of(reply);
    script.delay = reply.delay;
    return script;
}

VendorResponder panel_responder(ScriptedPanel& panel) {
    return [&panel](const VendorRequest& request) {
        return std::optional(vendor_script(panel.respond(request.system, request.user)));
    };
}

VendorResponder tool_calling_panel_responder(ScriptedPanel& panel, std::vector<FakeToolCall> calls) {
    return [&panel, calls = std::move(calls)](const VendorRequest& request) {
        if (request.tools_offered && request.tool_results.empty()) return std::optional(VendorScript::tool_calls(calls));
        return std::optional(vendor_script(panel.respond(request.system, request.user)));
    };
}

}  // namespace qv::fakes

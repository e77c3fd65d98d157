// The scripted panel speaking through the vendor fakes: its replies rendered as vendor answers.
#pragma once

#include "tests/fakes/scripted_panel.hpp"
#include "tests/fakes/vendor_fakes.hpp"

namespace qv::fakes {

// The panel's reply in a vendor's terms: failures become the vendor's error answers, sent after the
// reply's delay.
VendorScript vendor_script(const ScriptedReply& reply);

// A responder that answers every request from `panel` (which must outlive it).
VendorResponder panel_responder(ScriptedPanel& panel);

// A responder for seats with tools: a request that offers tools and carries no tool result yet is
// answered with `calls` through the vendor's tool protocol; every other request (the follow-up with
// the results, calls without tools) is answered by `panel`, which must outlive it. So each tool-using
// turn costs two vendor requests and the panel sees one call.
VendorResponder tool_calling_panel_responder(ScriptedPanel& panel, std::vector<FakeToolCall> calls);

}  // namespace qv::fakes

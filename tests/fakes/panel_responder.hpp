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

}  // namespace qv::fakes

// The error kind of lenient JSON repair, shared by every module that reads almost-JSON from models
// (the repair itself lives with the model client: backend/panel/lenient_json.hpp).
#pragma once

#include "backend/util/errors.hpp"

namespace qv {

// No JSON value could be recovered from the text.
QV_DEFINE_ERROR(JsonRepairError, Error);

}  // namespace qv

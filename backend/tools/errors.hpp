// Error kinds of the seats' research tools. Their messages are written for the model that called the
// tool: the registry hands them back as the tool's answer.
#pragma once

#include "backend/util/errors.hpp"

namespace qv {

// Any failure of a research tool.
QV_DEFINE_ERROR(ToolError, Error);
// A fetch of one URL failed or was refused.
QV_DEFINE_ERROR(UrlFetchError, ToolError);
// A web search backend failed.
QV_DEFINE_ERROR(WebSearchError, ToolError);
// A PubMed search failed.
QV_DEFINE_ERROR(PubMedError, ToolError);
// An arXiv search failed.
QV_DEFINE_ERROR(ArxivError, ToolError);

}  // namespace qv

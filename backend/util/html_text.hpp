// HTML to readable text, for pages and uploads whose markup a model should not have to read.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `html` without its markup: every script and style element (opening tag to the nearest closing
// tag, any case, across lines) and then every remaining tag becomes a space, and runs of white space
// collapse to one space, trimmed. Character entities stay as written. Linear in the input.
std::string strip_html(std::string_view html);

}  // namespace qv

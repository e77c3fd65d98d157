// YAML text to and from JSON values, for the settings files. Reading types plain scalars the way
// YAML 1.1 readers do; writing quotes every text that any YAML reader (1.1 or 1.2) would retype, so
// a written file reads back as the same value everywhere.
#pragma once

#include <string>
#include <string_view>

#include "backend/settings/config_model.hpp"

namespace qv {

// A YAML document that cannot be read; the message is the parser's own report.
QV_DEFINE_ERROR(YamlError, ConfigError);

// Parses one YAML document. Plain scalars become null ("", "~", "null"), booleans (true/false and
// yes/no/on/off in their three letter cases), integers (decimal, 0x, 0o, 0b and leading-zero octal)
// or reals ("1.5", "1e-3", ".inf", ".nan"); quoted and block scalars, and plain scalars of any other
// form, stay text. Mapping keys are always text. An empty document gives null.
// Throws YamlError with the parser's message on malformed input (and on nesting deeper than the parser
// allows).
json parse_yaml(std::string_view text);

// Writes a value as block-style YAML ending in a line break: mapping keys in their own order, text
// plain where no reader could retype it, otherwise as a literal block (multi-line text) or
// double-quoted; non-ASCII characters as they are, unprintable ones escaped.
std::string emit_yaml(const json& value);

// The kind of a parsed document for messages: "dict", "list", "str", "int", "float", "bool" or "null".
std::string yaml_kind_name(const json& value);

}  // namespace qv

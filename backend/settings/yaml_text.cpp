// YAML reading on yaml-cpp (which leaves scalars untyped) and a small block-style writer of our own
// (yaml-cpp's emitter does not know which texts a YAML 1.1 reader would turn into booleans or numbers).
#include "backend/settings/yaml_text.hpp"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "backend/util/json.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// ---- Reading -----------------------------------------------------------------------------------

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(std::string_view s) {
    static constexpr std::array<std::string_view, 9> yes{"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::array<std::string_view, 9> no{"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    if (std::find(yes.begin(), yes.end(), s) != yes.end()) return true;
    if (std::find(no.begin(), no.end(), s) != no.end()) return false;
    return std::nullopt;
}

bool all_of_digits(std::string_view s, std::string_view digits) {
    if (s.empty() || s.front() == '_') return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return c == '_' || digits.find(c) != std::string_view::npos; });
}

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// An integer in one of the forms YAML 1.1 or 1.2 readers know; too large for 64 bits becomes a real.
std::optional<json> int_word(std::string_view s) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    std::string_view digits;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        if (!all_of_digits(body.substr(2), "0123456789abcdefABCDEF")) return std::nullopt;
        base = 16, digits = body.substr(2);
    } else if (body.size() > 2 && body[0] == '0' && body[1] == 'o') {
        if (!all_of_digits(body.substr(2), "01234567")) return std::nullopt;
        base = 8, digits = body.substr(2);
    } else if (body.size() > 2 && body[0] == '0' && body[1] == 'b') {
        if (!all_of_digits(body.substr(2), "01")) return std::nullopt;
        base = 2, digits = body.substr(2);
    } else if (body.size() > 1 && body[0] == '0') {
        if (!all_of_digits(body.substr(1), "01234567")) return std::nullopt;
        base = 8, digits = body.substr(1);
    } else if (all_of_digits(body, "0123456789")) {
        digits = body;
    } else {
        return std::nullopt;
    }
    std::string clean = without_underscores(digits);
    if (clean.empty()) return std::nullopt;
    errno = 0;
    unsigned long long magnitude = std::strtoull(clean.c_str(), nullptr, base);
    bool fits = errno != ERANGE && magnitude <= (negative ? 9223372036854775808ULL : 9223372036854775807ULL);
    if (!fits) {
        double d = 0;
        if (base == 10) {
            d = std::strtod(clean.c_str(), nullptr);
        } else {
            for (char c : clean) d = d * base + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return json(negative ? -d : d);
    }
    if (negative) return json(magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<long long>(magnitude));
    return json(static_cast<long long>(magnitude));
}

std::optional<json> float_word(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") return json(negative ? -INFINITY : INFINITY);
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return json(NAN);
    // mantissa: digits with an optional point; at least one digit; then an optional exponent.
    std::size_t i = 0, digit_count = 0;
    bool point = false, exponent = false;
    while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_')) {
        digit_count += body[i] != '_';
        ++i;
    }
    if (i < body.size() && body[i] == '.') {
        point = true;
        ++i;
        while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_')) {
            digit_count += body[i] != '_';
            ++i;
        }
    }
    if (digit_count == 0 || (!body.empty() && body.front() == '_')) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        std::size_t start = i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
        if (i == start) return std::nullopt;
    }
    if (i != body.size() || (!point && !exponent)) return std::nullopt;
    double d = std::strtod(without_underscores(body).c_str(), nullptr);
    return json(negative ? -d : d);
}

json plain_scalar(const std::string& s) {
    if (is_null_word(s)) return nullptr;
    if (auto b = bool_word(s)) return *b;
    if (auto i = int_word(s)) return *i;
    if (auto f = float_word(s)) return *f;
    return s;
}

// A scalar with an explicit core tag ("!!int 3") is typed by the tag; one that does not fit stays text.
json tagged_scalar(const std::string& s, const std::string& tag) {
    constexpr std::string_view core = "tag:yaml.org,2002:";
    std::string_view kind = std::string_view(tag).substr(core.size());
    if (kind == "null" && is_null_word(s)) return nullptr;
    if (kind == "bool") {
        if (auto b = bool_word(s)) return *b;
    }
    if (kind == "int") {
        if (auto i = int_word(s)) return *i;
    }
    if (kind == "float") {
        if (auto f = float_word(s)) return *f;
        if (auto i = int_word(s)) return json(i->get<double>());
    }
    return s;
}

json convert(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null: return nullptr;
        case YAML::NodeType::Scalar: {
            const std::string& tag = node.Tag();
            if (tag == "?") return plain_scalar(node.Scalar());
            if (tag.rfind("tag:yaml.org,2002:", 0) == 0) return tagged_scalar(node.Scalar(), tag);
            return node.Scalar();  // quoted, block or locally tagged: text
        }
        case YAML::NodeType::Sequence: {
            json out = json::array();
            for (const auto& item : node) out.push_back(convert(item));
            return out;
        }
        case YAML::NodeType::Map: {
            json out = json::object();
            for (const auto& kv : node) {
                if (!kv.first.IsScalar() && !kv.first.IsNull()) {
                    auto mark = kv.first.Mark();
                    throw YamlError(fmt::format("yaml: error at line {}, column {}: a mapping key must be a scalar",
                                                mark.line + 1, mark.column + 1));
                }
                out[kv.first.IsNull() ? std::string() : kv.first.Scalar()] = convert(kv.second);
            }
            return out;
        }
    }
    return nullptr;
}

// ---- Writing -----------------------------------------------------------------------------------

// Decodes one UTF-8 code point at `i`; an invalid sequence yields nothing and advances one byte.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

// Characters that must never appear unescaped: controls, DEL, the C1 range (NEL is a line break for
// YAML 1.1), the Unicode line and paragraph separators, the byte-order mark and non-characters.
bool needs_escape(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
           cp == 0xFFFE || cp == 0xFFFF;
}

bool is_printable_text(std::string_view s, bool allow_newline) {
    for (std::size_t i = 0; i < s.size();) {
        auto cp = next_code_point(s, i);
        if (!cp) return false;
        if (*cp == '\n' && allow_newline) continue;
        if (needs_escape(*cp)) return false;
    }
    return true;
}

bool is_reserved_word(std::string_view s) {
    static constexpr std::array<std::string_view, 13> words{"y", "n", "yes", "no", "on", "off", "true", "false",
                                                            "null", "nan", "inf", "=", "<<"};
    return std::find(words.begin(), words.end(), text::lower(s)) != words.end();
}

// Plain only for text that starts with a letter, holds no indicator characters and is no reserved
// word: such text cannot be a number, date, boolean, null, alias, tag or comment in any YAML version.
bool can_be_plain(std::string_view s) {
    if (s.empty() || is_reserved_word(s) || s.back() == ' ') return false;
    // A no-break space at either end would be invisible in the file.
    if (s.starts_with("\xC2\xA0") || s.ends_with("\xC2\xA0")) return false;
    auto first = static_cast<unsigned char>(s.front());
    if (!(std::isalpha(first) || first == '_' || first >= 0x80)) return false;
    constexpr std::string_view allowed_ascii = " _-./()+;?'";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || std::isalnum(u)) continue;
        if (allowed_ascii.find(c) == std::string_view::npos) return false;
    }
    return is_printable_text(s, false);
}

// Multi-line text reads best as a literal block. Only text that a literal block keeps exactly:
// no carriage returns, tabs or unprintable characters, a first line that starts with a visible
// character, no blank-only or trailing-blank lines, and at most one final line break.
bool can_be_literal(std::string_view s) {
    if (s.find('\n') == std::string_view::npos || s.ends_with("\n\n")) return false;
    if (s.front() == ' ' || s.front() == '\n') return false;
    if (!is_printable_text(s, true)) return false;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find('\n', start);
        std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && (line.back() == ' ' || line.find_first_not_of(' ') == std::string_view::npos)) return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        auto cp = next_code_point(s, i);
        if (!cp) {
            out += "\\uFFFD";
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (needs_escape(*cp)) {
                    out += *cp <= 0xFF ? fmt::format("\\x{:02X}", static_cast<unsigned>(*cp))
                                       : fmt::format("\\u{:04X}", static_cast<unsigned>(*cp));
                } else {
                    out.append(s.substr(at, i - at));
                }
        }
    }
    return out + "\"";
}

std::string literal_block(std::string_view s, int indent) {
    bool final_break = s.ends_with('\n');
    if (final_break) s.remove_suffix(1);
    std::string out = final_break ? "|\n" : "|-\n";
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find('\n', start);
        std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty()) out += std::string(indent, ' ') + std::string(line);
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// A real that every reader takes as a real: always a point in the mantissa, a signed exponent.
std::string real_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string s = fmt::format("{}", d);
    auto e = s.find('e');
    if (e == std::string::npos) return s.find('.') == std::string::npos ? s + ".0" : s;
    std::string mantissa = s.substr(0, e), exponent = s.substr(e + 1);
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    if (exponent.front() != '-' && exponent.front() != '+') exponent = "+" + exponent;
    return mantissa + "e" + exponent;
}

std::string key_text(const std::string& key) { return can_be_plain(key) ? key : double_quoted(key); }

// The text of a scalar after "key: " or "- "; a literal block spans the following lines at `indent`.
std::string scalar_text(const json& v, int indent) {
    switch (v.type()) {
        case json::value_t::null: return "null\n";
        case json::value_t::boolean: return v.get<bool>() ? "true\n" : "false\n";
        case json::value_t::number_integer: return std::to_string(v.get<long long>()) + "\n";
        case json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>()) + "\n";
        case json::value_t::number_float: return real_text(v.get<double>()) + "\n";
        case json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (can_be_plain(s)) return s + "\n";
            if (indent > 0 && can_be_literal(s)) return literal_block(s, indent);
            return double_quoted(s) + "\n";
        }
        case json::value_t::object: return "{}\n";
        case json::value_t::array: return "[]\n";
        default: return "null\n";
    }
}

bool is_block(const json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void emit_sequence(const json& seq, int indent, std::string& out);

void emit_mapping(const json& map, int indent, std::string& out) {
    for (const auto& [key, value] : map.items()) {
        out += std::string(indent, ' ') + key_text(key) + ":";
        if (value.is_object() && !value.empty()) {
            out += '\n';
            emit_mapping(value, indent + 2, out);
        } else if (value.is_array() && !value.empty()) {
            out += '\n';
            emit_sequence(value, indent + 2, out);
        } else {
            out += ' ' + scalar_text(value, indent + 2);
        }
    }
}

void emit_sequence(const json& seq, int indent, std::string& out) {
    for (const auto& item : seq) {
        if (is_block(item)) {
            // The nested block written one level deeper, its first indentation replaced by "- ".
            std::string nested;
            if (item.is_object()) {
                emit_mapping(item, indent + 2, nested);
            } else {
                emit_sequence(item, indent + 2, nested);
            }
            out += std::string(indent, ' ') + "- " + nested.substr(static_cast<std::size_t>(indent) + 2);
        } else {
            out += std::string(indent, ' ') + "- " + scalar_text(item, indent + 2);
        }
    }
}

}  // namespace

json parse_yaml(std::string_view text) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        throw YamlError(e.what());
    }
    return convert(root);
}

std::string emit_yaml(const json& value) {
    std::string out;
    if (value.is_object() && !value.empty()) {
        emit_mapping(value, 0, out);
    } else if (value.is_array() && !value.empty()) {
        emit_sequence(value, 0, out);
    } else {
        out = scalar_text(value, 0);
    }
    return out;
}

std::string yaml_kind_name(const json& value) {
    switch (value.type()) {
        case json::value_t::object: return "dict";
        case json::value_t::array: return "list";
        case json::value_t::string: return "str";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "int";
        case json::value_t::number_float: return "float";
        default: return "null";
    }
}

}  // namespace qv

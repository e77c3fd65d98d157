// Writers for the three text forms of JSON the program produces, and the depth gate of parse_json.
// Writers walk values with an explicit stack: a value built or parsed elsewhere may be deep, and a
// recursive walk of it would exhaust the thread's stack.
#include "backend/util/json.hpp"
#include "backend/util/json_limits.hpp"

#include <vector>

namespace qv {

namespace {

struct TextForm {
    int indent;                 // spaces per level; < 0 writes everything on one line
    std::string_view item_sep;  // between items of one line forms
    std::string_view key_sep;   // between a key and its value
};

constexpr TextForm PRETTY{2, ",", ": "};
constexpr TextForm LINE{-1, ", ", ": "};
constexpr TextForm COMPACT{-1, ",", ":"};

// Below this depth nlohmann's own (recursive, faster) writer is used for the pretty and compact forms.
constexpr std::size_t LIBRARY_WRITER_DEPTH = 256;

std::string scalar_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void write_string(std::string& out, const std::string& s) {
    // A string value's escaping as the library does it, one code path for keys and values.
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void newline(std::string& out, const TextForm& form, std::size_t level) {
    out += '\n';
    out.append(level * static_cast<std::size_t>(form.indent), ' ');
}

// Writes `root` in `form` with an explicit stack; stops once `cap` bytes are written (0 = no cap).
void write_text(const json& root, const TextForm& form, std::string& out, std::size_t cap) {
    struct Frame {
        json::const_iterator it;
        json::const_iterator end;
        bool object;
        bool first;
    };
    std::vector<Frame> stack;
    auto open = [&](const json& v) {
        if (v.is_structured() && !v.empty()) {
            out += v.is_object() ? '{' : '[';
            stack.push_back({v.cbegin(), v.cend(), v.is_object(), true});
        } else if (v.is_object()) {
            out += "{}";
        } else if (v.is_array()) {
            out += "[]";
        } else {
            out += scalar_text(v);
        }
    };
    open(root);
    while (!stack.empty()) {
        if (cap > 0 && out.size() >= cap) return;
        Frame& top = stack.back();
        if (top.it == top.end) {
            const bool object = top.object;
            stack.pop_back();
            if (form.indent >= 0) newline(out, form, stack.size());
            out += object ? '}' : ']';
            continue;
        }
        if (!top.first) out += form.item_sep;
        top.first = false;
        if (form.indent >= 0) newline(out, form, stack.size());
        if (top.object) {
            write_string(out, top.it.key());
            out += form.key_sep;
        }
        const json& item = *top.it;
        ++top.it;  // before open(): pushing a frame may move `top`
        open(item);
    }
}

// Whether `root` nests deeper than `limit` levels; an explicit stack, stopping at the first such path.
bool deeper_than(const json& root, std::size_t limit) {
    if (!root.is_structured()) return false;
    struct Frame {
        json::const_iterator it;
        json::const_iterator end;
    };
    std::vector<Frame> stack{{root.cbegin(), root.cend()}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.it == top.end) {
            stack.pop_back();
            continue;
        }
        const json& item = *top.it;
        ++top.it;
        if (item.is_structured()) {
            if (stack.size() + 1 > limit) return true;
            if (!item.empty()) stack.push_back({item.cbegin(), item.cend()});
        }
    }
    return false;
}

std::string write_form(const json& value, const TextForm& form) {
    std::string out;
    write_text(value, form, out, 0);
    return out;
}

}  // namespace

std::string dump_pretty(const json& value) {
    if (deeper_than(value, LIBRARY_WRITER_DEPTH)) return write_form(value, PRETTY);
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string dump_line(const json& value) { return write_form(value, LINE); }

std::string dump_line_prefix(const json& value, std::size_t min_bytes) {
    std::string out;
    write_text(value, LINE, out, min_bytes == 0 ? 1 : min_bytes);
    return out;
}

std::string dump_compact(const json& value) {
    if (deeper_than(value, LIBRARY_WRITER_DEPTH)) return write_form(value, COMPACT);
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::size_t json_text_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, whatever it is
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

namespace {

// "[json.exception.parse_error.101] parse error at line 1, column 2: <what>" -> "<what>"; the
// exception built again says where, by byte.
std::string_view strip_error_prefix(std::string_view message) {
    const std::size_t colon = message.find(": ");
    return colon == std::string_view::npos ? message : message.substr(colon + 2);
}

// The parser names the text it read last, which may be a model's answer, a document or a secret; errors
// end up in the log and the support bundle, so only the position and the kind of fault stay.
std::string parse_error_without_text(std::string_view message) {
    constexpr std::string_view LAST_READ = "; last read: '";
    constexpr std::string_view EXPECTED = "'; expected ";
    const std::size_t start = message.find(LAST_READ);
    if (start == std::string_view::npos) return std::string(strip_error_prefix(message));
    std::string out(strip_error_prefix(message.substr(0, start)));
    // The read text may hold the marker too; the library's own part comes last.
    if (const std::size_t expected = message.rfind(EXPECTED); expected != std::string_view::npos && expected >= start)
        out += message.substr(expected + 1);
    return out;
}

}  // namespace

json parse_json(std::string_view text) {
    // Checked on the text, before parsing: a deep value would be built only to be refused, and taking
    // it apart again is where a recursive walk would begin.
    if (const std::size_t depth = json_text_depth(text); depth > MAX_JSON_DEPTH) {
        throw json::parse_error::create(
            101, 0, "nesting of " + std::to_string(depth) + " levels exceeds the limit of " +
                        std::to_string(MAX_JSON_DEPTH),
            nullptr);
    }
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        throw json::parse_error::create(e.id, e.byte, parse_error_without_text(e.what()), nullptr);
    }
}

}  // namespace qv

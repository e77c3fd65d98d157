// One pass over the text with a stack of open containers. Commas are written lazily (only when the
// next item begins), so trailing and doubled commas vanish without back-tracking; containers still
// open at the end are closed, and a key left without a value gets null.
#include "backend/util/json_repair.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace qv {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_bare_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '+' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size() || !is_digit(t[i])) return false;
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < t.size() && is_digit(t[i])) ++i;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (i >= t.size() || !is_digit(t[i])) return false;
        while (i < t.size() && is_digit(t[i])) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= t.size() || !is_digit(t[i])) return false;
        while (i < t.size() && is_digit(t[i])) ++i;
    }
    return i == t.size();
}

void append_quoted(std::string& out, std::string_view raw) {
    out += '"';
    for (char c : raw) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    out += '"';
}

class Repairer {
public:
    explicit Repairer(std::string_view text) : in_(text) {}

    std::string run() {
        std::size_t start = in_.find_first_of("{[");
        if (start == std::string_view::npos) throw JsonRepairError("no JSON object or array found");
        i_ = start;
        open(in_[i_++]);
        while (!stack_.empty() && i_ < in_.size()) step();
        while (!stack_.empty()) close_top();
        return out_;
    }

private:
    // Where an object or array stands: expecting a key, the colon, a value, or the comma after one.
    enum class State { key, colon, value, after };
    struct Frame {
        char closer;
        State state;
        bool has_items = false;
        bool is_object() const { return closer == '}'; }
    };

    std::string_view in_;
    std::size_t i_ = 0;
    std::string out_;
    std::vector<Frame> stack_;

    void step() {
        char c = in_[i_];
        if (is_space(c)) {
            ++i_;
        } else if (c == '{' || c == '[') {
            begin_value();
            ++i_;
            open(c);
        } else if (c == '}' || c == ']') {
            ++i_;
            close(c);
        } else if (c == '"' || c == '\'') {
            string_item(read_string(c));
        } else if (c == ',') {
            ++i_;
            Frame& f = stack_.back();
            if (f.state == State::after) f.state = f.is_object() ? State::key : State::value;
        } else if (c == ':') {
            ++i_;
            Frame& f = stack_.back();
            if (f.is_object() && f.state == State::colon) {
                out_ += ':';
                f.state = State::value;
            }
        } else if (c == '/' && i_ + 1 < in_.size() && (in_[i_ + 1] == '/' || in_[i_ + 1] == '*')) {
            skip_comment();
        } else if (is_bare_char(c)) {
            bare_item();
        } else {
            ++i_;  // stray punctuation, fence backticks, prose symbols
        }
    }

    void open(char c) {
        out_ += c;
        stack_.push_back(Frame{c == '{' ? '}' : ']', c == '{' ? State::key : State::value});
    }

    // Writes what must precede a value in the current container: a comma between items, the colon
    // a key was left without, and for an object in key position a placeholder key.
    void begin_value() {
        if (stack_.empty()) return;
        Frame& f = stack_.back();
        if (f.is_object()) {
            if (f.state == State::key || f.state == State::after) {
                // A value where a key belongs: give it an empty-string key rather than lose it.
                if (f.has_items) out_ += ',';
                out_ += "\"\":";
                f.has_items = true;
            } else if (f.state == State::colon) {
                out_ += ':';
            }
        } else {
            if (f.has_items) out_ += ',';
            f.has_items = true;
        }
        f.state = State::after;
    }

    // A string or bare token in key position becomes the key; elsewhere it is a value.
    void emit_item(const std::string& json_text) {
        Frame& f = stack_.back();
        if (f.is_object() && (f.state == State::key || f.state == State::after)) {
            if (f.has_items) out_ += ',';
            f.has_items = true;
            out_ += json_text;
            f.state = State::colon;
            return;
        }
        begin_value();
        out_ += json_text;
    }

    void string_item(const std::string& raw) {
        std::string quoted;
        append_quoted(quoted, raw);
        emit_item(quoted);
    }

    void bare_item() {
        std::size_t start = i_;
        while (i_ < in_.size() && is_bare_char(in_[i_])) ++i_;
        std::string_view token = in_.substr(start, i_ - start);
        Frame& f = stack_.back();
        bool key_position = f.is_object() && (f.state == State::key || f.state == State::after);
        if (key_position) {
            string_item(std::string(token));
            return;
        }
        if (token == "true" || token == "True") return emit_item("true");
        if (token == "false" || token == "False") return emit_item("false");
        if (token == "null" || token == "None" || token == "NaN" || token == "undefined") return emit_item("null");
        if (is_json_number(token)) return emit_item(std::string(token));
        std::string copy(token);
        char* end = nullptr;
        double value = std::strtod(copy.c_str(), &end);
        if (end == copy.c_str() + copy.size() && std::isfinite(value)) {
            return emit_item(fmt::format("{}", value));
        }
        string_item(copy);
    }

    // Reads a string opened by `quote` and returns its raw content. A quote character only ends the
    // string when what follows it (after white space) could follow a string in JSON; otherwise it
    // is taken as an unescaped quote inside the text.
    std::string read_string(char quote) {
        std::string raw;
        ++i_;
        while (i_ < in_.size()) {
            char c = in_[i_];
            if (c == '\\' && i_ + 1 < in_.size()) {
                read_escape(raw);
                continue;
            }
            if (c == quote && closes_string(i_ + 1)) {
                ++i_;
                return raw;
            }
            raw += c;
            ++i_;
        }
        return raw;  // unclosed at the end of the text
    }

    void read_escape(std::string& raw) {
        char next = in_[i_ + 1];
        switch (next) {
            case '"': raw += '"'; break;
            case '\'': raw += '\''; break;
            case '\\': raw += '\\'; break;
            case '/': raw += '/'; break;
            case 'b': raw += '\b'; break;
            case 'f': raw += '\f'; break;
            case 'n': raw += '\n'; break;
            case 'r': raw += '\r'; break;
            case 't': raw += '\t'; break;
            case 'u':
                if (i_ + 5 < in_.size() && is_hex(in_[i_ + 2]) && is_hex(in_[i_ + 3]) && is_hex(in_[i_ + 4]) &&
                    is_hex(in_[i_ + 5])) {
                    append_code_unit(raw, static_cast<unsigned>(std::strtoul(
                                              std::string(in_.substr(i_ + 2, 4)).c_str(), nullptr, 16)));
                    i_ += 6;
                    return;
                }
                raw += "\\u";
                break;
            default:
                // An escape JSON does not know: keep the backslash as a character.
                raw += '\\';
                raw += next;
                break;
        }
        i_ += 2;
    }

    // \uXXXX escapes, surrogate pairs included, written back as UTF-8.
    void append_code_unit(std::string& raw, unsigned unit) {
        if (unit >= 0xD800 && unit <= 0xDBFF && i_ + 11 < in_.size() && in_[i_ + 6] == '\\' && in_[i_ + 7] == 'u') {
            unsigned low = static_cast<unsigned>(std::strtoul(std::string(in_.substr(i_ + 8, 4)).c_str(), nullptr, 16));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(raw, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i_ += 6;
                return;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        append_utf8(raw, unit);
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool closes_string(std::size_t j) const {
        while (j < in_.size() && is_space(in_[j])) ++j;
        if (j >= in_.size()) return true;
        char c = in_[j];
        return c == ',' || c == ':' || c == '}' || c == ']' || c == '`';
    }

    void skip_comment() {
        if (in_[i_ + 1] == '/') {
            std::size_t end = in_.find('\n', i_);
            i_ = end == std::string_view::npos ? in_.size() : end + 1;
        } else {
            std::size_t end = in_.find("*/", i_ + 2);
            i_ = end == std::string_view::npos ? in_.size() : end + 2;
        }
    }

    void close_top() {
        Frame f = stack_.back();
        stack_.pop_back();
        if (f.is_object()) {
            if (f.state == State::colon) out_ += ":null";
            if (f.state == State::value) out_ += "null";
        }
        out_ += f.closer;
    }

    // A closer that matches an outer container closes the inner ones too; one that matches none
    // is dropped.
    void close(char closer) {
        bool matches = false;
        for (const Frame& f : stack_) matches = matches || f.closer == closer;
        if (!matches) return;
        while (stack_.back().closer != closer) close_top();
        close_top();
    }
};

}  // namespace

std::string repair_json(std::string_view text) { return Repairer(text).run(); }

}  // namespace qv

// A single-pass repairing JSON reader: it walks the text as a JSON parser would, copies every valid
// token and the whitespace between tokens verbatim, and mends what a strict parser would reject.
#include "backend/panel/lenient_json.hpp"

#include <fmt/core.h>

#include <array>
#include <vector>

#include "backend/util/json_limits.hpp"

namespace qv {
namespace {

constexpr std::size_t NPOS = std::string_view::npos;
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_closer(char c) { return c == '}' || c == ']'; }

struct Literal {
    std::string_view word;
    std::string_view json;
};
constexpr std::array<Literal, 7> LITERALS{{{"true", "true"},
                                           {"false", "false"},
                                           {"null", "null"},
                                           {"True", "true"},
                                           {"False", "false"},
                                           {"None", "null"},
                                           {"undefined", "null"}}};

class Repairer {
public:
    explicit Repairer(std::string_view in) : in_(in) {}

    std::string run() {
        skip_ws();
        skip_fence();
        skip_ws();
        if (!parse_value()) fail("JSON value expected");
        skip_ws();
        // Surplus closers after a complete value are dropped ({"a": 1}}).
        while (!at_end() && is_closer(peek())) {
            ++i_;
            skip_ws();
        }
        skip_fence();
        skip_ws();
        if (!at_end()) fail("Unexpected text after the JSON value");
        return std::move(out_);
    }

private:
    std::string_view in_;
    std::size_t i_ = 0;
    std::string out_;

    bool at_end() const { return i_ >= in_.size(); }
    char peek(std::size_t ahead = 0) const {
        return i_ + ahead < in_.size() ? in_[i_ + ahead] : '\0';
    }
    bool starts_with(std::string_view s) const { return in_.substr(i_).starts_with(s); }

    [[noreturn]] void fail(std::string_view what) const {
        if (at_end()) throw JsonRepairError(fmt::format("{} at end of text", what));
        throw JsonRepairError(fmt::format("{} at position {} ('{}')", what, i_, in_[i_]));
    }

    // Copies whitespace, drops comments.
    void skip_ws() {
        while (!at_end()) {
            if (is_ws(peek())) {
                out_ += in_[i_++];
            } else if (starts_with("//")) {
                while (!at_end() && peek() != '\n') ++i_;
            } else if (starts_with("/*")) {
                const std::size_t close = in_.find("*/", i_ + 2);
                i_ = close == NPOS ? in_.size() : close + 2;
            } else {
                return;
            }
        }
    }

    // A ``` fence marker with its language tag, as models wrap answers.
    void skip_fence() {
        if (!starts_with("```")) return;
        i_ += 3;
        while (!at_end() && ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z'))) ++i_;
    }

    // Commas where no item stands ("[,1]", "[1,,2]") and "..." placeholders are dropped.
    void skip_stray_items() {
        while (!at_end()) {
            if (peek() == ',') {
                ++i_;
            } else if (starts_with("...")) {
                i_ += 3;
            } else {
                return;
            }
            skip_ws();
        }
    }

    // An object or list being read: what its closer is, and where its last item ended in out_ (a
    // missing comma goes there).
    struct Container {
        bool object;
        char close;
        bool first;
        std::size_t value_end;
    };
    // The containers open at i_, innermost last. Nesting is followed with this stack rather than by
    // recursion, so no input, however deep, can exhaust the thread's stack.
    std::vector<Container> open_;

    // Parses one value at i_ into out_, containers included. False, consuming nothing, when no value
    // starts here.
    bool parse_value() {
        const std::size_t base = open_.size();
        if (!begin_value()) return false;
        while (open_.size() > base) step();
        return true;
    }

    // Starts the value at i_: a scalar is read whole; a container is opened and left on the stack for
    // step() to fill. False, consuming nothing, when no value starts here.
    bool begin_value() {
        if (at_end()) return false;
        const char c = peek();
        if (c == '{' || c == '[') {
            open_container(c, c == '{' ? '}' : ']');
            return true;
        }
        if (is_quote(c)) {
            parse_string();
            return true;
        }
        if (c == '-' || c == '.' || is_digit(c)) return parse_number() || parse_unquoted_value();
        if (c == ',' || c == ':' || is_closer(c)) return false;
        return parse_unquoted_value();
    }

    void open_container(char open, char close) {
        if (open_.size() + 1 > MAX_JSON_DEPTH) fail("Nesting too deep");
        out_ += open;
        ++i_;
        open_.push_back({open == '{', close, true, out_.size()});
        skip_ws();
        skip_stray_items();
    }

    // The innermost container's item (a scalar, or a container just closed) is complete.
    void item_done() {
        Container& top = open_.back();
        top.value_end = out_.size();
        top.first = false;
    }

    void close_container(bool consume) {
        out_ += open_.back().close;
        if (consume) ++i_;
        open_.pop_back();
        if (!open_.empty()) item_done();
    }

    // One move inside the innermost container: it closes (at the end of the text or at any closer, the
    // wrong one included), or its next item begins.
    void step() {
        skip_ws();
        if (at_end()) return close_container(false);
        if (is_closer(peek())) return close_container(true);
        if (!open_.back().first) {
            if (peek() == ',') {
                const std::size_t comma = out_.size();
                out_ += ',';
                ++i_;
                skip_ws();
                skip_stray_items();
                if (at_end() || is_closer(peek())) {
                    out_.erase(comma, 1);  // trailing comma
                    return;
                }
            } else {
                out_.insert(open_.back().value_end, 1, ',');  // missing comma, placed right after the item
            }
        }
        const std::size_t depth = open_.size();
        if (open_.back().object) {
            begin_member();
            if (!begin_value()) out_ += "null";  // a missing value
        } else if (!begin_value()) {
            fail("Value expected");
        }
        if (open_.size() == depth) item_done();  // a scalar; a container finishes when it closes
    }

    // The key of a "key": value pair and its colon (added when missing).
    void begin_member() {
        if (is_quote(peek())) {
            parse_string();
        } else {
            parse_unquoted_key();
        }
        skip_ws();
        if (peek() == ':') ++i_;
        out_ += ':';
        skip_ws();
    }

    void parse_unquoted_key() {
        const std::size_t start = i_;
        while (!at_end()) {
            const char c = peek();
            if (c == ':' || c == ',' || c == '{' || c == '[' || is_closer(c) || is_quote(c) ||
                c == '\n' || c == '\r') {
                break;
            }
            ++i_;
        }
        std::string_view key = in_.substr(start, i_ - start);
        while (!key.empty() && is_ws(key.back())) key.remove_suffix(1);
        if (key.empty()) fail("Object key expected");
        i_ = start + key.size();  // whitespace after the key is copied as such
        write_string(key);
    }

    // A text value without quotes, up to the next delimiter or line end: a literal, or text.
    bool parse_unquoted_value() {
        const std::size_t start = i_;
        std::size_t end = start;
        while (end < in_.size()) {
            const char c = in_[end];
            if (c == ',' || is_closer(c) || c == '\n' || c == '\r') break;
            if (c == '/' && end + 1 < in_.size() && (in_[end + 1] == '*' ||
                (in_[end + 1] == '/' && end > start && is_ws(in_[end - 1])))) {
                break;  // a comment; "//" right after other text is part of it (URLs)
            }
            ++end;
        }
        std::string_view word = in_.substr(start, end - start);
        while (!word.empty() && is_ws(word.back())) word.remove_suffix(1);
        if (word.empty()) return false;
        i_ = start + word.size();
        for (const auto& literal : LITERALS) {
            if (word == literal.word) {
                out_ += literal.json;
                return true;
            }
        }
        write_string(word);
        return true;
    }

    // Writes `text` as a JSON string, escaping what must be escaped.
    void write_string(std::string_view text) {
        out_ += '"';
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += c;
            } else {
                append_char(c);
            }
        }
        out_ += '"';
    }

    // Appends a character of string content, escaping raw control characters.
    void append_char(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20) {
            out_ += c;
            return;
        }
        switch (c) {
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            default: out_ += fmt::format("\\u{:04x}", u); break;
        }
    }

    std::size_t next_non_ws(std::size_t from) const {
        while (from < in_.size() && is_ws(in_[from])) ++from;
        return from;
    }

    // Whether a quote at `quote_pos` can close a string: what follows it must end a value.
    bool ends_value(std::size_t quote_pos) const {
        const std::size_t next = next_non_ws(quote_pos + 1);
        if (next >= in_.size()) return true;
        const char c = in_[next];
        if (c == ',' || c == ':' || is_closer(c) || is_quote(c)) return true;
        return c == '/' && next + 1 < in_.size() && (in_[next + 1] == '/' || in_[next + 1] == '*');
    }

    // A string in double or single quotes. `stop_at` ends it early (a re-read that found its
    // closing quote missing before a comma).
    void parse_string(std::size_t stop_at = NPOS) {
        const std::size_t start = i_;
        const std::size_t out_start = out_.size();
        const char quote = in_[i_++];
        out_ += '"';
        while (true) {
            if (at_end() || i_ >= stop_at) {
                out_ += '"';
                return;
            }
            const char c = peek();
            if (c == quote) {
                if (stop_at != NPOS || ends_value(i_)) {
                    out_ += '"';
                    ++i_;
                    return;
                }
                // Not followed by a delimiter. If the text before it ends in a comma, the real
                // closing quote is missing before that comma: read the string again up to it.
                std::size_t prev = i_;
                while (prev > start + 1 && is_ws(in_[prev - 1])) --prev;
                if (prev > start + 1 && in_[prev - 1] == ',') {
                    i_ = start;
                    out_.resize(out_start);
                    parse_string(prev - 1);
                    return;
                }
                // Otherwise it is a quote inside the text.
                out_ += quote == '"' ? "\\\"" : "'";
                ++i_;
            } else if (c == '\\') {
                parse_escape(quote);
            } else if (c == '"') {
                out_ += "\\\"";  // a double quote inside a single-quoted string
                ++i_;
            } else {
                append_char(c);
                ++i_;
            }
        }
    }

    void parse_escape(char quote) {
        const char e = peek(1);
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
            e == 't') {
            out_ += in_.substr(i_, 2);
            i_ += 2;
        } else if (e == 'u' && is_hex(peek(2)) && is_hex(peek(3)) && is_hex(peek(4)) &&
                   is_hex(peek(5))) {
            out_ += in_.substr(i_, 6);
            i_ += 6;
        } else if (e == '\'' && quote == '\'') {
            out_ += '\'';
            i_ += 2;
        } else {
            ++i_;  // an invalid escape: drop the backslash, keep what follows
        }
    }

    // A number; truncated forms are completed. False, consuming nothing, when what starts here is
    // not a number after all (leading zeros, trailing junk): the caller reads it as text.
    bool parse_number() {
        std::string number;
        std::size_t j = i_;
        if (in_[j] == '-') number += in_[j++];
        const std::size_t int_start = j;
        while (j < in_.size() && is_digit(in_[j])) number += in_[j++];
        const std::size_t int_digits = j - int_start;
        if (int_digits > 1 && in_[int_start] == '0') return false;
        if (int_digits == 0) number += '0';  // ".5" -> 0.5, a lone "-" -> -0
        if (j < in_.size() && in_[j] == '.') {
            number += in_[j++];
            const std::size_t frac_start = j;
            while (j < in_.size() && is_digit(in_[j])) number += in_[j++];
            if (j == frac_start) number += '0';
        }
        if (j < in_.size() && (in_[j] == 'e' || in_[j] == 'E')) {
            number += in_[j++];
            if (j < in_.size() && (in_[j] == '+' || in_[j] == '-')) number += in_[j++];
            const std::size_t exp_start = j;
            while (j < in_.size() && is_digit(in_[j])) number += in_[j++];
            if (j == exp_start) number += '0';
        }
        if (j < in_.size()) {
            const char c = in_[j];
            const bool delimiter = is_ws(c) || c == ',' || c == ':' || is_closer(c) ||
                                   (c == '/' && j + 1 < in_.size() &&
                                    (in_[j + 1] == '/' || in_[j + 1] == '*'));
            if (!delimiter) return false;
        }
        i_ = j;
        out_ += number;
        return true;
    }
};

}  // namespace

std::string repair_model_json(std::string_view text) { return Repairer(text).run(); }

}  // namespace qv

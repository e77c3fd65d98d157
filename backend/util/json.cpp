// Writers for the three text forms of JSON the program produces.
#include "backend/util/json.hpp"

namespace qv {

namespace {

void write_line(const json& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
            out += ": ";
            write_line(item, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            write_line(item, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

std::string dump_pretty(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string dump_line(const json& value) {
    std::string out;
    write_line(value, out);
    return out;
}

std::string dump_compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json parse_json(std::string_view text) {
    return json::parse(text.begin(), text.end());
}

}  // namespace qv

// Tolerant readers of stored JSON records.
#include "backend/util/json_fields.hpp"

namespace qv {

bool json_truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return value.get<double>() != 0.0;
        case json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !value.empty();
        default: return true;
    }
}

std::string text_field(const json& record, std::string_view key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool stored_flag(const json& record, std::string_view key) {
    if (!record.is_object()) return false;
    const auto it = record.find(key);
    return it != record.end() && json_truthy(*it);
}

}  // namespace qv

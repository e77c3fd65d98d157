// Naming errors for events and logs.
#include "backend/engine/errors.hpp"

#include "backend/util/text.hpp"

namespace qv {

std::string error_kind_name(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return std::string(own->name());
    return "Exception";
}

std::string error_summary(const std::exception& error, std::size_t max_chars) {
    return error_kind_name(error) + ": " + std::string(text::utf8_prefix(error.what(), max_chars));
}

}  // namespace qv

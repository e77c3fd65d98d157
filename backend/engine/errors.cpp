// Naming errors for events and logs; recognising cancellations.
#include "backend/engine/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "backend/util/text.hpp"

namespace qv {

std::string error_kind_name(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return std::string(own->name());
    return "Exception";
}

std::string error_summary(const std::exception& error, std::size_t max_chars) {
    return error_kind_name(error) + ": " + std::string(text::utf8_prefix(error.what(), max_chars));
}

bool is_cancellation(const std::exception& error) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system && system->code() == boost::asio::error::operation_aborted;
}

}  // namespace qv

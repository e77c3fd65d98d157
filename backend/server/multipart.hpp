// multipart/form-data bodies (file uploads): the parts with their field names, file names, media
// types and bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/server/http.hpp"

namespace qv {

struct MultipartPart {
    std::string name;                     // the form field's name
    std::optional<std::string> filename;  // present for file fields (filename* preferred, decoded)
    std::string content_type;             // "text/plain" when the part names none
    Headers headers;
    std::string data;
};

// The boundary parameter of a multipart/form-data media type, or nothing when the type is another
// or names no boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Splits a multipart/form-data body into its parts, in order. Throws ApiError 400 "Expected a
// multipart/form-data body" when the media type is another, and "Malformed multipart body" when the
// body does not follow the boundary structure.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view content_type);

// The first part with that field name, or nullptr.
const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace qv

// Serving a folder of built front-end files: path normalisation, no escape from the folder, media
// types, a folder request answered with its index.html.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/server/http.hpp"

namespace qv {

class StaticFiles {
public:
    // Serves the files under `root`. The folder's real path is taken once here.
    explicit StaticFiles(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // The regular file a request path names, or nothing: segments "." and empty ones are skipped,
    // ".." and NUL bytes are refused, a folder means its index.html, and a file outside the folder
    // (through a symbolic link) is refused.
    std::optional<std::filesystem::path> resolve(std::string_view path) const;

    // The response to a GET or HEAD for the request's path, or nothing when no file matches (or the
    // method is another). HEAD answers the headers alone.
    std::optional<HttpResponse> serve(const HttpRequest& request) const;

private:
    std::filesystem::path root_;
};

// The media type for a file name's extension ("application/octet-stream" when unknown); text types
// carry "; charset=utf-8".
std::string_view media_type_for(const std::filesystem::path& file);

}  // namespace qv

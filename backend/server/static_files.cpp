// Static files. The request path is taken apart segment by segment so that no form of ".." (encoded
// ones are decoded before this) can leave the folder; a symbolic link pointing out is refused too.
#include "backend/server/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "backend/util/text.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The front end loads nothing from elsewhere and never runs inline script, so its files may name only
// their own origin; a model's or a document's text that slipped into the page as markup could then
// neither run script nor reach another server.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

constexpr std::array<std::pair<std::string_view, std::string_view>, 28> MEDIA_TYPES = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
}};

bool is_within(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c)
        if (c == candidate.end() || *r != *c) return false;
    return true;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

}  // namespace

std::string_view media_type_for(const fs::path& file) {
    const std::string ext = text::lower(file.extension().string());
    for (const auto& [e, type] : MEDIA_TYPES)
        if (e == ext) return type;
    return "application/octet-stream";
}

StaticFiles::StaticFiles(fs::path root) {
    std::error_code ec;
    root_ = fs::weakly_canonical(fs::absolute(root), ec);
    if (ec) root_ = fs::absolute(root).lexically_normal();
}

std::optional<fs::path> StaticFiles::resolve(std::string_view path) const {
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
    fs::path candidate = root_;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") return std::nullopt;
        candidate /= std::string(seg);
    }
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    fs::path real = fs::canonical(candidate, ec);
    if (ec || !is_within(root_, real)) return std::nullopt;
    return real;
}

std::optional<HttpResponse> StaticFiles::serve(const HttpRequest& request) const {
    if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
    auto file = resolve(request.path);
    if (!file) return std::nullopt;
    HttpResponse r;
    r.headers.set("Content-Type", media_type_for(*file));
    r.headers.set("X-Content-Type-Options", "nosniff");
    r.headers.set("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    // HEAD answers the length of the body it leaves out; the server keeps an explicit length as is.
    if (request.method == "HEAD") {
        std::error_code ec;
        r.headers.set("Content-Length", std::to_string(fs::file_size(*file, ec)));
    } else {
        r.body = read_file(*file);
    }
    return r;
}

}  // namespace qv

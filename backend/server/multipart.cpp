// multipart/form-data parsing. Part data is taken byte for byte between the CRLF that ends the part
// headers and the CRLF that precedes the next boundary line.
#include "backend/server/multipart.hpp"
#include "backend/util/text.hpp"

#include <algorithm>
#include <cctype>

namespace qv {

namespace {

constexpr std::string_view BLANKS = " \t";

[[noreturn]] void malformed() { throw ApiError(400, "Malformed multipart body"); }

// A parameter value: a quoted string (backslash escapes undone) or a token.
std::string unquote(std::string_view value) {
    value = text::trim(value, BLANKS);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

// Splits "type; a=1; b="x;y"" into its parameters (names lower case), honouring quotes.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view header) {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string_view> pieces;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '"' && (i == 0 || header[i - 1] != '\\')) quoted = !quoted;
        if (header[i] == ';' && !quoted) {
            pieces.push_back(header.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(header.substr(start));
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        auto eq = pieces[i].find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(text::lower(text::trim(pieces[i].substr(0, eq), BLANKS)), unquote(pieces[i].substr(eq + 1)));
    }
    return out;
}

std::optional<std::string> parameter(std::string_view header, std::string_view name) {
    for (auto& [k, v] : parameters(header))
        if (k == name) return v;
    return std::nullopt;
}

// RFC 5987 form: charset'language'percent-encoded.
std::string decode_extended(std::string_view value) {
    auto first = value.find('\'');
    auto second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::string(value);
    return percent_decode(value.substr(second + 1));
}

MultipartPart parse_part_headers(std::string_view block) {
    MultipartPart part;
    while (!block.empty()) {
        auto end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) malformed();
        part.headers.add(text::trim(line.substr(0, colon), BLANKS), text::trim(line.substr(colon + 1), BLANKS));
    }
    auto disposition = part.headers.get("Content-Disposition");
    if (!disposition || text::lower(text::trim(disposition->substr(0, disposition->find(';')), BLANKS)) != "form-data")
        malformed();
    auto name = parameter(*disposition, "name");
    if (!name) malformed();
    part.name = *name;
    if (auto extended = parameter(*disposition, "filename*"))
        part.filename = decode_extended(*extended);
    else
        part.filename = parameter(*disposition, "filename");
    part.content_type = part.headers.value("Content-Type", "text/plain");
    return part;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    if (text::lower(text::trim(content_type.substr(0, content_type.find(';')), BLANKS)) != "multipart/form-data")
        return std::nullopt;
    auto boundary = parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    return boundary;
}

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view content_type) {
    auto boundary = multipart_boundary(content_type);
    if (!boundary) throw ApiError(400, "Expected a multipart/form-data body");
    const std::string delimiter = "--" + *boundary;
    const std::string next_delimiter = "\r\n" + delimiter;

    std::vector<MultipartPart> parts;
    // A preamble may precede the first boundary line.
    std::size_t pos = delimiter.size();
    if (!body.starts_with(delimiter)) {
        auto first = body.find(next_delimiter);
        if (first == std::string_view::npos) malformed();
        pos = first + next_delimiter.size();
    }
    while (true) {
        if (body.substr(pos, 2) == "--") return parts;
        // Blanks may follow a boundary before its line end.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") malformed();
        pos += 2;
        auto header_end = body.find("\r\n\r\n", pos);
        if (header_end == std::string_view::npos) malformed();
        MultipartPart part = parse_part_headers(body.substr(pos, header_end - pos));
        std::size_t data_start = header_end + 4;
        auto data_end = body.find(next_delimiter, data_start);
        if (data_end == std::string_view::npos) malformed();
        part.data = std::string(body.substr(data_start, data_end - data_start));
        parts.push_back(std::move(part));
        pos = data_end + next_delimiter.size();
    }
}

const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name) {
    for (const auto& part : parts)
        if (part.name == name) return &part;
    return nullptr;
}

}  // namespace qv

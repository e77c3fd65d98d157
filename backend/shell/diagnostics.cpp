// Log noise, line levels, secret redaction and reading the log's end.
#include "backend/shell/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "backend/util/regex.hpp"
#include "backend/util/text.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ACCESS_MARK = " - \"";

constexpr std::string_view CHATTER_PREFIXES[] = {
    "connection open",   "connection closed",          "Started server process",
    "Waiting for application startup", "Application startup complete", "Shutting down",
    "Finished server process",          "server:Server running on",     "Server running on",
};

constexpr std::string_view POLLING_PATHS[] = {
    "/run/status",        "/stream-tree",       "/phase1 HTTP",       "/rounds HTTP",
    "/consensus HTTP",    "/shorttails HTTP",   "/interrupts HTTP",   "/documents HTTP",
    "/lock HTTP",         "/health HTTP",       "/settings/keys",     "/settings/onboarding-status",
    "/settings/status-check", "/settings/help", "/settings/catalog",  "/presets/",
    "/sessions HTTP",     "/sessions/cost-preview",
};

constexpr std::string_view LEVEL_WORDS[] = {"DEBUG", "INFO", "WARNING", "WARN", "ERROR", "CRITICAL", "FATAL"};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Replaces every match of `pattern` in `line` by its preview.
std::string replace_matches(const std::string& line, const Regex& pattern) {
    std::string out;
    std::size_t last = 0;
    while (auto match = pattern.find(line, last)) {
        const auto at = static_cast<std::size_t>(match->data() - line.data());
        out.append(line, last, at - last);
        out += redaction_preview(*match);
        last = at + match->size();
    }
    out.append(line, last);
    return out;
}

const std::vector<Regex>& secret_patterns() {
    static const std::vector<Regex> patterns = [] {
        std::vector<Regex> p;
        p.emplace_back(R"(bearer\s+[A-Za-z0-9._-]+)", Regex::CASELESS);
        p.emplace_back(R"(sk-(?:proj-)?[A-Za-z0-9]{20,})");
        p.emplace_back(R"(sk-ant-[A-Za-z0-9_-]{20,})");
        p.emplace_back(R"(AIza[A-Za-z0-9_-]{30,})");
        p.emplace_back(R"(\b[a-z]{2}_[A-Za-z0-9]{20,})");
        p.emplace_back(R"(\?token=[A-Za-z0-9_-]+)");
        p.emplace_back(R"(&token=[A-Za-z0-9_-]+)");
        // Pairing links carry the app token, and query-string keys carry vendor keys. A value already
        // cut out ("[REDACTED]") is left as it is.
        p.emplace_back(R"(\b(?:pair|api_key|key)=[^&\s"'<>\[\]]+)");
        return p;
    }();
    return patterns;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string read_range(const fs::path& file, std::uint64_t from, std::uint64_t to) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot open {}", file.string()));
    in.seekg(static_cast<std::streamoff>(from));
    std::string data(to - from, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

}  // namespace

bool is_noise(std::string_view line) {
    if (!line.starts_with("INFO:")) return false;
    std::string_view rest = text::trim_left(line.substr(5), " \t");
    for (auto prefix : CHATTER_PREFIXES)
        if (rest.starts_with(prefix)) return true;
    std::size_t mark = line.find(ACCESS_MARK);
    if (mark == std::string_view::npos) return false;
    if (line.find("\"WebSocket /") != std::string_view::npos) return true;
    for (auto path : POLLING_PATHS)
        if (line.find(path) != std::string_view::npos) return true;
    // A bare session read: GET /sessions/<id> with nothing after the id.
    static const Regex bare_read(R"( - "GET /sessions/[^/"?\s]+ HTTP)");
    return bare_read.matches(line);
}

std::string line_level(std::string_view line) {
    for (auto word : LEVEL_WORDS) {
        if (line.starts_with(word) && (line.size() == word.size() || !is_word_char(line[word.size()])))
            return word == "WARNING" ? "WARN" : std::string(word);
    }
    std::string lowered = text::lower(line);
    if (text::contains_any(lowered, {"error", "exception", "traceback", "critical", "failed", "fatal"})) return "ERROR";
    if (text::contains_any(lowered, {"warn", "retry", "stuck", "stall", "degraded"})) return "WARN";
    if (lowered.find("debug") != std::string::npos) return "DEBUG";
    return "INFO";
}

std::string redaction_preview(std::string_view match) {
    if (text::utf8_length(match) <= 10) return "[REDACTED]";
    return fmt::format("{}…[REDACTED]…{}", match.substr(0, 4), match.substr(match.size() - 3));
}

SecretRedactor::SecretRedactor(std::vector<std::string> exact_secrets) {
    for (auto& secret : exact_secrets) {
        std::string trimmed(text::trim(secret));
        if (trimmed.size() >= 8) exact_.push_back(std::move(trimmed));
    }
    // Longer secrets first, so that a secret containing another is cut whole.
    std::sort(exact_.begin(), exact_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretRedactor::redact(std::string_view line) const {
    std::string out(line);
    for (const auto& secret : exact_) {
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10))
            out.replace(at, secret.size(), "[REDACTED]");
    }
    for (const auto& pattern : secret_patterns()) out = replace_matches(out, pattern);
    return out;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = length > 0 && i + length <= text.size() && !(length == 2 && c < 0xC2);
        for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok && length == 3) {
            auto c1 = static_cast<unsigned char>(text[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
        }
        if (ok && length == 4) {
            auto c1 = static_cast<unsigned char>(text[i + 1]);
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

LogWindow read_log_window(const fs::path& file, std::uint64_t window) {
    const std::uint64_t size = fs::file_size(file);
    const std::uint64_t start = size > window ? size - window : 0;
    LogWindow result;
    result.cut = start > 0;
    std::string data = read_range(file, start, size);
    result.end_offset = start + data.size();
    // A last line without its line end is still being written: the follower picks it up whole.
    std::size_t complete = data.rfind('\n');
    if (complete == std::string::npos) {
        result.end_offset = start;
        data.clear();
    } else {
        result.end_offset = start + complete + 1;
        data.resize(complete + 1);
    }
    result.lines = split_lines(valid_utf8(data));
    if (result.cut && !result.lines.empty()) result.lines.erase(result.lines.begin());
    return result;
}

LogFollower::LogFollower(fs::path file, std::uint64_t offset) : file_(std::move(file)), offset_(offset) {}

std::vector<std::string> LogFollower::read_new_lines() {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file_, ec);
    if (ec) return {};
    if (size < offset_ + partial_.size()) {  // truncated or replaced: start again from its beginning
        offset_ = 0;
        partial_.clear();
    }
    const std::uint64_t from = offset_ + partial_.size();
    if (size <= from) return {};
    std::string data;
    try {
        data = read_range(file_, from, size);
    } catch (const std::exception&) {
        return {};
    }
    partial_ += data;
    std::size_t complete = partial_.rfind('\n');
    if (complete == std::string::npos) return {};
    std::string done = partial_.substr(0, complete + 1);
    partial_.erase(0, complete + 1);
    offset_ += done.size();
    return split_lines(valid_utf8(done));
}

std::vector<std::string> support_log_tail(const fs::path& file, int lines, const SecretRedactor& redactor) {
    if (lines <= 0) return {};
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    try {
        const std::uint64_t window = std::max<std::uint64_t>(static_cast<std::uint64_t>(lines) * 600, 200000);
        const std::uint64_t size = fs::file_size(file);
        const std::uint64_t start = size > window ? size - window : 0;
        std::vector<std::string> all = split_lines(valid_utf8(read_range(file, start, size)));
        if (start > 0 && !all.empty()) all.erase(all.begin());
        std::vector<std::string> kept;
        for (auto& line : all)
            if (!line.empty() && !is_noise(line)) kept.push_back(redactor.redact(line));
        if (kept.size() > static_cast<std::size_t>(lines)) kept.erase(kept.begin(), kept.end() - lines);
        return kept;
    } catch (const std::exception& e) {
        return {fmt::format("[support: log read failed — {}]", e.what())};
    }
}

}  // namespace qv::shell

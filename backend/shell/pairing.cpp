// Pairing links, QR rendering and the start-up banner.
#include "backend/shell/pairing.hpp"

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include <string>

#include "backend/runtime/links.hpp"
#include "backend/util/text.hpp"

namespace qv::shell {

namespace {

constexpr int SVG_MODULE_UNITS = 8;
constexpr int QUIET_ZONE_MODULES = 2;
constexpr std::size_t BOX_INNER_WIDTH = 46;

qrcodegen::QrCode encode(std::string_view text) {
    try {
        return qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    } catch (const qrcodegen::data_too_long& e) {
        throw std::length_error(e.what());
    }
}

// Dark or light, with the quiet zone counted as light.
bool dark(const qrcodegen::QrCode& code, int x, int y) {
    return x >= 0 && y >= 0 && x < code.getSize() && y < code.getSize() && code.getModule(x, y);
}

std::string box_line(std::string_view content) {
    std::size_t width = text::utf8_length(content);
    std::string padding(width < BOX_INNER_WIDTH ? BOX_INNER_WIDTH - width : 0, ' ');
    return fmt::format("  │{}{}│\n", content, padding);
}

std::string box_rule(std::string_view left, std::string_view right) {
    std::string rule;
    for (std::size_t i = 0; i < BOX_INNER_WIDTH; ++i) rule += "─";
    return fmt::format("  {}{}{}\n", left, rule, right);
}

}  // namespace

std::string pairing_url(std::string_view host, std::string_view token) {
    return runtime::frontend_url_on(host, fmt::format("/?pair={}", token));
}

std::string qr_svg(std::string_view text) {
    const qrcodegen::QrCode code = encode(text);
    const int side = (code.getSize() + 2 * QUIET_ZONE_MODULES) * SVG_MODULE_UNITS;
    std::string path;
    for (int y = 0; y < code.getSize(); ++y) {
        for (int x = 0; x < code.getSize(); ++x) {
            if (!code.getModule(x, y)) continue;
            path += fmt::format("M{},{}h{}v{}h-{}z", (x + QUIET_ZONE_MODULES) * SVG_MODULE_UNITS,
                                (y + QUIET_ZONE_MODULES) * SVG_MODULE_UNITS, SVG_MODULE_UNITS, SVG_MODULE_UNITS,
                                SVG_MODULE_UNITS);
        }
    }
    return fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}">)"
        R"(<rect width="{0}" height="{0}" fill="#ffffff"/><path d="{1}" fill="#000000"/></svg>)",
        side, path);
}

std::string qr_terminal(std::string_view text) {
    const qrcodegen::QrCode code = encode(text);
    const int first = -QUIET_ZONE_MODULES;
    const int last = code.getSize() + QUIET_ZONE_MODULES;  // one past the end
    std::string out;
    for (int y = first; y < last; y += 2) {
        out += "\x1b[30;107m";  // black on bright white
        for (int x = first; x < last; ++x) {
            bool top = dark(code, x, y);
            bool bottom = y + 1 < last && dark(code, x, y + 1);
            out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        out += "\x1b[0m\n";
    }
    return out;
}

std::string banner_line(std::string_view token) {
    std::string_view head = token.substr(0, 6);
    std::string_view tail = token.size() > 6 ? token.substr(token.size() - 6) : token;
    return fmt::format("pairing token: {}  (short: {}…{})", token, head, tail);
}

std::string terminal_link(std::string_view url, std::string_view label) {
    return fmt::format("\x1b]8;;{}\x1b\\{}\x1b]8;;\x1b\\", url, label.empty() ? url : label);
}

std::string format_banner(const BannerFacts& facts) {
    std::string out = "\n";
    out += box_rule("┌", "┐");
    out += box_line(fmt::format("  Quorvane  v{}", facts.version));
    out += box_line(fmt::format("  Backend ready  ({})", facts.build_mode));
    out += box_rule("└", "┘");
    out += "\n";
    out += fmt::format("  🌐  {}\n", terminal_link(facts.local_url));
    if (facts.lan_url) out += fmt::format("  📱  {}  (LAN / phone)\n", terminal_link(*facts.lan_url));
    out += "\n";
    out += fmt::format("  🔑  {}\n\n", banner_line(facts.token));
    if (facts.qr_url) {
        try {
            out += qr_terminal(*facts.qr_url);
            out += "\n";
        } catch (const std::length_error&) {
            // A link too long for a QR code still has the token line above it.
        }
    }
    if (facts.storage_source) {
        out += fmt::format("  🔒  Storage encryption: active  (master key: {})\n\n", *facts.storage_source);
    } else {
        out += fmt::format("  ⚠️  Storage encryption unavailable: {}\n\n", facts.storage_error);
    }
    return out;
}

}  // namespace qv::shell

// How another device gets the app token: the pairing link, its QR code (SVG for the page, half blocks
// for the terminal) and the start-up banner that shows the token, the links and the storage state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

// "http://<host>:<front-end port>/?pair=<token>"; `host` is the LAN address. Never throws.
std::string pairing_url(std::string_view host, std::string_view token);

// The QR code of `text` (error correction M) as SVG text: 8 units per module, a quiet zone of two
// modules, a white background (a transparent one leaves scanners nothing to contrast with), no XML
// declaration. Throws std::length_error when the text does not fit in a QR code.
std::string qr_svg(std::string_view text);

// The QR code of `text` for a terminal: two module rows per text line drawn with half blocks, black
// on white through ANSI colours (so a dark terminal theme does not invert it), quiet zone of two
// modules, each line ending with a colour reset and '\n'. Throws std::length_error as qr_svg.
std::string qr_terminal(std::string_view text);

// "pairing token: <token>  (short: <first 6>…<last 6>)".
std::string banner_line(std::string_view token);

// A terminal hyperlink (OSC 8) to `url` showing `label` (the URL itself when empty).
std::string terminal_link(std::string_view url, std::string_view label = {});

// What the banner shows; gathered by the caller so that formatting stays free of system calls.
struct BannerFacts {
    std::string version;
    std::string build_mode;
    std::string local_url;              // the front end on this machine
    std::optional<std::string> lan_url; // the front end on the LAN address; no LAN line without it
    std::string token;
    std::optional<std::string> qr_url;  // the pairing link drawn as a QR code after the token line
    std::optional<std::string> storage_source;  // master key source when storage encryption works
    std::string storage_error;                  // why it does not, otherwise
};

// The banner text, box to storage line, each line ending in '\n'.
std::string format_banner(const BannerFacts& facts);

}  // namespace qv::shell

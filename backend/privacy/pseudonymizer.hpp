// The pseudonymiser and image OCR over Mistral: the model only finds the private entities of a text
// and returns them as a list; the replacement by placeholders happens here, locally, with the
// session's table, so that numbering stays stable across every text of the session. Images are read
// by Mistral's vision model first. There is no fallback to any other vendor: when Mistral cannot be
// used the caller refuses the save (PseudonymizerUnavailable, answered with 503).
//
// Lengths and cut points are counted in code points.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/privacy/privacy_mapping.hpp"

namespace qv::privacy {

// Mistral cannot be used for pseudonymisation or OCR: no key, unreachable, refused, out of credit,
// or an answer outside the protocol. The message is meant for the user and never quotes the vendor's
// answer (which may echo the text).
QV_DEFINE_ERROR(PseudonymizerUnavailable, PrivacyError);

inline constexpr std::string_view PSEUDONYMIZER_MODEL = "mistral-large-latest";
inline constexpr std::string_view OCR_MODEL = "pixtral-large-latest";
inline constexpr std::size_t CHUNK_THRESHOLD_CHARS = 50000;
inline constexpr std::size_t CHUNK_TARGET_CHARS = 40000;
inline constexpr std::size_t MAX_INPUT_CHARS = 80000;
inline constexpr std::size_t MIN_CHUNK_CHARS_FOR_SPLIT_RETRY = 1500;
inline constexpr std::array<std::string_view, 5> OCR_MIME_TYPES{"image/jpeg", "image/jpg", "image/png",
                                                                "image/webp", "image/gif"};

struct PseudonymizeResult {
    std::string pseudonymized_text;
    PrivacyMapping mapping;  // the updated table; the caller stores it after every successful call
    std::vector<PrivacyMapping::Pair> new_entities;  // found by this call, in order found
    std::vector<std::string> warnings;
};

struct PseudonymizerOptions {
    std::string model = std::string(PSEUDONYMIZER_MODEL);
    std::string ocr_model = std::string(OCR_MODEL);
    // Seconds before the 2nd, 3rd and 4th attempt (scaled by the process-wide retry-wait factor).
    std::array<double, 3> retry_waits{5.0, 20.0, 60.0};
    std::chrono::milliseconds client_timeout{std::chrono::seconds(300)};
    std::chrono::milliseconds attempt_bound{std::chrono::seconds(600)};
};

// The text with every private entity replaced by its placeholder, the table grown by what was
// found. Blank text comes back unchanged without a call; more than CHUNK_THRESHOLD_CHARS is cut
// into chunks of about CHUNK_TARGET_CHARS at blank lines, processed in order; a chunk whose answer
// was cut at the output limit is halved and retried. Throws PseudonymizerUnavailable.
awaitable<PseudonymizeResult> pseudonymize(std::string text, PrivacyMapping mapping,
                                           PseudonymizerOptions options = {});

// The verbatim text of an image (not yet pseudonymised), read by Mistral's vision model. Throws
// PseudonymizerUnavailable for empty bytes, a media type outside OCR_MIME_TYPES, a missing key, a
// refused or failing call, an answer cut at its limit or holding no text.
awaitable<std::string> ocr_image(std::string image_bytes, std::string mime, PseudonymizerOptions options = {});

// Whether `mime` (any case) is one of OCR_MIME_TYPES.
bool is_ocr_mime(std::string_view mime);

// Where a chunk of `text` is halved: [first half end, second half start) in bytes. Prefers the blank
// line nearest the middle (the earliest on a tie), then the nearest line break, then the nearest
// ". " (the point stays with the first half), then a hard cut at the middle code point.
std::pair<std::size_t, std::size_t> halving_cut(std::string_view text);

// The chunks of a long text: paragraphs (split at "\n\n") joined while they fit CHUNK_TARGET_CHARS;
// a longer paragraph is a chunk of its own.
std::vector<std::string> split_into_chunks(std::string_view text);

}  // namespace qv::privacy

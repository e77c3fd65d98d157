// The fact digest: a compact Markdown summary of one document's facts written by the small
// summariser model, with letterheads, greetings, signatures and disclaimers dropped. Images go to
// the model as image blocks, so it reads them itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/errors.hpp"

namespace qv {

// The digest call could not be made or failed; the store falls back to the raw text.
QV_DEFINE_ERROR(DigestUnavailable, Error);

// Texts of fewer words than this are their own digest (no model call).
inline constexpr std::size_t DIGEST_MIN_WORDS = 200;
// The vendor's limit on one image block.
inline constexpr std::size_t MAX_DIGEST_IMAGE_BYTES = 5 * 1024 * 1024;
// The whole digest attempt, on top of the client's own time-out.
inline constexpr double DIGEST_ATTEMPT_SECONDS = 75.0;

extern const std::string_view FACT_DIGEST_SYSTEM_PROMPT;

// White-space separated words.
std::size_t count_words(std::string_view text);

// Whether an image of this media type and size may go to the vision model: JPEG, PNG, GIF or WebP of
// at most MAX_DIGEST_IMAGE_BYTES.
bool image_fits_digest(std::string_view mime, std::size_t size);

// Whether the text path would call the model (at least DIGEST_MIN_WORDS words after trimming).
bool text_needs_model_digest(std::string_view text);

// The digest of a text (or, with `image_bytes`, of an image): one Anthropic Messages call, no
// retries, bounded by DIGEST_ATTEMPT_SECONDS. A blank text gives "" and a short one itself, without
// a call. Throws DigestUnavailable "No Anthropic API key available for digest", "Haiku digest timed
// out for '<name>'", "Haiku digest API error for '<name>': <error>", "Haiku returned empty digest for
// '<name>'".
awaitable<std::string> extract_fact_digest(std::string raw_text, SummariserConfig config,
                                           std::optional<std::string> document_name = std::nullopt,
                                           std::optional<std::string> image_bytes = std::nullopt,
                                           std::optional<std::string> image_mime = std::nullopt);

}  // namespace qv

// The digest request (one attempt, bounded) and its prompt.
#include "backend/documents/fact_digest.hpp"

#include <fmt/format.h>

#include <chrono>

#include "backend/constants.hpp"
#include "backend/net/deadline.hpp"
#include "backend/panel/vendor_api.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/json.hpp"
#include "backend/util/text.hpp"

namespace qv {

// The system prompt of every digest call, text or image alike; the image path adds its own
// instruction in the user turn instead of changing this prompt.
const std::string_view FACT_DIGEST_SYSTEM_PROMPT =
    "You are a factual-content extractor for a professional analyst panel that debates consequential "
    "real-world topics (medical, legal, technical, financial). Given the raw text of ONE document, produce "
    "a compact Markdown digest that keeps every fact a professional would cite and drops every boilerplate "
    "element.\n"
    "\n"
    "PRESERVE verbatim or near-verbatim:\n"
    "- Dates, periods and identifiers (case numbers, order ids, sample ids).\n"
    "- Numeric values with their units, including reference ranges.\n"
    "- Names of conditions, procedures, medications, products, methods, regulations and standards, with "
    "dosages and frequencies.\n"
    "- Diagnoses, findings, conclusions and recommendations.\n"
    "- Cited sources (authors, titles, journals, URLs, paragraphs of law).\n"
    "- Explicit negations (\"no evidence of ...\", \"not indicated\").\n"
    "- Tables and lists of values, keeping their structure.\n"
    "- Timeline events with their dates.\n"
    "\n"
    "DROP:\n"
    "- Letterhead, office address, contact details and fax numbers.\n"
    "- Salutations (\"Sehr geehrte Damen und Herren\", \"Dear Sir or Madam\").\n"
    "- Pleasantries and framing paragraphs without facts.\n"
    "- Signature block, closing formulas and stamps.\n"
    "- Page numbers, repeated headers and footers, continuation markers.\n"
    "- Legal disclaimers, privacy notices and data-protection boilerplate.\n"
    "- Generic closing paragraphs.\n"
    "\n"
    "FORMATTING:\n"
    "- Use Markdown headings and bullet lists.\n"
    "- Keep the document's original language; do not translate.\n"
    "- If the document is already short and dense (< 200 words of non-boilerplate content), reproduce it "
    "nearly verbatim.\n"
    "- On ambiguous lines prefer over-preservation. When uncertain, keep.\n"
    "\n"
    "Return ONLY the digest markdown. No preamble, no meta-commentary.";

namespace {

// Sent as the text block after the image, so one call both reads the image and writes its digest.
constexpr std::string_view IMAGE_INSTRUCTION =
    "OCR this image AND produce the factual digest. The digest rules in the system prompt still apply: keep "
    "every value, date, measurement, diagnosis, citation; drop letterhead / pleasantries / signatures. "
    "Respond in the document's original language.";

// Yields " — <name>" only for a present, non-empty name, else nothing; a name "scan.pdf" makes the
// text header "DOCUMENT — scan.pdf:", and no name makes it "DOCUMENT:".
std::string name_suffix(const std::optional<std::string>& name) {
    return name && !name->empty() ? " — " + *name : std::string();
}

// An absent name gives "''", so the error messages keep their quoted form either way.
std::string quoted(const std::optional<std::string>& name) { return "'" + name.value_or("") + "'"; }

}  // namespace

// Counts each switch from a space byte to a non-space byte; "  a b\tc " gives 3. Only bytes in
// text::ASCII_SPACE separate words, so any other byte, including parts of multi-byte characters,
// counts as word text.
std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (char c : text) {
        const bool space = text::ASCII_SPACE.find(c) != std::string_view::npos;
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// The media type is lowercased first, so "IMAGE/PNG" passes; "image/jpg" is accepted here and
// rewritten to "image/jpeg" when the request is built, and a zero size is rejected.
bool image_fits_digest(std::string_view mime, std::size_t size) {
    const std::string m = text::lower(mime);
    const bool supported = m == "image/jpeg" || m == "image/jpg" || m == "image/png" || m == "image/gif" ||
                           m == "image/webp";
    return supported && size > 0 && size <= MAX_DIGEST_IMAGE_BYTES;
}

// Trimming first means surrounding white space never changes the answer; with DIGEST_MIN_WORDS at
// 200, a 199-word text is its own digest.
bool text_needs_model_digest(std::string_view text) { return count_words(text::trim(text)) >= DIGEST_MIN_WORDS; }

awaitable<std::string> extract_fact_digest(std::string raw_text, SummariserConfig config,
                                           std::optional<std::string> document_name,
                                           std::optional<std::string> image_bytes,
                                           std::optional<std::string> image_mime) {
    // Image bytes that are present but empty count as no image, so the call falls to the text
    // path.
    const bool image = image_bytes.has_value() && !image_bytes->empty();
    const std::string trimmed(text::trim(raw_text));
    // The blank and short text cases return before the key lookup, so they never need a key; an
    // image skips both checks, even with blank text.
    if (!image) {
        if (trimmed.empty()) co_return std::string();
        if (!text_needs_model_digest(trimmed)) co_return trimmed;
    }
    // A missing or empty key throws before any request is built.
    auto key = co_await get_key_async("anthropic");
    if (!key || key->empty()) throw DigestUnavailable("No Anthropic API key available for digest");

    ChatRequest request;
    request.provider = Provider::anthropic;
    request.model = config.model;
    request.system = std::string(FACT_DIGEST_SYSTEM_PROMPT);
    request.max_tokens = MaxTokens::COMPRESSION_DIGEST;
    request.temperature = Temperatures::COMPRESSION;
    request.anthropic_system = SystemPromptForm::plain;
    // The client's own time-out; the deadline around the call below bounds the whole attempt on
    // top of it.
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(Timeouts::NLI_JUDGE_SECONDS * 1000));
    if (image) {
        // A missing or empty media type is sent as "image/jpeg".
        std::string mime = image_mime && !image_mime->empty() ? *image_mime : std::string("image/jpeg");
        if (mime == "image/jpg") mime = "image/jpeg";
        request.user_content = json::array(
            {json{{"type", "image"},
                  {"source", {{"type", "base64"}, {"media_type", mime}, {"data", base64_encode(*image_bytes)}}}},
             json{{"type", "text"},
                  {"text", fmt::format("IMAGE{}\n\n{}", name_suffix(document_name), IMAGE_INSTRUCTION)}}});
    } else {
        // The trimmed text is sent, not the raw one.
        request.user_content = json::array(
            {json{{"type", "text"},
                  {"text", fmt::format("DOCUMENT{}:\n\n{}\n\nProduce the factual digest now.", name_suffix(document_name),
                                       trimmed)}}});
    }
    // An answer left empty after with_deadline is taken as the deadline having passed.
    std::optional<ChatAnswer> answer;
    try {
        answer = co_await with_deadline(call_vendor(std::move(request)),
                                        std::chrono::milliseconds(static_cast<std::int64_t>(DIGEST_ATTEMPT_SECONDS * 1000)));
    } catch (const VendorError& e) {
        // A missing key reported by the vendor call gets the same message as the lookup failure
        // above, so callers see one message for both.
        if (e.failure() == VendorFailure::missing_key)
            throw DigestUnavailable("No Anthropic API key available for digest");
        // Only VendorError is translated; any other exception from the call escapes unchanged.
        throw DigestUnavailable(fmt::format("Haiku digest API error for {}: {}", quoted(document_name), e.what()));
    }
    if (!answer) throw DigestUnavailable("Haiku digest timed out for " + quoted(document_name));
    // The answer is trimmed, so a reply of only white space counts as empty.
    std::string digest(text::trim(answer->text()));
    if (digest.empty()) throw DigestUnavailable("Haiku returned empty digest for " + quoted(document_name));
    co_return digest;
}

}  // namespace qv

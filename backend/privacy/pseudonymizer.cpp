// Pseudonymisation (entity detection by Mistral, replacement here) and image OCR: the prompts, the
// chunking and halving, the retry ladder and the reading of the model's answers.
#include "backend/privacy/pseudonymizer.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "backend/net/deadline.hpp"
#include "backend/panel/lenient_json.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/panel/vendor_api.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv::privacy {
namespace {

LogChannel& log() {
    static LogChannel channel("privacy.pseudonymizer");
    return channel;
}

constexpr int MAX_ATTEMPTS = 4;
// Thrown at once, without retrying, when the vendor reports that the account has no credit left.
constexpr std::string_view QUOTA_MESSAGE =
    "Mistral-Guthaben erschöpft — unter https://console.mistral.ai/billing → Billing aufladen. Mandatsmodus "
    "erfordert Mistral.";

// The model is asked only for a list of entities and warnings; parse_answer insists on
// "new_entities", register_entities reads "original", "placeholder" and "type" from each item, and
// the replacement itself happens locally in apply_mapping. The ten types named at the end are the
// ones is_entity_type accepts.
constexpr std::string_view SYSTEM_PROMPT = R"(Du bist ein ENTITÄTEN-DETEKTOR für deutsche juristische, medizinische und wirtschaftliche Texte von Rechtsanwälten, Steuerberatern und Ärzten. Die Texte unterliegen der beruflichen Schweigepflicht (§ 203 StGB, § 43 BRAO, § 9 StBerG).

AUFGABE: Finde ALLE privaten Entitäten im TEXT und gib sie als Liste zurück. Kopiere oder verändere den Text NICHT — die Ersetzung geschieht lokal per exakter Zeichenkettenersetzung. Entitäten, die bereits in EXISTING_MAPPING stehen, behalten ihren Platzhalter. Die Konsistenz über alle Dokumente ist absolut.

WICHTIG: Gib KEIN Feld "pseudonymized_text" zurück (es wird ignoriert und verschwendet Ausgabe-Tokens). Jede unmaskierte private Entität muss in "new_entities" erscheinen. Lieber ein False-Positive als ein übersehener Mandantenname.

ERSETZEN (PRIVATE IDENTIFIKATOREN):
1. Namen natürlicher Personen (Mandanten, Zeugen, Gegner, Ärzte, Anwälte, Mitarbeiter, Familienangehörige) → PERSON_NN
2. Firmennamen (GbR, OHG, KG, GmbH, UG, AG, e.V., e.K.), ausgenommen börsennotierte Aktiengesellschaften → ORG_NN
3. Straßen mit Hausnummer → STREET_NN
4. Vollständige Adressen (Straße, PLZ, Ort) → ADDR_NN
5. Orte unter 500.000 Einwohnern → CITY_NN
6. Telefonnummern (Festnetz und Mobil) → PHONE_NN
7. E-Mail-Adressen → EMAIL_NN
8. IBAN, BIC und Kontonummern → IBAN_NN
9. Private, unveröffentlichte Aktenzeichen und interne Nummern → CASE_NN
10. Geburtsdaten → DOB_NN

BEIBEHALTEN: Paragraphen und Artikel (§ 280 BGB, Art. 6 DSGVO), veröffentlichte Gerichtsentscheidungen (BGH V ZR 123/22, EuGH C-311/18), Gesetze, Verordnungen und Richtlinien, Berufsbezeichnungen, Großstädte als Gerichtsorte (Berlin, Hamburg, München, Frankfurt am Main, Köln, Stuttgart, Düsseldorf, Leipzig, Dortmund, Essen, Bremen, Dresden, Hannover, Nürnberg, Karlsruhe, Luxemburg, Straßburg), Behörden, Personen des öffentlichen Lebens in ihrer öffentlichen Rolle. Im Zweifel → PSEUDONYMISIEREN.

QUASI-IDENTIFIER WARNUNGEN: Enthält der Eingabetext selbst Merkmalsbündel, die eine Person trotz Platzhaltern wiedererkennbar machen (ein sehr kleines Unternehmen mit Ort, Funktion und Geburtsjahr; ein seltener Beruf in einer kleinen Stadt; eine ungewöhnliche Häufung von Diagnosen mit Alter und Region), füge eine kurze deutsche Warnung zu "warnings" hinzu, die nur tatsächlich im Text vorhandene Merkmale nennt und niemals die Beispiele dieses Prompts. Sonst gib eine leere Liste zurück.

IDEMPOTENZ: Platzhalter der Form PREFIX_NN sind keine neuen Entitäten. Gib eine leere "new_entities"-Liste zurück, außer es stehen unmaskierte echte Entitäten daneben.

OUTPUT FORMAT: Gib ausschliesslich valides JSON zurück, keine Einleitung, kein Code-fence.
{"new_entities": [{"original": "Max Mustermann", "placeholder": "PERSON_01", "type": "PERSON"}, {"original": "Muster Bau GmbH", "placeholder": "ORG_01", "type": "ORG"}], "warnings": ["Quasi-Identifier erkannt: ..."]}

"original" muss den exakten Text der Eingabe enthalten (Groß-/Kleinschreibung, Umlaute, Leerzeichen, Satzzeichen), denn die lokale Ersetzung ist zeichengenau. Bei Namen mit akademischem Titel gib die kanonische Form ohne Titel an, damit der Titel im Text stehen bleibt.
Verwende ausschliesslich die Typen: PERSON, ORG, ADDR, STREET, CITY, PHONE, EMAIL, IBAN, CASE, DOB.)";

// The answer to this prompt is taken as plain text: ocr_image only trims it and never parses it as
// JSON.
constexpr std::string_view OCR_PROMPT =
    "Du bist ein OCR-System. Gib den vollständigen sichtbaren Text des Bildes WORTGETREU wieder: Orthografie, "
    "Groß- und Kleinschreibung, Umlaute, Bindestriche und Abkürzungspunkte exakt erhalten. Nichts hinzufügen, "
    "nichts zusammenfassen, nichts übersetzen. Mehrere Spalten oder Tabellen in sinnvoller Lesereihenfolge (von "
    "oben nach unten, von links nach rechts). Gib ausschliesslich den extrahierten Text zurück, KEIN Vorwort, KEIN "
    "Kommentar, KEIN JSON.";

// What one attempt ladder ended with: the answer text, or the output cut at its limit.
struct CallOutcome {
    // When set, the answer hit its max_tokens limit and `text` stays empty; process_chunk halves
    // the chunk, ocr_image gives up.
    bool truncated = false;
    std::string text;
};

// The user-facing texts of one caller (pseudonymiser or OCR).
struct CallTexts {
    std::string_view what;          // for the log: "Mistral pseudonymize", "Pixtral OCR"
    // Thrown unchanged when no API key is configured.
    std::string_view missing_key;
    std::string_view no_choices;
    std::string_view auth_prefix;   // followed by the status
    std::string_view auth_suffix;
    std::string_view rejected_prefix;
    // A runtime format string taking two arguments: the number of retries (MAX_ATTEMPTS - 1, so 3)
    // and the last recorded error.
    std::string_view unreachable;   // fmt with retries and the last error
};

// The failure as the user sees it: the HTTP status and kind, never the vendor's answer text.
std::string describe(const VendorError& error) {
    // Status 0 stands for an attempt that got no HTTP answer at all.
    if (error.status() == 0) return "no answer (connection failed or timed out)";
    return fmt::format("HTTP {}", error.status());
}

// Runs one request up to MAX_ATTEMPTS times. Only transient vendor failures and attempts that
// outrun options.attempt_bound are retried; a missing or rejected key, a permanent refusal,
// exhausted credit and an answer without choices end the ladder at once. With the default waits
// the 2nd, 3rd and 4th attempts start 5, 20 and 60 seconds (times the retry factor) after the
// previous failure.
awaitable<CallOutcome> call_with_retries(ChatRequest request, const PseudonymizerOptions& options,
                                         const CallTexts& texts) {
    std::string last_error;
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     scaled_retry_wait(options.retry_waits[static_cast<std::size_t>(attempt - 2)]));
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::optional<ChatAnswer> answer;
        // Made outside the try block: GCC 12 destroys the argument temporaries of a call awaited
        // inside one twice.
        auto attempt_call = with_deadline(call_vendor(request), options.attempt_bound);
        try {
            answer = co_await std::move(attempt_call);
        } catch (const VendorError& error) {
            switch (error.failure()) {
                case VendorFailure::missing_key:
                    throw PseudonymizerUnavailable(std::string(texts.missing_key));
                case VendorFailure::rejected_key:
                    throw PseudonymizerUnavailable(
                        fmt::format("{}{}{}", texts.auth_prefix, describe(error), texts.auth_suffix));
                case VendorFailure::permanent:
                    throw PseudonymizerUnavailable(fmt::format("{}{}", texts.rejected_prefix, describe(error)));
                case VendorFailure::no_credit:
                    throw PseudonymizerUnavailable(std::string(QUOTA_MESSAGE));
                case VendorFailure::transient:
                    last_error = describe(error);
                    log().warning("{} attempt {}/{} failed: {}", texts.what, attempt, MAX_ATTEMPTS, last_error);
                    // This continue belongs to the for loop, so the next attempt starts after its
                    // wait.
                    continue;
            }
        }
        // An empty optional without an exception means with_deadline cut the attempt off at
        // attempt_bound.
        if (!answer) {
            last_error = "attempt timed out";
            log().warning("{} attempt {}/{} timed out after {:.0f}s", texts.what, attempt, MAX_ATTEMPTS,
                          std::chrono::duration<double>(options.attempt_bound).count());
            continue;
        }
        if (!answer->has_choices) throw PseudonymizerUnavailable(std::string(texts.no_choices));
        // Partial output is thrown away; the caller decides whether a smaller input is worth
        // another try.
        if (answer->truncated) co_return CallOutcome{true, {}};
        co_return CallOutcome{false, answer->text()};
    }
    // Reached only when every attempt failed transiently or timed out; last_error holds the
    // outcome of the final attempt.
    throw PseudonymizerUnavailable(fmt::format(fmt::runtime(texts.unreachable), MAX_ATTEMPTS - 1, last_error));
}

// The initialisers follow the field order of CallTexts.
const CallTexts PSEUDONYMIZE_TEXTS{
    "Mistral pseudonymize",
    "Kein Mistral API-Schlüssel hinterlegt — Mandatsmodus erfordert Mistral. Unter Settings → API-Schlüssel den "
    "Mistral-Key eintragen.",
    "Mistral returned no choices",
    "Mistral auth failed: ",
    ". Prüfen: API-Key unter Settings.",
    "Mistral rejected the pseudonymization request: ",
    "Mistral unreachable after {} retries: {}",
};

const CallTexts OCR_TEXTS{
    "Pixtral OCR",
    "Kein Mistral API-Schlüssel hinterlegt — Mandatsmodus erfordert Mistral für Bild-OCR. Unter Settings → "
    "API-Schlüssel eintragen.",
    "Pixtral returned no choices",
    "Mistral auth failed for OCR: ",
    ". Prüfen: API-Key unter Settings.",
    "Mistral hat die OCR-Anfrage abgelehnt (4xx): ",
    "Mistral Pixtral OCR nach {} Retries nicht erreichbar: {}",
};

// Builds the user turn: the known originals with their placeholders, then the chunk. Copying
// through std::map orders the originals byte-wise, so the same table always yields the same
// EXISTING_MAPPING block whatever order entries were added in.
std::string user_message(std::string_view chunk, const PrivacyMapping& mapping) {
    std::map<std::string, std::string> sorted;
    for (const auto& [original, placeholder] : mapping.entities()) sorted.emplace(original, placeholder);
    json known = json::object();
    for (const auto& [original, placeholder] : sorted) known[original] = placeholder;
    return fmt::format(
        "EXISTING_MAPPING:\n{}\n\nTEXT:\n{}\n\nGib das JSON mit ausschliesslich \"new_entities\" und \"warnings\" "
        "zurück, ohne \"pseudonymized_text\" — dieses Feld wird ignoriert und verschwendet Ausgabe-Tokens.",
        dump_compact(known), chunk);
}

// Accepts an answer wrapped in a code fence: for "```json\n{...}\n```" the first line (fence plus
// language tag) and the closing fence are cut before parsing. If direct parsing fails, one repair
// pass through repair_model_json is tried. The result must be an object that holds "new_entities"
// (an empty list is fine); "warnings" is optional.
json parse_answer(std::string_view raw) {
    std::string_view text = text::trim(raw);
    if (text.starts_with("```")) {
        const auto newline = text.find('\n');
        // A fence with no line break after it leaves nothing to parse, and the parse below then
        // fails.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    }
    if (text.ends_with("```")) text = text::trim_right(text.substr(0, text.size() - 3));
    json value;
    try {
        value = parse_json(text);
    } catch (const std::exception&) {
        try {
            value = parse_json(repair_model_json(text));
        } catch (const std::exception&) {
            throw PseudonymizerUnavailable("Mistral response couldn't be parsed as JSON even after repair.");
        }
        if (!value.is_object())
            throw PseudonymizerUnavailable("Mistral response couldn't be parsed as JSON even after repair.");
    }
    // Covers a first-pass parse that succeeded but produced, for example, an array or a string.
    if (!value.is_object()) throw PseudonymizerUnavailable("Mistral response is not a JSON object — protocol violation.");
    if (!value.contains("new_entities"))
        throw PseudonymizerUnavailable("Mistral response is missing 'new_entities' — protocol violation.");
    return value;
}

// A missing or non-string field yields an empty string, and the callers treat that as absent.
std::string field_text(const json& item, const char* key) {
    const auto it = item.find(key);
    return it != item.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : std::string();
}

// Enters the model's proposals into `mapping` and returns the new pairs. An original is taken only
// when it has two or more code points and occurs in the chunk exactly: a proposal the text does not
// hold would only widen the table (and the gate's literal search) with noise.
std::vector<PrivacyMapping::Pair> register_entities(const json& answer, std::string_view chunk,
                                                    PrivacyMapping& mapping) {
    std::vector<PrivacyMapping::Pair> found;
    const json& items = answer["new_entities"];
    if (!items.is_array()) return found;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        const std::string original = field_text(item, "original");
        const std::string placeholder = field_text(item, "placeholder");
        std::string type = field_text(item, "type");
        // ASCII upper-casing only, so "person" becomes "PERSON" and matches ENTITY_TYPES.
        for (char& c : type)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // An original already in the table keeps its placeholder and is not reported again as a
        // new entity.
        if (original.empty() || !is_entity_type(type) || mapping.placeholder_for(original)) continue;
        // Single characters and echoed placeholders such as "PERSON_01" are never taken as
        // originals.
        if (text::utf8_length(original) < 2 || is_placeholder(original)) continue;
        // A byte-exact, case-sensitive search, the same matching apply_mapping uses for the
        // replacement.
        if (chunk.find(original) == std::string_view::npos) continue;
        // The model's placeholder is used only if it is well-formed and its prefix matches the
        // type. For example, type PERSON with "PERSON_07" is registered; if PERSON_07 already
        // names another original, the registration is refused and add_entity hands out the lowest
        // free PERSON number instead. "ORG_01" proposed for a PERSON is ignored and numbered
        // locally.
        if (is_placeholder(placeholder) && placeholder.starts_with(type + "_")) {
            mapping.register_placeholder(original, placeholder);
            if (!mapping.placeholder_for(original)) mapping.add_entity(original, type);
        } else {
            mapping.add_entity(original, type);
        }
        // Both branches leave the original in the table, so this lookup returns the placeholder
        // just chosen.
        found.emplace_back(original, *mapping.placeholder_for(original));
    }
    return found;
}

// Keeps the first occurrence of each item and the order of both lists.
void append_unique(std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const auto& item : more)
        if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
}

// Takes the table by value and returns the grown table in the result. The size cap is checked
// before any call: a chunk over MAX_INPUT_CHARS (80000 code points) is refused, for instance a
// single paragraph longer than that, which split_into_chunks leaves whole.
awaitable<PseudonymizeResult> process_chunk(std::string chunk, PrivacyMapping mapping,
                                            const PseudonymizerOptions& options) {
    const std::size_t length = text::utf8_length(chunk);
    if (length > MAX_INPUT_CHARS)
        throw PseudonymizerUnavailable(fmt::format(
            "Pseudonymizer chunk too large: {} chars > {}. A single paragraph exceeds the safety cap — split the "
            "document into smaller sections before uploading.",
            length, MAX_INPUT_CHARS));
    ChatRequest request;
    request.provider = Provider::mistral;
    request.model = options.model;
    request.system = std::string(SYSTEM_PROMPT);
    request.user = user_message(chunk, mapping);
    // Reaching this output limit marks the answer as truncated, which triggers the halving below.
    request.max_tokens = 32768;
    request.temperature = 0.1;
    request.json_answer = true;
    request.timeout = options.client_timeout;
    const CallOutcome outcome = co_await call_with_retries(std::move(request), options, PSEUDONYMIZE_TEXTS);

    // Halving recurses until the pieces fit. A 3000-code-point chunk splits into pieces of about
    // 1500; if one of those is cut off again, it fails here because 1500 is not above
    // MIN_CHUNK_CHARS_FOR_SPLIT_RETRY.
    if (outcome.truncated) {
        if (length <= MIN_CHUNK_CHARS_FOR_SPLIT_RETRY)
            throw PseudonymizerUnavailable(fmt::format(
                "Mistral output truncated even at minimum chunk size ({} chars, min={}). The text contains an "
                "unusually dense concentration of private entities. Split the document manually into shorter "
                "sections before retrying.",
                length, MIN_CHUNK_CHARS_FOR_SPLIT_RETRY));
        log().warning("Mistral output truncated on {}-char chunk — halving and retrying", length);
        const auto [first_end, second_begin] = halving_cut(chunk);
        // The halves run one after another: the second receives a copy of the first half's table,
        // so its numbering continues from there and it sees the first half's entities as existing.
        PseudonymizeResult first = co_await process_chunk(chunk.substr(0, first_end), std::move(mapping), options);
        PseudonymizeResult second = co_await process_chunk(chunk.substr(second_begin), first.mapping, options);
        PseudonymizeResult joined;
        joined.mapping = std::move(second.mapping);
        // Applying the final table to the joined text also replaces, in the first half, any entity
        // that was only found in the second.
        joined.pseudonymized_text =
            apply_mapping(first.pseudonymized_text + "\n\n" + second.pseudonymized_text, joined.mapping);
        joined.new_entities = std::move(first.new_entities);
        joined.new_entities.insert(joined.new_entities.end(), second.new_entities.begin(), second.new_entities.end());
        // Warnings are simply concatenated here; pseudonymize removes repeats across chunks, and
        // the table's own add_warning skips warnings it already holds.
        joined.warnings = std::move(first.warnings);
        joined.warnings.insert(joined.warnings.end(), second.warnings.begin(), second.warnings.end());
        co_return joined;
    }

    const json answer = parse_answer(outcome.text);
    PseudonymizeResult result;
    result.new_entities = register_entities(answer, chunk, mapping);
    // Non-string and blank warnings are dropped; each kept warning is stored both in the result
    // and in the table.
    if (const auto it = answer.find("warnings"); it != answer.end() && it->is_array()) {
        for (const auto& warning : *it) {
            if (!warning.is_string()) continue;
            const std::string text(text::trim(warning.get<std::string>()));
            if (text.empty()) continue;
            result.warnings.push_back(text);
            mapping.add_warning(text);
        }
    }
    // Uses the whole table, not only this call's finds, so originals known from earlier texts of
    // the session are replaced as well.
    result.pseudonymized_text = apply_mapping(chunk, mapping);
    result.mapping = std::move(mapping);
    co_return result;
}

}  // namespace

// Trims and lower-cases first, so " Image/PNG " matches "image/png".
bool is_ocr_mime(std::string_view mime) {
    const std::string lowered = text::lower(text::trim(mime));
    return std::find(OCR_MIME_TYPES.begin(), OCR_MIME_TYPES.end(), lowered) != OCR_MIME_TYPES.end();
}

// middle is half the code-point count. For each separator, nearest walks every occurrence
// (overlapping ones too), and a strict "<" keeps the earliest on a tie. For "ab\n\ncd" (6 code
// points, middle 3) the blank line at byte 2 lies at distance 1, so the result is {2, 4}: "ab" and
// "cd".
std::pair<std::size_t, std::size_t> halving_cut(std::string_view text) {
    const std::size_t middle = text::utf8_length(text) / 2;
    const auto nearest = [&](std::string_view separator) -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        std::size_t best_distance = 0;
        std::size_t counted_to = 0, counted = 0;  // running code point count, the searches go forwards
        for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + 1)) {
            // Counts only the code points since the previous match, so the whole text is measured
            // once instead of once per match.
            counted += text::utf8_length(text.substr(counted_to, at - counted_to));
            counted_to = at;
            const std::size_t distance = counted > middle ? counted - middle : middle - counted;
            if (!best || distance < best_distance) {
                best = at;
                best_distance = distance;
            }
        }
        return best;
    };
    if (const auto at = nearest("\n\n")) return {*at, *at + 2};
    if (const auto at = nearest("\n")) return {*at, *at + 1};
    if (const auto at = nearest(". ")) return {*at + 1, *at + 2};
    log().warning("Halving a chunk without any boundary: entity names could be split");
    // Converts the middle code point to a byte offset, so a multi-byte character is never split;
    // for 7 code points the cut falls after the third. Equal positions mean no byte is dropped.
    const std::size_t byte = text::utf8_prefix(text, middle).size();
    return {byte, byte};
}

// Greedy packing. The +2 counts the blank line that rejoins two paragraphs. Example: paragraphs of
// 30000, 15000 and 20000 code points give the chunks [30000] (30000 + 2 + 15000 exceeds 40000) and
// [15000 + 2 + 20000 = 35002]. Text without any blank line comes back as one chunk, and empty
// paragraphs are kept.
std::vector<std::string> split_into_chunks(std::string_view text) {
    std::vector<std::string> chunks;
    std::string current;
    std::size_t current_length = 0;
    bool open = false;
    std::size_t at = 0;
    while (true) {
        const auto next = text.find("\n\n", at);
        const std::string_view paragraph = text.substr(at, next == std::string_view::npos ? text.npos : next - at);
        const std::size_t length = text::utf8_length(paragraph);
        if (open && current_length + 2 + length <= CHUNK_TARGET_CHARS) {
            current += "\n\n";
            current += paragraph;
            current_length += 2 + length;
        } else {
            if (open) chunks.push_back(std::move(current));
            current = std::string(paragraph);
            current_length = length;
            open = true;
        }
        if (next == std::string_view::npos) break;
        at = next + 2;
    }
    if (open) chunks.push_back(std::move(current));
    return chunks;
}

// Blank text comes back untouched, without a vendor call and with no new entities or warnings. Up
// to CHUNK_THRESHOLD_CHARS the text is a single chunk, which may still be halved; longer text is
// processed chunk by chunk, in order.
awaitable<PseudonymizeResult> pseudonymize(std::string text, PrivacyMapping mapping, PseudonymizerOptions options) {
    if (text::trim(text).empty()) co_return PseudonymizeResult{std::move(text), std::move(mapping), {}, {}};
    const std::size_t length = text::utf8_length(text);
    if (length <= CHUNK_THRESHOLD_CHARS) co_return co_await process_chunk(std::move(text), std::move(mapping), options);

    const std::vector<std::string> chunks = split_into_chunks(text);
    log().info("Pseudonymizer chunking {}-char input into {} parts (threshold={}, target={})", length, chunks.size(),
               CHUNK_THRESHOLD_CHARS, CHUNK_TARGET_CHARS);
    PseudonymizeResult total;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        log().info("Pseudonymizer chunk {}/{} — {} chars", i + 1, chunks.size(), text::utf8_length(chunks[i]));
        // The table is moved into each chunk and taken back on the next line, so each chunk's
        // EXISTING_MAPPING includes everything found in the earlier chunks.
        PseudonymizeResult part = co_await process_chunk(chunks[i], std::move(mapping), options);
        mapping = std::move(part.mapping);
        pieces.push_back(std::move(part.pseudonymized_text));
        total.new_entities.insert(total.new_entities.end(), part.new_entities.begin(), part.new_entities.end());
        append_unique(total.warnings, part.warnings);
    }
    // An entity first found in a later chunk is replaced where an earlier chunk missed it.
    total.pseudonymized_text = apply_mapping(text::join(pieces, "\n\n"), mapping);
    total.mapping = std::move(mapping);
    co_return total;
}

// Rejects empty bytes and unsupported media types before any network call. The image goes inline
// as a base64 data URL carrying the trimmed, lower-cased type. A truncated answer is not retried
// on smaller input, because this code cannot split an image.
awaitable<std::string> ocr_image(std::string image_bytes, std::string mime, PseudonymizerOptions options) {
    if (image_bytes.empty()) throw PseudonymizerUnavailable("OCR-Eingabe leer — das Bild konnte nicht gelesen werden.");
    if (!is_ocr_mime(mime))
        throw PseudonymizerUnavailable(fmt::format(
            "Mime-Type '{}' wird von Pixtral nicht unterstützt. Unterstützt: JPEG, PNG, WebP, GIF. HEIC bitte vorher "
            "in JPEG konvertieren.",
            mime));
    ChatRequest request;
    request.provider = Provider::mistral;
    request.model = options.ocr_model;
    request.system = std::string(OCR_PROMPT);
    request.user_content = json::array(
        {json{{"type", "text"}, {"text", "Extrahiere den Text aus diesem Bild."}},
         json{{"type", "image_url"},
              {"image_url", "data:" + text::lower(text::trim(mime)) + ";base64," + base64_encode(image_bytes)}}});
    request.max_tokens = 8192;
    request.temperature = 0.0;
    request.timeout = options.client_timeout;
    const CallOutcome outcome = co_await call_with_retries(std::move(request), options, OCR_TEXTS);
    if (outcome.truncated)
        throw PseudonymizerUnavailable(
            "Pixtral hat die OCR-Ausgabe bei max_tokens abgeschnitten — das Bild enthält zu viel Text. Bitte in "
            "Einzelseiten aufteilen.");
    // Only the surrounding whitespace is removed; the recognised text itself is returned as read.
    const std::string_view recognised = text::trim(outcome.text);
    if (recognised.empty())
        throw PseudonymizerUnavailable(
            "Pixtral lieferte keinen erkennbaren Text. Bild zu unscharf oder leer? Höhere Auflösung versuchen.");
    co_return std::string(recognised);
}

}  // namespace qv::privacy

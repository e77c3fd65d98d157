// The privacy routes. Every pseudonymiser or OCR failure answers 503 with its message (the self-test
// reports it inside its own answer instead); the previews write nothing.
#include "backend/api/privacy_routes.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "backend/api/documents_routes.hpp"
#include "backend/api/route_support.hpp"
#include "backend/main.hpp"
#include "backend/privacy/mapping_store.hpp"
#include "backend/privacy/pseudonymizer.hpp"
#include "backend/privacy/session_privacy.hpp"
#include "backend/server/multipart.hpp"
#include "backend/server/router.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {
namespace {

using privacy::PrivacyMapping;
using privacy::PseudonymizeResult;

// The channel has the same name as the one in privacy_hooks.cpp. It is built once, on first use.
const LogChannel& log() {
    static const LogChannel channel("api.privacy");
    return channel;
}

// The audit log's file name, resolved under the store's icloud_dir. self_test appends to it and
// history reads it back.
constexpr std::string_view SELF_TEST_LOG = "self_test_audit.jsonl";

// A fictitious lawyer's letter rich in private data of every kind, with public references that must
// survive pseudonymisation.
constexpr std::string_view SELF_TEST_SAMPLE = R"(Kanzlei Brenneisen & Voigt Rechtsanwälte PartG mbB
Lindwurmstraße 88, 80337 München
Telefon 089 54321678 · Telefax 089 54321679

An das Landgericht München I
Prielmayerstraße 7
80335 München

Unser Zeichen: Az. 2 O 417/25 (bitte stets angeben)

Klage

der Frau Henrike Abendroth, geboren am 14.03.1979, wohnhaft Gaisbergstraße 12, 80331 München,
Bankverbindung: IBAN DE44 5001 0517 5407 3249 31, BIC INGDDEFFXXX, ING-DiBa AG,
– Klägerin –

gegen

die Autohaus Quernheim GmbH, vertreten durch den Geschäftsführer Herrn Lorenz Quernheim, Ottobrunner Straße 201, 81737 München,
– Beklagte –

wegen: Rückabwicklung eines Kaufvertrags

Namens und in Vollmacht der Klägerin erheben wir Klage und werden beantragen, die Beklagte zu verurteilen, an die Klägerin 23.480,00 EUR nebst Zinsen in Höhe von fünf Prozentpunkten über dem Basiszinssatz seit Rechtshängigkeit zu zahlen, Zug um Zug gegen Rückgabe des Fahrzeugs VW Tiguan, Fahrzeug-Identifizierungsnummer WVGZZZ5NZLW123456.

Begründung:

Frau Henrike Abendroth erwarb am 02.05.2024 von der Autohaus Quernheim GmbH das genannte Fahrzeug zum Preis von 23.480,00 EUR. Bereits drei Wochen nach Übergabe zeigte sich ein erheblicher Getriebeschaden. Die Beklagte verweigerte die Nacherfüllung mit Schreiben vom 21.06.2024 endgültig. Der Klägerin steht daher ein Anspruch auf Rückzahlung des Kaufpreises sowie auf Schadensersatz nach § 280 BGB zu. Der Bundesgerichtshof hat in vergleichbarer Lage entschieden, dass die Verweigerung der Nacherfüllung den sofortigen Rücktritt eröffnet (BGH V ZR 123/22). Auch der Europäische Gerichtshof betont den Vorrang der Verbraucherrechte (EuGH C-311/18).

Der Sachverständige Dipl.-Ing. Matthias Grünewald von der Gutachterbüro Grünewald & Partner GmbH, Rosenheimer Straße 54, 81669 München, hat den Getriebeschaden in seinem Gutachten vom 15.07.2024 bestätigt und die Reparaturkosten auf 7.950,00 EUR geschätzt.

Die Gegenseite wird vertreten durch Rechtsanwältin Dr. Sabine Ehrenfeld, Kanzlei Ehrenfeld Legal, Maximilianstraße 13, 80539 München. Ein außergerichtlicher Vergleich über 12.000,00 EUR wurde von der Klägerin abgelehnt; ein Vergleich über 19.500,00 EUR wäre ihr weiterhin möglich.

Für Rückfragen erreichen Sie uns unter 089 54321678 oder per E-Mail an c.brenneisen@brenneisen-voigt.de.

Mit freundlichen Grüßen

Dr. Clemens Brenneisen
Rechtsanwalt)";

// `kind` is lowercased into the check id and shown in the label. `value` is the exact substring
// that must be absent from the output.
struct Canary {
    std::string_view kind;
    std::string_view value;
};
// These are checked only when the built-in sample is used, because a pasted text has no known
// canaries.
constexpr std::array<Canary, 4> SELF_TEST_CANARIES{{
    {"PERSON", "Frau Henrike Abendroth"},
    {"IBAN", "DE44 5001 0517 5407 3249 31"},
    {"CASE", "Az. 2 O 417/25"},
    {"CITY", "80331 München"},
}};
// Each of these must appear verbatim in the output. The check passes only when every one is found.
constexpr std::array<std::string_view, 2> SELF_TEST_PUBLIC_REFS{"§ 280 BGB", "BGH V ZR 123/22"};

// Each pair becomes a two-element array [original, placeholder], in the order given.
json pairs_json(const std::vector<PrivacyMapping::Pair>& pairs) {
    json out = json::array();
    for (const auto& [original, placeholder] : pairs) out.push_back(json::array({original, placeholder}));
    return out;
}

json texts_json(const std::vector<std::string>& texts) {
    json out = json::array();
    for (const auto& text : texts) out.push_back(text);
    return out;
}

// micros is the epoch time in microseconds modulo 1000000, the fraction of the current second. For
// example, 1700000000123456 µs gives 123456, printed as ".123456Z" after the floored seconds. The
// fixed width also makes history's string sort follow time order.
std::string microsecond_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", std::chrono::floor<std::chrono::seconds>(now), micros);
}

// For example, {"a", "b"} becomes "['a', 'b']", and an empty list becomes "[]".
std::string quoted_list(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    for (const auto& item : items) quoted.push_back(fmt::format("'{}'", item));
    return fmt::format("[{}]", text::join(quoted, ", "));
}

// One instance holds a Persistence and serves every route registered with it. handler() keeps it
// alive through a shared_ptr.
class PrivacyApi {
public:
    explicit PrivacyApi(Persistence store) : store_(std::move(store)) {}

    // The table a preview starts from: the sent one, else the session's stored one, else empty.
    PrivacyMapping starting_mapping(const json& body, const std::optional<std::string>& session_id) const {
        // A sent table is used only when it is a JSON object; any other value is ignored. Any
        // exception from from_dict is answered 400.
        if (const auto it = body.find("existing_mapping"); it != body.end() && it->is_object()) {
            try {
                return PrivacyMapping::from_dict(*it);
            } catch (const std::exception& e) {
                throw ApiError(400, fmt::format("Invalid existing_mapping payload: {}", e.what()));
            }
        }
        // The session id is trimmed, and a blank one is ignored. An unreadable stored table is
        // logged and answered 500 rather than replaced by an empty one.
        if (session_id && !text::trim(*session_id).empty()) {
            // Renumbering from an empty table would give known originals new placeholders.
            try {
                return privacy::load_mapping_or_throw(store_, text::trim(*session_id));
            } catch (const privacy::PrivacyMappingUnreadable& e) {
                log().error("Session {} has an unreadable privacy_mapping.json", text::trim(*session_id));
                throw ApiError(500, e.what());
            }
        }
        // With no sent table and no session, numbering starts from a fresh empty table.
        return PrivacyMapping::empty();
    }

    // The awaitables below are made outside their try blocks: GCC 12 destroys the argument temporaries
    // of a call awaited inside a try block twice.
    static awaitable<PseudonymizeResult> pseudonymise_or_503(std::string text, PrivacyMapping mapping) {
        auto call = privacy::pseudonymize(std::move(text), std::move(mapping));
        // The optional carries the result out of the try block, so PseudonymizeResult needs no
        // default constructor.
        std::optional<PseudonymizeResult> result;
        try {
            result = co_await std::move(call);
        } catch (const privacy::PseudonymizerUnavailable& e) {
            log().warning("Pseudonymize preview failed: {}", e.what());
            // Only an unavailable pseudonymiser is mapped here. Any other exception propagates
            // unchanged.
            throw ApiError(503, e.what());
        }
        co_return std::move(*result);
    }

    awaitable<HttpResponse> preview(HttpRequest& request) {
        const json body = read_json_object(request);
        const auto text_it = body.find("text");
        // The text counts only when it is a string that is not blank after trimming.
        const bool has_text = text_it != body.end() && text_it->is_string() && !text::trim(text_it->get<std::string>()).empty();
        const auto fields_it = body.find("fields");
        bool has_fields = false;
        // The fields count when at least one value is a non-blank string. Other values do not make
        // the request valid.
        if (fields_it != body.end() && fields_it->is_object())
            for (const auto& [key, value] : fields_it->items())
                if (value.is_string() && !text::trim(value.get<std::string>()).empty()) has_fields = true;
        if (!has_text && !has_fields)
            throw ApiError(400, "Provide either 'text' (string) or 'fields' (object of strings).");
        // body_text throws 400 when session_id is present but not a string.
        PrivacyMapping mapping = starting_mapping(body, body_text(body, "session_id"));
        // When both are sent, the text wins and the fields are ignored.
        if (has_text) {
            PseudonymizeResult result = co_await pseudonymise_or_503(text_it->get<std::string>(), std::move(mapping));
            co_return json_response(json{{"sanitized_text", result.pseudonymized_text},
                                         {"mapping", result.mapping.to_dict()},
                                         {"new_entities", pairs_json(result.new_entities)},
                                         {"warnings", texts_json(result.warnings)}});
        }
        json sanitized = json::object();
        std::vector<PrivacyMapping::Pair> found;
        std::vector<std::string> warnings;
        for (const auto& [key, value] : fields_it->items()) {
            if (!value.is_string()) continue;
            // The table is moved into each call and taken back from its result. Each field
            // therefore starts from the table grown by the previous ones, and a name seen in one
            // field keeps the same placeholder in later fields. Non-string values are skipped, but
            // blank strings are still sent.
            PseudonymizeResult result = co_await pseudonymise_or_503(value.get<std::string>(), std::move(mapping));
            mapping = std::move(result.mapping);
            sanitized[key] = result.pseudonymized_text;
            // New entities are de-duplicated by original, keeping the first occurrence.
            for (auto& pair : result.new_entities)
                if (std::none_of(found.begin(), found.end(), [&](const auto& p) { return p.first == pair.first; }))
                    found.push_back(std::move(pair));
            // Warnings are de-duplicated by exact text, keeping first-seen order.
            for (auto& warning : result.warnings)
                if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(warning);
        }
        co_return json_response(json{{"sanitized_fields", sanitized},
                                     {"mapping", mapping.to_dict()},
                                     {"new_entities", pairs_json(found)},
                                     {"warnings", texts_json(warnings)}});
    }

    awaitable<HttpResponse> preview_file(HttpRequest& request) {
        // The form is split using the request's content-type header, or an empty string when that
        // header is absent.
        const auto parts = parse_multipart(request.body, request.header("content-type").value_or(""));
        const MultipartPart* file = find_part(parts, "file");
        if (file == nullptr) throw ApiError(400, "Missing 'file' in the form");
        // The route's body limit allows 1 MiB more than this cap, so an oversized file reaches
        // this check and gets a readable 400.
        if (file->data.size() > MAX_PREVIEW_BYTES) throw ApiError(400, "Datei zu gross für die Vorschau (max 32 MB).");
        const std::string name = file->filename.value_or("upload");
        // An empty part type falls back to the generic binary type before the type checks below.
        const std::string mime = file->content_type.empty() ? "application/octet-stream" : file->content_type;
        std::string extracted;
        if (privacy::is_ocr_mime(mime)) {
            auto call = privacy::ocr_image(file->data, mime);
            try {
                extracted = co_await std::move(call);
            } catch (const privacy::PseudonymizerUnavailable& e) {
                log().warning("OCR preview failed: {}", e.what());
                throw ApiError(503, e.what());
            }
        } else if (mime.starts_with("text/")) {
            extracted = file->data;
        } else {
            throw ApiError(400, fmt::format("Dateityp '{}' kann in der Vorschau nicht gelesen werden.", mime));
        }
        if (text::trim(extracted).empty())
            throw ApiError(400, "Aus dieser Datei konnte kein Text extrahiert werden — bei gescannten PDFs hilft vorab "
                                "ein OCR-Schritt, bei Bildern eine höhere Auflösung.");
        // A file preview has no JSON body, so only a session_id query parameter can supply the
        // starting table.
        PrivacyMapping mapping = starting_mapping(json::object(), request.query_param("session_id"));
        // `extracted` is copied into the call because it is also returned as extracted_text.
        PseudonymizeResult result = co_await pseudonymise_or_503(extracted, std::move(mapping));
        co_return json_response(json{{"name", name},
                                     {"mime", mime},
                                     {"extracted_text", extracted},
                                     {"sanitized_text", result.pseudonymized_text},
                                     {"mapping", result.mapping.to_dict()},
                                     {"new_entities", pairs_json(result.new_entities)},
                                     {"warnings", texts_json(result.warnings)}});
    }

    awaitable<HttpResponse> mapping(HttpRequest& request) {
        const std::string session_id = request.path_param("session_id");
        // An unknown session is answered 404 before its table is examined.
        if (!store_.session_exists(session_id)) throw session_not_found(session_id);
        const auto stored = privacy::load_stored_mapping(store_, session_id);
        // A session without a stored table is answered 404. A stored table that cannot be read is
        // answered 500.
        if (stored.state == privacy::StoredMapping::State::missing)
            throw ApiError(404, fmt::format("Session {} is not in Mandatsmodus — no privacy mapping on file.", session_id));
        if (stored.state == privacy::StoredMapping::State::unreadable)
            throw ApiError(500, fmt::format("The privacy mapping of session {} cannot be read.", session_id));
        // The stored JSON is returned as stored. An empty object stands in if nothing comes back
        // from the load.
        co_return json_response(store_.load_privacy_mapping(session_id).value_or(json::object()));
    }

    awaitable<HttpResponse> self_test(HttpRequest& request) {
        const json body = read_json_object(request);
        std::string input(SELF_TEST_SAMPLE);
        bool user_supplied = false;
        // A non-blank pasted text replaces the sample, trimmed, and switches the checks to their
        // user-text form.
        if (const auto it = body.find("text"); it != body.end() && it->is_string() &&
                                               !text::trim(it->get<std::string>()).empty()) {
            input = std::string(text::trim(it->get<std::string>()));
            user_supplied = true;
        }
        // The length is counted in code points, not bytes, and the cap applies to the built-in
        // sample too.
        if (text::utf8_length(input) > SELF_TEST_MAX_CHARS)
            throw ApiError(400, "Self-test input capped at 20 000 characters. Trim your paste (the goal is a "
                                "representative mandate letter, not a full case file).");
        // The timestamp and input hash are taken before the call, so the failure answer carries
        // them as well.
        const std::string ran_at = microsecond_timestamp();
        const std::string input_sha = sha256_hex(input);
        json answer;
        const auto started = std::chrono::steady_clock::now();
        // Starting from an empty table makes every entity found a new one.
        auto call = privacy::pseudonymize(input, PrivacyMapping::empty());
        try {
            const PseudonymizeResult result = co_await std::move(call);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            const std::string& output = result.pseudonymized_text;
            json checks = json::array();
            const auto check = [&](std::string id, std::string label, bool passed, std::string detail) {
                checks.push_back(json{{"id", std::move(id)}, {"label", std::move(label)}, {"passed", passed},
                                      {"detail", std::move(detail)}});
            };
            // This check always passes in this branch, because reaching it means the call returned
            // a result.
            check("mistral_reachable", "Mistral responded to a live pseudonymization call", true,
                  fmt::format("round trip: {} ms", static_cast<long long>(ms)));
            if (!user_supplied) {
                for (const auto& canary : SELF_TEST_CANARIES) {
                    const bool gone = output.find(canary.value) == std::string::npos;
                    // The check id is built from the lowercased kind, for example
                    // "canary_replaced_iban".
                    check("canary_replaced_" + text::lower(canary.kind), fmt::format("Canary {} entity was redacted", canary.kind),
                          gone,
                          gone ? fmt::format("'{}' → not present in sanitized output", canary.value)
                               : fmt::format("'{}' was NOT replaced — Mistral may have missed this entity kind. Check "
                                             "the system prompt.",
                                             canary.value));
                }
                std::vector<std::string> kept, expected;
                for (const auto ref : SELF_TEST_PUBLIC_REFS) {
                    expected.emplace_back(ref);
                    if (output.find(ref) != std::string::npos) kept.emplace_back(ref);
                }
                check("public_refs_kept", "Public legal references (§, BGH, EuGH) survived", kept.size() == expected.size(),
                      fmt::format("kept: {} / expected: {}", quoted_list(kept), quoted_list(expected)));
            } else {
                // With user text, the check passes when the output differs from the input, or when
                // the table holds no entities (nothing needed replacing).
                const bool transformed = output != input || !result.mapping.has_entities();
                check("input_transformed", "Sanitized output differs from input OR no private entities were present",
                      transformed,
                      output != input ? "redaction occurred"
                                      : "Mistral returned the input unchanged — no private entities detected.");
            }
            const std::size_t count = result.mapping.entities().size();
            // For user text this check always passes and only reports the count. For the sample,
            // at least one entity is required.
            check("mapping_has_entities",
                  user_supplied ? "Mistral produced a mapping table (informational for custom text)"
                                : "Mapping table contains at least one entity",
                  user_supplied || count > 0, fmt::format("{} entity mappings registered", count));
            bool ok = true;
            // `ok` is true only when every recorded check passed.
            for (const auto& c : checks) ok = ok && c["passed"].get<bool>();
            json mapping = json::object();
            // The table is returned only for user text. For the sample, an empty object is sent.
            if (user_supplied)
                for (const auto& [original, placeholder] : result.mapping.entities()) mapping[original] = placeholder;
            // The round trip is rounded to one decimal: 123.456 ms becomes 1234.56, then 1235,
            // then 123.5.
            answer = json{{"ok", ok},
                          {"canary_input", input},
                          {"sanitized_output", output},
                          {"input_sha256", input_sha},
                          {"output_sha256", sha256_hex(output)},
                          {"checks", checks},
                          {"mistral_round_trip_ms", std::round(ms * 10.0) / 10.0},
                          {"mistral_model", "Mistral Large (mistral-large-latest)"},
                          {"mapping", mapping},
                          {"ran_at", ran_at},
                          {"audit_stored", false},
                          {"user_supplied", user_supplied}};
        } catch (const privacy::PseudonymizerUnavailable& e) {
            // The failure answer holds a single failed check carrying the error message, and `ok`
            // is false.
            answer = json{{"ok", false},
                          {"canary_input", input},
                          {"sanitized_output", ""},
                          {"input_sha256", input_sha},
                          {"output_sha256", sha256_hex("")},
                          {"checks", json::array({json{{"id", "mistral_reachable"},
                                                       {"label", "Mistral is reachable"},
                                                       {"passed", false},
                                                       {"detail", e.what()}}})},
                          {"mistral_round_trip_ms", 0},
                          {"mistral_model", "unknown"},
                          {"mapping", json::object()},
                          {"ran_at", ran_at},
                          {"audit_stored", false},
                          {"hint", "Mandatsmodus requires a Mistral API key. Set one in Settings → API-Schlüssel → "
                                   "Mistral, then re-run the self-test."},
                          {"user_supplied", user_supplied}};
        }
        // Either answer is appended. The entry is written before the flag is set, so stored
        // entries always record audit_stored as false.
        try {
            store_.append_jsonl_file(store_.icloud_dir() / SELF_TEST_LOG, answer);
            answer["audit_stored"] = true;
        } catch (const std::exception& e) {
            // A failed write is only logged. The answer is still returned, with audit_stored
            // false.
            log().warning("Could not persist self-test audit entry: {}", e.what());
        }
        co_return json_response(answer);
    }

    awaitable<HttpResponse> history(HttpRequest& request) {
        // The limit defaults to 50, and a negative value is clamped to 0, which lists nothing.
        const std::int64_t limit = std::max<std::int64_t>(0, query_int(request, "limit", 50));
        std::vector<json> entries;
        try {
            // Any read or decryption failure is answered 500.
            entries = store_.read_jsonl_file(store_.icloud_dir() / SELF_TEST_LOG);
        } catch (const std::exception& e) {
            throw ApiError(500, fmt::format("Could not decrypt self-test audit log: {}", e.what()));
        }
        // Entries are sorted newest first by their ran_at string. Entries without a string ran_at
        // sort as "" and come last, and the stable sort keeps file order among ties.
        std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
            const auto at = [](const json& e) { return e.is_object() && e.contains("ran_at") && e["ran_at"].is_string()
                                                           ? e["ran_at"].get<std::string>() : std::string(); };
            return at(a) > at(b);
        });
        json listed = json::array();
        // Only the first `limit` entries are listed, while `total` counts all of them.
        for (std::size_t i = 0; i < entries.size() && static_cast<std::int64_t>(i) < limit; ++i) listed.push_back(entries[i]);
        co_return json_response(json{{"entries", listed}, {"total", entries.size()}});
    }

private:
    Persistence store_;
};

using Method = awaitable<HttpResponse> (PrivacyApi::*)(HttpRequest&);

// The lambda holds a copy of the shared_ptr, so the PrivacyApi lives as long as any registered
// handler. It calls the member through the pointer-to-member.
HttpHandler handler(const std::shared_ptr<PrivacyApi>& api, Method method) {
    return [api, method](HttpRequest& request) { return ((*api).*method)(request); };
}

}  // namespace

void register_privacy_routes(Router& router, Persistence store) {
    // One PrivacyApi serves all four routes, sharing this store copy.
    const auto api = std::make_shared<PrivacyApi>(std::move(store));
    router.post("/privacy/preview", handler(api, &PrivacyApi::preview));
    // The form's own overhead on top of the largest file; a larger file is answered by the route.
    router.post("/privacy/preview-file", handler(api, &PrivacyApi::preview_file),
                RouteOptions{.body_limit = MAX_PREVIEW_BYTES + 1024 * 1024});
    router.post("/privacy/self-test", handler(api, &PrivacyApi::self_test));
    router.get("/privacy/self-test/history", handler(api, &PrivacyApi::history));
}

void register_session_privacy_routes(Router& router, Persistence store) {
    // This group gets its own PrivacyApi over its own store copy.
    const auto api = std::make_shared<PrivacyApi>(std::move(store));
    router.get("/sessions/{session_id}/privacy/mapping", handler(api, &PrivacyApi::mapping));
}

namespace {

// A document upload in privacy mode: an image is read by OCR, then name and text are pseudonymised
// together under the session's lock. The awaitable is made outside the try block (see above).
awaitable<PseudonymisedUpload> pseudonymise_upload(Persistence store, std::string session_id,
                                                   UploadToPseudonymise upload) {
    // An upload counts as an image only when image_bytes is non-empty. Otherwise its text is sent
    // with the text/plain type.
    const bool image = !upload.image_bytes.empty();
    auto call = privacy::pseudonymise_document(std::move(store), std::move(session_id), std::move(upload.name),
                                               image ? std::move(upload.image_bytes) : std::move(upload.text),
                                               image ? std::move(upload.mime) : std::string("text/plain"));
    std::optional<privacy::PseudonymisedDocument> done;
    try {
        done = co_await std::move(call);
    } catch (const privacy::PseudonymizerUnavailable& e) {
        log().warning("Pseudonymising an upload failed: {}", e.what());
        // The answer uses a fixed message instead of the pseudonymiser's error text.
        throw ApiError(503, "Pseudonymization is not available, so the document was not stored. Try again later.");
    } catch (const privacy::PrivacyMappingUnreadable& e) {
        log().error("An upload met an unreadable privacy table: {}", e.what());
        throw ApiError(500, e.what());
    }
    // `done` is set whenever this line runs, because every failure above has already thrown.
    co_return PseudonymisedUpload{.name = std::move(done->name), .text = std::move(done->text)};
}

}  // namespace

void mount_privacy_routes(App& app) {
    // The application's store is dereferenced and copied into the group.
    register_privacy_routes(app.router(), *app.state().store);
    // Uploads to privacy-mode sessions go through the pseudonymiser from now on (the documents routes
    // read the hook at request time).
    AppState& state = app.state();
    // A hooks object is created only when none exists, so hooks already set on it are kept.
    if (!state.document_hooks) state.document_hooks = std::make_shared<DocumentRouteHooks>();
    state.document_hooks->pseudonymise_upload = pseudonymise_upload;
}

// The session mapping route over the application's store.
void mount_session_privacy_routes(App& app) { register_session_privacy_routes(app.router(), *app.state().store); }

}  // namespace qv

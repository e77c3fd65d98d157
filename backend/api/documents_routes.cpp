// Documents, export, report and audit routes. Uploads are parsed on a worker thread (a PDF runs
// the helper program), pseudonymised through the privacy hook when the session asks for it, then
// stored with chunks, embeddings and a fact digest.
#include "backend/api/documents_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "backend/api/route_support.hpp"
#include "backend/audit/audit_log.hpp"
#include "backend/documents/document_store.hpp"
#include "backend/documents/parsing.hpp"
#include "backend/insights/executive_report.hpp"
#include "backend/insights/markdown_export.hpp"
#include "backend/net/pool.hpp"
#include "backend/server/multipart.hpp"
#include "backend/server/router.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// Function-local static: the channel is built on first use and is then shared by every call; the
// language makes that first construction thread-safe.
LogChannel& routes_log() {
    static LogChannel log("api.documents");
    return log;
}

// PDF parsing blocks on the helper process; it never runs on the event loop.
asio::thread_pool& parse_pool() {
    // Two worker threads, so at most two uploads are parsed at once. Further parse jobs wait in
    // the pool's queue. The pool lives until the process exits.
    static asio::thread_pool pool(2);
    return pool;
}

// This list is only shown in the 400 message for an unknown mode. Keep it in step with the three
// values that upload accepts.
constexpr std::string_view MODES = "auto, pseudonymize, raw";

// Returns the error rather than throwing it, so call sites read `throw document_not_found(...)`.
ApiError document_not_found(std::string_view doc_id, std::string_view session_id) {
    return ApiError(404, fmt::format("Document {} not found in session {}", doc_id, session_id));
}

// Only a JSON boolean true counts. A missing key, the string "true" or the number 1 all give
// false.
bool is_mandatsmodus(const json& session) {
    const auto it = session.find("mandatsmodus");
    return it != session.end() && it->is_boolean() && it->get<bool>();
}

class DocumentsApi {
public:
    // audit_ is built from ctx_.store. This works only because ctx_ is declared before audit_, and
    // members are initialised in declaration order.
    explicit DocumentsApi(DocumentsRoutesContext context) : ctx_(std::move(context)), audit_(ctx_.store) {}

    // The checks run in this order: session exists (404), mode is valid (400), raw is refused in
    // Mandatsmodus (400), file part is present (400), file size (413), parse (400),
    // pseudonymisation hook present (503), embedding (502). Nothing is stored before the embedding
    // step, and the audit entry comes last.
    awaitable<HttpResponse> upload(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        const json session = load_session_or_404(ctx_.store, sid);
        const std::string mode = request.query_param("mode").value_or("auto");
        if (mode != "auto" && mode != "pseudonymize" && mode != "raw")
            throw ApiError(400, fmt::format("Unknown mode '{}'. Valid values: {}.", mode, MODES));
        const bool mandatsmodus = is_mandatsmodus(session);
        if (mode == "raw" && mandatsmodus)
            throw ApiError(400,
                           "Session is in Mandatsmodus — raw uploads are refused. Switch Mandatsmodus off on the session "
                           "first if you really need to upload without pseudonymization.");
        // pseudonymize always pseudonymises. raw never does, and it was refused above for a
        // Mandatsmodus session. auto follows the session's Mandatsmodus flag.
        const bool pseudonymise = mode == "pseudonymize" || (mode == "auto" && mandatsmodus);

        auto parts = parse_multipart(request.body, request.header("Content-Type").value_or(""));
        // Takes the first part named "file"; later parts with that name are ignored. The pointer
        // into parts stays valid because parts is not resized afterwards.
        MultipartPart* file = nullptr;
        for (auto& part : parts) {
            if (part.name == "file") {
                file = &part;
                break;
            }
        }
        // A part named "file" that has no filename is refused like a missing part, because a plain
        // form field is not a file.
        if (file == nullptr || !file->filename)
            throw ApiError(400, "No file in the upload: send the document in a form field named 'file'.");
        // This per-file limit is stricter than the route's body limit, which adds the framing
        // allowance. A 25 MiB + 1 byte file inside a body under the route limit still gets 413
        // here.
        if (file->data.size() > MAX_UPLOAD_FILE_BYTES) throw ApiError(413, std::string(UPLOAD_TOO_LARGE_DETAIL));

        // An empty filename becomes "upload". Any other name is kept exactly as sent.
        const std::string name = file->filename->empty() ? std::string("upload") : *file->filename;
        // Uses application/octet-stream unless the part both carried its own Content-Type header
        // and has a non-empty content type.
        const std::string mime = file->content_type.empty() || !file->headers.has("Content-Type")
                                     ? std::string("application/octet-stream")
                                     : file->content_type;
        // The file bytes are moved out and the request body is cleared, so the upload is not held
        // twice while it is parsed. file->data is empty from here on.
        std::string content = std::move(file->data);
        request.body.clear();
        // The lambda owns copies of name and mime and the moved content. It runs on a pool thread
        // while this coroutine is suspended, so it must not refer to this frame.
        auto parse = [name, mime, content = std::move(content)] { return parse_bytes(name, mime, content); };
        ParsedDocument parsed;
        try {
            // The coroutine suspends here, and parse_bytes runs on parse_pool, never on the event
            // loop.
            parsed = co_await run_on_pool_cancellable(parse_pool(), std::move(parse));
        } catch (const ParseError& e) {
            // Only ParseError becomes a 400 with the parser's message. Any other exception
            // propagates unchanged.
            throw ApiError(400, e.what());
        }

        if (pseudonymise) {
            // The hooks are fetched per request, so hooks filled in after registration are seen. A
            // null function or a null pointer both mean there are no hooks.
            const DocumentRouteHooks* hooks = ctx_.hooks ? ctx_.hooks() : nullptr;
            // Throws before anything is stored, so a document that needs pseudonymising is never
            // written in its original form.
            if (hooks == nullptr || !hooks->pseudonymise_upload)
                throw ApiError(503, "Pseudonymization is not available, so the document was not stored. Try again "
                                    "once the privacy service is set up.");
            // For an image, its bytes go to the hook and the text the hook returns replaces them.
            // The document is then stored as text/plain.
            const bool image = parsed.is_image();
            UploadToPseudonymise upload{.name = parsed.name,
                                        .mime = parsed.mime,
                                        .text = parsed.text,
                                        .image_bytes = image ? parsed.raw_bytes : std::string()};
            PseudonymisedUpload result = co_await hooks->pseudonymise_upload(ctx_.store, sid, std::move(upload));
            parsed.name = std::move(result.name);
            parsed.text = std::move(result.text);
            // The raw bytes are cleared for every pseudonymised upload, not only for images, so
            // only the pseudonymised text reaches the store.
            parsed.raw_bytes.clear();
            if (image) parsed.mime = "text/plain";
        }

        // The configuration is looked up per upload, not at registration. The embeddings client
        // and summariser therefore follow the configuration current at upload time.
        const auto config = get_effective_config(ctx_.config_data_dir);
        DocumentStore docs(ctx_.store, embed_with(EmbeddingsClient(config->embeddings)), config->summariser);
        AddedDocument added;
        try {
            // Only EmbeddingsError is logged and turned into a 502. Other errors from add_document
            // propagate.
            added = co_await docs.add_document(sid, parsed);
        } catch (const EmbeddingsError& e) {
            routes_log().warning("Embedding failed for upload {} in session {}: {}", parsed.name, sid, e.what());
            throw ApiError(502, fmt::format("Embedding the document failed: {}", e.what()));
        }
        const StoredDocument& doc = added.document;
        // Written only after add_document succeeded, so a failed upload leaves no
        // DOCUMENT_UPLOADED entry.
        audit_.append(sid, audit_event::DOCUMENT_UPLOADED,
                      request_audit_fields(request, json{{"doc_id", doc.id},
                                                         {"name", doc.name},
                                                         {"mime", doc.mime},
                                                         {"char_count", doc.char_count},
                                                         {"chunk_count", doc.chunk_count},
                                                         {"pseudonymized", pseudonymise},
                                                         {"mode", mode}}));
        json answer{{"id", doc.id},
                    {"name", doc.name},
                    {"mime", doc.mime},
                    {"char_count", doc.char_count},
                    {"chunk_count", doc.chunk_count},
                    {"pseudonymized", pseudonymise},
                    {"digest_status", added.digest_status}};
        // cleanup_stats appears in the answer only when parsing produced stats that report
        // changes.
        if (parsed.cleanup_stats && parsed.cleanup_stats->has_changes()) answer["cleanup_stats"] = parsed.cleanup_stats->to_dict();
        co_return json_response(answer);
    }

    // Never answers 404. An id that is not a plain name, or an unknown session, yields an empty
    // array, unlike the other routes here, which use load_session_or_404.
    HttpResponse list(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        json rows = json::array();
        // is_plain_name runs first, so session_exists is only asked about ids that pass it.
        if (!is_plain_name(sid) || !ctx_.store.session_exists(sid)) return json_response(rows);
        for (const auto& doc : DocumentStore(ctx_.store).list_documents(sid)) rows.push_back(doc.to_row());
        return json_response(rows);
    }

    HttpResponse text(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        const std::string doc_id = request.path_param("doc_id");
        // The session is kept, not just checked, because the answer reports its Mandatsmodus flag.
        const json session = load_session_or_404(ctx_.store, sid);
        DocumentStore docs(ctx_.store);
        const auto listed = docs.list_documents(sid);
        // Linear search over the session's listed documents. An unknown doc_id gives 404 before
        // any text or digest is loaded.
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const StoredDocument& d) { return d.id == doc_id; });
        if (it == listed.end()) throw document_not_found(doc_id, sid);
        return json_response(json{{"id", it->id},
                                  {"name", it->name},
                                  {"mime", it->mime},
                                  {"text", docs.load_document_text(sid, it->id)},
                                  {"digest", docs.load_document_digest(sid, it->id)},
                                  {"char_count", it->char_count},
                                  {"chunk_count", it->chunk_count},
                                  {"is_mandatsmodus", is_mandatsmodus(session)}});
    }

    // The row is read before deletion so the audit entry can name what was removed. If the id is
    // not listed but the delete still succeeds, name, mime and char_count are logged as null.
    HttpResponse remove(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        const std::string doc_id = request.path_param("doc_id");
        load_session_or_404(ctx_.store, sid);
        DocumentStore docs(ctx_.store);
        std::optional<StoredDocument> row;
        // No break, so the last match wins if ids repeat.
        for (auto& d : docs.list_documents(sid))
            if (d.id == doc_id) row = std::move(d);
        // delete_document returning false is the only 404 path. The audit entry is written only
        // after a successful delete.
        if (!docs.delete_document(sid, doc_id)) throw document_not_found(doc_id, sid);
        audit_.append(sid, audit_event::DOCUMENT_DELETED,
                      request_audit_fields(request, json{{"doc_id", doc_id},
                                                         {"name", row ? json(row->name) : json()},
                                                         {"mime", row ? json(row->mime) : json()},
                                                         {"char_count", row ? json(row->char_count) : json()}}));
        // 204 No Content with an empty body.
        HttpResponse response;
        response.status = 204;
        return response;
    }

    HttpResponse export_markdown(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        load_session_or_404(ctx_.store, sid);
        const ExportInput input = load_export_input(ctx_.store, sid, query_stream_id(request));
        const std::string markdown = render_markdown_export(input);
        // The title is used only when the session has it as a string. Otherwise the file name is
        // built from an empty title and the current time.
        const std::string title = input.session.contains("title") && input.session["title"].is_string()
                                      ? input.session["title"].get<std::string>()
                                      : std::string();
        HttpResponse response = text_response(markdown, "text/markdown; charset=utf-8");
        response.headers.set("Content-Disposition",
                             export_content_disposition(export_file_name(title, std::chrono::system_clock::now())));
        return response;
    }

    // A cached report is returned before the status check. With ?refresh the report is rebuilt,
    // which requires status "concluded" and overwrites the cache.
    HttpResponse executive_report(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        const json session = load_session_or_404(ctx_.store, sid);
        const std::string stream = query_stream_id(request);
        if (!query_flag(request, "refresh")) {
            if (auto cached = ctx_.store.load_executive_report(sid, stream)) return json_response(*cached);
        }
        // A missing status reads as an empty string, so the message then says current status is
        // ''.
        const std::string status = session.value("status", std::string());
        if (status != "concluded")
            throw ApiError(400, fmt::format("Executive report is only available after the session concludes — current "
                                            "status is '{}'.",
                                            status));
        json report = executive_report_for_stream(ctx_.store, sid, stream);
        // Saved before answering, so the next request without refresh returns this same report.
        ctx_.store.save_executive_report(sid, stream, report);
        return json_response(report);
    }

    // A broken chain still answers 200. The caller reads chain_ok and chain_issues next to the
    // entries.
    HttpResponse audit(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        load_session_or_404(ctx_.store, sid);
        const auto entries = audit_.read(sid);
        const ChainVerification check = audit_.verify_chain(sid);
        return json_response(json{{"session_id", sid},
                                  {"entry_count", entries.size()},
                                  {"entries", entries},
                                  {"chain_ok", check.ok},
                                  {"chain_issues", check.issues}});
    }

private:
    DocumentsRoutesContext ctx_;
    // One AuditLog on the same store, shared by every request through the single DocumentsApi
    // instance.
    AuditLog audit_;
};

using SyncMethod = HttpResponse (DocumentsApi::*)(HttpRequest&);

// api is taken by value into the coroutine frame, which keeps the instance alive until the method
// has run. request is a reference and must outlive the await.
awaitable<HttpResponse> run_sync(std::shared_ptr<DocumentsApi> api, SyncMethod method, HttpRequest& request) {
    co_return ((*api).*method)(request);
}

// Binds a member pointer to the shared instance. For example, handler(api, &DocumentsApi::list)
// yields a handler that calls api->list(request) inside run_sync.
HttpHandler handler(const std::shared_ptr<DocumentsApi>& api, SyncMethod method) {
    return [api, method](HttpRequest& request) { return run_sync(api, method, request); };
}

}  // namespace

void register_documents_routes(Router& router, DocumentsRoutesContext context) {
    // One DocumentsApi serves all seven routes. Each handler holds a shared_ptr, so the instance
    // lives as long as the router keeps any of them.
    auto api = std::make_shared<DocumentsApi>(std::move(context));
    // Only the upload route raises the body limit: 26214400 + 65536 = 26279936 bytes. Larger
    // bodies get the same 25 MB message as the per-file check.
    router.post(
        "/sessions/{session_id}/documents",
        [api](HttpRequest& request) { return api->upload(request); },
        RouteOptions{.body_limit = MAX_UPLOAD_FILE_BYTES + UPLOAD_FRAMING_ALLOWANCE,
                     .too_large_detail = std::string(UPLOAD_TOO_LARGE_DETAIL)});
    // The synchronous methods are wrapped by handler/run_sync, while upload is already a coroutine
    // and is bound directly.
    router.get("/sessions/{session_id}/documents", handler(api, &DocumentsApi::list));
    router.get("/sessions/{session_id}/documents/{doc_id}/text", handler(api, &DocumentsApi::text));
    router.del("/sessions/{session_id}/documents/{doc_id}", handler(api, &DocumentsApi::remove));
    router.get("/sessions/{session_id}/export/markdown", handler(api, &DocumentsApi::export_markdown));
    router.get("/sessions/{session_id}/insights/executive-report", handler(api, &DocumentsApi::executive_report));
    router.get("/sessions/{session_id}/audit", handler(api, &DocumentsApi::audit));
}

// A temporary DocumentStore built from the store alone is enough here, because reading digests
// needs no embedder.
std::string session_document_digests(const Persistence& store, std::string_view session_id) {
    return DocumentStore(store).load_all_digests(session_id);
}

// Also delegates to a temporary DocumentStore built from the store alone.
void copy_session_documents(const Persistence& store, std::string_view source_id, std::string_view new_id) {
    DocumentStore(store).copy_documents(source_id, new_id);
}

}  // namespace qv

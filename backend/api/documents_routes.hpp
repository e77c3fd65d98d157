// The session documents, export, report and audit routes under /sessions/{session_id}: upload,
// list, text and delete of documents; the Markdown transcript; the executive report; the audit trail
// with its chain check. Kept free of the configuration headers so the application factory can
// include it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/net/asio.hpp"
#include "backend/storage/persistence.hpp"

namespace qv {

class App;
class Router;

// Largest file an upload may carry (25 MiB), checked on the file part itself.
inline constexpr std::size_t MAX_UPLOAD_FILE_BYTES = 26214400;
// Room for the multipart framing (boundaries, part headers) on top of the file.
inline constexpr std::size_t UPLOAD_FRAMING_ALLOWANCE = 64 * 1024;
inline constexpr std::string_view UPLOAD_TOO_LARGE_DETAIL = "File too large — maximum is 25 MB.";

// One upload that must be pseudonymised: its name and either its text or, for an image, its bytes
// (which the pseudonymiser reads by OCR first).
struct UploadToPseudonymise {
    std::string name;
    std::string mime;
    std::string text;
    std::string image_bytes;  // set for images only
};

struct PseudonymisedUpload {
    std::string name;
    std::string text;
};

// Pseudonymises an upload against the session's stored mapping and stores the extended mapping
// (under the session's exclusion, so concurrent uploads never share a placeholder). Throws ApiError
// 503 when OCR or the pseudonymiser is unavailable.
using PseudonymiseUpload =
    std::function<awaitable<PseudonymisedUpload>(Persistence store, std::string session_id, UploadToPseudonymise upload)>;

struct DocumentRouteHooks {
    // Empty until the privacy subsystem fills it: an upload that needs it answers 503, storing nothing.
    PseudonymiseUpload pseudonymise_upload;
};

struct DocumentsRoutesContext {
    Persistence store;
    // The data folder whose configuration applies (embeddings, summariser); nothing for the default.
    std::optional<std::filesystem::path> config_data_dir;
    // Read at request time, so a later route group may fill it. Null: no hooks.
    std::function<const DocumentRouteHooks*()> hooks;
};

// Registers the routes on `router`.
void register_documents_routes(Router& router, DocumentsRoutesContext context);

// Registers the routes for the application, with the hooks in its state.
void mount_documents_routes(App& app);

// The session's document digests joined as Phase 1 prompts receive them (the run route's hook).
std::string session_document_digests(const Persistence& store, std::string_view session_id);

// Copies the documents of one session into another (the duplicate route's hook).
void copy_session_documents(const Persistence& store, std::string_view source_id, std::string_view new_id);

}  // namespace qv

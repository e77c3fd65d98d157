// Fetches a model's files from the model hub at a pinned revision: resumable (HTTP Range) into a
// ".part" file, checked against the pinned SHA-256 (and size) and only then renamed into place.
// Blocking (libcurl easy API with time-outs): call it on a worker thread, never on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv {

struct PinnedFile {
    std::string name;          // file name in the model repository, e.g. "config.json"
    std::string sha256;        // lower-case hex of the file's bytes
    std::uint64_t size = 0;    // bytes; 0 when not pinned
};

struct ModelPin {
    std::string model;         // e.g. "BAAI/bge-m3"
    std::string revision;      // the repository commit the files are fetched at
    std::vector<PinnedFile> files;

    // The pinned file of that name, or null.
    const PinnedFile* file(std::string_view name) const;
};

// The pins shipped with the program (BAAI/bge-m3 at a fixed commit).
const std::vector<ModelPin>& builtin_model_pins();

struct DownloadOptions {
    std::string base_url;                              // files are at <base>/<model>/resolve/<revision>/<name>
    long connect_timeout_ms = 30000;
    long low_speed_bytes = 1024;                       // a transfer slower than this many bytes/s ...
    long low_speed_seconds = 60;                       // ... for this long is abandoned and retried
    int attempts = 4;                                  // per file; a cut transfer resumes where it stopped
    std::chrono::milliseconds retry_wait{2000};
};

// Makes sure `dir`/<file.name> holds the pinned bytes and returns its path. A present file is
// re-checked (and replaced when it differs); otherwise the file is fetched into "<name>.part",
// resuming a part left by an earlier cut transfer, verified, then renamed. A verification failure
// deletes the part (after one fresh retry when the part had been resumed). Throws
// ModelVerificationError on a digest or size mismatch, ModelDownloadError when the hub cannot be
// reached or answers with an error, ModelCacheError when `dir` cannot be written.
std::filesystem::path fetch_pinned_file(const ModelPin& pin, const PinnedFile& file, const std::filesystem::path& dir,
                                        const DownloadOptions& options);

// Stops every model download of the process for good (at shutdown): a running transfer ends within
// about a second, even when the hub has gone silent, a retry wait ends at once, and
// fetch_pinned_file throws ModelDownloadError "... was cancelled" (keeping the part for a later start).
void cancel_model_downloads();

// Lets downloads run again after cancel_model_downloads (tests).
void allow_model_downloads();

// Whether cancel_model_downloads was called (and not undone): the weight conversion that follows a
// download checks it too, so that a shutdown never waits for minutes of conversion on a worker.
bool model_downloads_cancelled();

// SHA-256 of the file's bytes as lower-case hex. Throws ModelFormatError when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace qv

// POSIX file writes with fsync, rename and no-replace claims.
#include "backend/storage/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "backend/storage/errors.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_io(std::string_view what, const fs::path& path, int err) {
    // A name too long for the file system came from whoever chose the id: it names nothing.
    if (err == ENAMETOOLONG) throw RecordNotFound(fmt::format("Cannot {} {}: {}", what, path.string(), std::strerror(err)));
    throw StorageIOError(fmt::format("Cannot {} {}: {}", what, path.string(), std::strerror(err)));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports close's error (a deferred write error can surface here).
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

void ensure_parent(const fs::path& target) {
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (ec) raise_io("create the folder", target.parent_path(), ec.value());
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_io("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes a new file (refusing to reuse an existing one, so `mode` holds from the first byte) and
// flushes it to disk. Removes it again on failure.
void write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) raise_io("create", path, errno);
    try {
        write_all(fd.get(), bytes, path);
        if (::fsync(fd.get()) != 0) raise_io("flush", path, errno);
        if (fd.close() != 0) raise_io("close", path, errno);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

// A fresh temporary file holding `bytes`; an orphan left by an earlier process of the same id is
// replaced.
fs::path write_temporary(const fs::path& target, std::string_view bytes, mode_t mode) {
    ensure_parent(target);
    const fs::path tmp = temporary_path_for(target);
    ::unlink(tmp.c_str());
    write_new_file(tmp, bytes, mode);
    return tmp;
}

// Makes a completed rename or link durable; a folder that cannot be synced is not an error.
void sync_parent(const fs::path& target) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

enum class Claim { done, exists, unsupported };

// Moves `tmp` to `target` unless `target` exists, without ever replacing it.
Claim claim_without_replace(const fs::path& tmp, const fs::path& target) {
    if (::link(tmp.c_str(), target.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return Claim::done;
    }
    const int link_err = errno;
    if (link_err == EEXIST) return Claim::exists;
#if defined(__linux__)
    // File systems without hard links may still offer an exclusive rename.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Claim::done;
    if (errno == EEXIST) return Claim::exists;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EPERM) raise_io("create", target, errno);
#endif
    if (link_err == EPERM || link_err == ENOTSUP || link_err == EOPNOTSUPP || link_err == EMLINK ||
        link_err == ENOSYS)
        return Claim::unsupported;
    raise_io("create", target, link_err);
}

}  // namespace

std::optional<std::string> read_file_if_exists(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        raise_io("read", path, errno);
    }
    // The store's files are regular files, for which a short read means the end: most files take
    // one read and no second one to find it. The buffer is the thread's own, kept between calls.
    thread_local std::vector<char> buf(std::size_t{1} << 16);
    std::string out;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_io("read", path, errno);
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < buf.size()) break;
    }
    return out;
}

fs::path temporary_path_for(const fs::path& target) {
    fs::path tmp = target;
    tmp += fmt::format(".{}.tmp", ::getpid());
    return tmp;
}

void write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    const fs::path tmp = write_temporary(target, bytes, mode);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        raise_io("replace", target, err);
    }
    sync_parent(target);
}

bool create_file_exclusive(const fs::path& target, std::string_view bytes, mode_t mode) {
    const fs::path tmp = write_temporary(target, bytes, mode);
    Claim claim = Claim::unsupported;
    try {
        claim = claim_without_replace(tmp, target);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    if (claim == Claim::done) {
        sync_parent(target);
        return true;
    }
    ::unlink(tmp.c_str());
    if (claim == Claim::exists) return false;
    // Neither links nor exclusive renames: claim the name directly; a failed write removes the
    // partial file, so the name is never left holding less than the whole content.
    std::error_code ec;
    if (fs::exists(target, ec)) return false;
    try {
        write_new_file(target, bytes, mode);
    } catch (const StorageIOError&) {
        if (fs::exists(target, ec)) return false;
        throw;
    }
    sync_parent(target);
    return true;
}

}  // namespace qv

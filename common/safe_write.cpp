#include "common/safe_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/file_descriptor.h"
#include "common/files.h"
#include "common/gil.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/time_text.h"

namespace brenvik {
namespace {

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Every temporary file of one target is named ".<name>.tmp-<random>".
std::string temporary_prefix(const std::string& path) {
    std::string prefix = ".";
    prefix += base_name(path);
    prefix += ".tmp-";
    return prefix;
}

std::string random_suffix() {
    static std::atomic<unsigned long long> counter{0};
    unsigned long long bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        // No entropy to be had: a name still unique to this process and call.
        bits = (static_cast<unsigned long long>(::getpid()) << 40) ^ counter.fetch_add(1) ^
               static_cast<unsigned long long>(::time(nullptr));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

// Whether `path` still names the file open at `fd`.
bool still_named(int fd, const std::string& path) {
    struct stat open_info, named_info;
    return ::fstat(fd, &open_info) == 0 && ::lstat(path.c_str(), &named_info) == 0 &&
           open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino;
}

// A temporary file left by a writer that died: no live writer holds its
// lock. Best effort; a file that cannot be judged stays.
void remove_if_abandoned(const std::string& candidate) {
    int fd = open_retrying(candidate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == EACCES) fd = open_retrying(candidate, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    FileDescriptor owned(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) return;
    if (still_named(fd, candidate)) ::unlink(candidate.c_str());
}

// Temporary files of earlier writers of `path` that were killed would pile
// up beside it; each is removed once no live writer holds it.
void sweep_leftovers(const std::string& path) {
    std::string directory = directory_of(path);
    std::string prefix = temporary_prefix(path);
    std::vector<std::string> names;
    try {
        names = list_directory(directory);
    } catch (const OsError&) {
        return;  // the replacement itself reports an unusable directory
    }
    for (const auto& name : names) {
        if (name.compare(0, prefix.size(), prefix) == 0) remove_if_abandoned(path_join(directory, name));
    }
}

struct Temporary {
    std::string path;
    FileDescriptor fd;
};

// A new temporary file beside `path`, created exclusively under a random
// name and locked by this writer until it is renamed, so that no sweep
// takes it. Failures throw naming the target, the file the caller knows.
Temporary create_temporary(const std::string& path) {
    std::string stem = path_join(directory_of(path), temporary_prefix(path));
    for (int attempt = 1;; ++attempt) {
        std::string candidate = stem + random_suffix();
        FileDescriptor fd(open_retrying(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (fd.get() < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            raise_os_error(errno, path);
        }
        if (flock_retrying(fd.get(), LOCK_EX) != 0) {
            int error_number = errno;
            ::unlink(candidate.c_str());
            raise_os_error(error_number, path);
        }
        // A sweep may have taken the file between its creation and the lock.
        if (still_named(fd.get(), candidate)) return Temporary{candidate, std::move(fd)};
    }
}

// Fills the temporary file; on any failure removes it and throws naming the
// target.
void write_temporary(Temporary& temporary, const std::string& path, const std::string& content) {
    int fd = temporary.fd.get();
    struct stat old_info;
    int error_number = 0;
    if (::stat(path.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode) &&
        ::fchmod(fd, old_info.st_mode & 07777) != 0) {
        error_number = errno;
    }
    if (error_number == 0 && !write_all(fd, content.data(), content.size())) error_number = errno;
    if (error_number == 0 && ::fsync(fd) != 0) error_number = errno;
    if (error_number != 0) {
        ::unlink(temporary.path.c_str());
        raise_os_error(error_number, path);
    }
}

// The rename is durable only once the directory is: a failure here is
// reported, though the file already holds the new content.
void sync_directory(const std::string& directory) {
    FileDescriptor fd(open_retrying(directory, O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) raise_os_error(errno, directory);
    // EINVAL: a file system that has nothing to synchronise for directories.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) raise_os_error(errno, directory);
}

void replace_durably(const std::string& path, const std::string& content) {
    sweep_leftovers(path);
    {
        // The temporary file stays open, and locked, until it carries the
        // target's name: a sweep never takes a file about to be renamed.
        Temporary temporary = create_temporary(path);
        write_temporary(temporary, path, content);
        if (::rename(temporary.path.c_str(), path.c_str()) != 0) {
            int error_number = errno;
            ::unlink(temporary.path.c_str());
            raise_os_error(error_number, path);
        }
    }
    sync_directory(directory_of(path));
}

}  // namespace

FileIdentity identity_of(const std::string& path) {
    struct stat info;
    FileIdentity identity;
    if (::stat(path.c_str(), &info) != 0) return identity;
    identity.known = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = static_cast<unsigned long long>(info.st_size);
    identity.mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return identity;
}

bool same_file_state(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_ns == b.mtime_ns;
}

void replace_file(const std::string& path, const std::string& content) {
    without_gil([&] { replace_durably(path, content); });
}

void keep_aside(const std::string& path) {
    std::string stamp = path + ".corrupt-" + compact_utc_now();
    std::string aside = stamp;
    for (int attempt = 1; path_exists(aside); ++attempt) aside = stamp + "-" + std::to_string(attempt);
    if (::rename(path.c_str(), aside.c_str()) != 0) raise_os_error(errno, path);
}

}  // namespace brenvik

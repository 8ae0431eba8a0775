#include "common/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/time_text.h"

namespace brenvik {
namespace {

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    return directory_of(path) + "/." + base_name(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
}

void sync_directory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // best effort: the rename itself already happened
    ::fsync(fd);
    ::close(fd);
}

// Writes the temporary file; on any failure removes it and raises naming
// the target, which is the file the caller knows about.
void write_temporary(const std::string& temporary, const std::string& path, const std::string& content) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) raise_os_error(errno, path);
    struct stat old_info;
    bool failed = false;
    int error_number = 0;
    if (::stat(path.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode)) {
        if (::fchmod(fd, old_info.st_mode & 07777) != 0) {
            failed = true;
            error_number = errno;
        }
    }
    const char* data = content.data();
    size_t left = content.size();
    while (!failed && left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            failed = true;
            error_number = errno;
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (!failed && ::fsync(fd) != 0) {
        failed = true;
        error_number = errno;
    }
    if (::close(fd) != 0 && !failed) {
        failed = true;
        error_number = errno;
    }
    if (failed) {
        ::unlink(temporary.c_str());
        raise_os_error(error_number, path);
    }
}

bool parses_as_json(const std::string& path) {
    int error_number = 0;
    auto content = try_read_file(path, error_number);
    if (!content) return true;  // unreadable: nothing we could keep anyway
    try {
        parse_json(decode_utf8(*content, true));
        return true;
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ValueError)) return false;
        throw;
    }
}

}  // namespace

void keep_file_aside(const std::string& path) {
    std::string stamp = path + ".corrupt-" + compact_utc_now();
    std::string aside = stamp;
    for (int attempt = 1; path_exists(aside); ++attempt) aside = stamp + "-" + std::to_string(attempt);
    if (::rename(path.c_str(), aside.c_str()) != 0) raise_os_error(errno, path);
}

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
    std::string temporary = temporary_name(path);
    write_temporary(temporary, path, content);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error_number = errno;
        ::unlink(temporary.c_str());
        raise_os_error(error_number, path);
    }
    sync_directory(directory_of(path));
}

void replace_json_file(const std::string& path, const std::string& content, FileIdentity* known_good) {
    if (is_regular_file(path)) {
        bool trusted = known_good != nullptr && same_file_state(*known_good, identity_of(path));
        if (!trusted && !parses_as_json(path)) keep_file_aside(path);
    }
    replace_file(path, content);
    if (known_good != nullptr) *known_good = identity_of(path);
}

}  // namespace brenvik

#include "common/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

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

// Writes the temporary file; on any failure removes it and throws naming
// the target, which is the file the caller knows about.
void write_temporary(const std::string& temporary, const std::string& path, const std::string& content) {
    FileDescriptor fd(open_retrying(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (fd.get() < 0) raise_os_error(errno, path);
    struct stat old_info;
    int error_number = 0;
    if (::stat(path.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode) &&
        ::fchmod(fd.get(), old_info.st_mode & 07777) != 0) {
        error_number = errno;
    }
    if (error_number == 0 && !write_all(fd.get(), content.data(), content.size())) error_number = errno;
    if (error_number == 0 && ::fsync(fd.get()) != 0) error_number = errno;
    if (::close(fd.release()) != 0 && error_number == 0) error_number = errno;
    if (error_number != 0) {
        ::unlink(temporary.c_str());
        raise_os_error(error_number, path);
    }
}

void replace_durably(const std::string& path, const std::string& content) {
    std::string temporary = temporary_name(path);
    write_temporary(temporary, path, content);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error_number = errno;
        ::unlink(temporary.c_str());
        raise_os_error(error_number, path);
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

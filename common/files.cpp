/*
 * Thin wrappers over POSIX calls that turn each failure into an OsError naming the path, save a
 * few that answer absence or failure as a value (try_read_file, subdirectory_names,
 * rename_if_present). The blocking helpers in the anonymous namespace run whole inside
 * without_gil, so other Python threads go on meanwhile.
 */
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_descriptor.h"
#include "common/gil.h"
#include "common/os_error.h"

namespace brenvik {
namespace {

std::optional<std::string> read_all(int fd, int& error_number) {
    // A regular file is read into a buffer of its size at once; a read that
    // finds more (the file grew) goes on in steps.
    struct stat info;
    // The buffer gets one byte more than the stat size, so a file that has not grown leaves it
    // short and the next read returns 0 with no resize; for a non-regular file it starts at 1
    // byte.
    size_t expected = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) : 0;
    std::string content(expected + 1, '\0');
    size_t filled = 0;
    for (;;) {
        // Growth roughly doubles: a 10-byte file that grew to 11 fills all 11 bytes, and the
        // buffer then becomes 11*2+65536 = 65558.
        if (filled == content.size()) content.resize(content.size() * 2 + 65536);
        ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            error_number = errno;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    content.resize(filled);
    return content;
}

void copy_times_and_mode(const std::string& path, const struct stat& info) {
    // The mask keeps permission, set-id and sticky bits and drops the file-type bits of st_mode.
    if (::chmod(path.c_str(), info.st_mode & 07777) != 0) raise_os_error(errno, path);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) raise_os_error(errno, path);
}

void copy_file_contents(const std::string& source, const std::string& target) {
    FileDescriptor in(open_retrying(source, O_RDONLY));
    if (in.get() < 0) raise_os_error(errno, source);
    struct stat info;
    if (::fstat(in.get(), &info) != 0) raise_os_error(errno, source);
    FileDescriptor out(open_retrying(target, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (out.get() < 0) raise_os_error(errno, target);
    copy_descriptor_contents(in.get(), out.get(), source, target);
    // Times are set only after the content is written and the descriptor closed, since writing the
    // content changes the modification time.
    if (::close(out.release()) != 0) raise_os_error(errno, target);
    copy_times_and_mode(target, info);
}

void remove_tree_at(const std::string& path) {
    struct stat info;
    // lstat, so a symbolic link is removed as a link and a link to a directory is never descended
    // into; an entry already gone is no error, as when another process removes it first.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        raise_os_error(errno, path);
    }
    if (S_ISDIR(info.st_mode)) {
        // Children go first, since rmdir fails on a directory that holds anything; each level of
        // nesting is one level of recursion.
        for (const auto& name : list_directory(path)) remove_tree_at(path + "/" + name);
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, path);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        raise_os_error(errno, path);
    }
}

}  // namespace

bool is_regular_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

long long file_size(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) raise_os_error(errno, path);
    return static_cast<long long>(info.st_size);
}

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_symbolic_link(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<std::string> try_read_file(const std::string& path, int& error_number) {
    return without_gil([&]() -> std::optional<std::string> {
        FileDescriptor fd(open_retrying(path, O_RDONLY));
        if (fd.get() < 0) {
            error_number = errno;
            return std::nullopt;
        }
        return read_all(fd.get(), error_number);
    });
}

std::string read_file(const std::string& path) {
    int error_number = 0;
    auto content = try_read_file(path, error_number);
    if (!content) raise_os_error(error_number, path);
    return *content;
}

void make_dirs(const std::string& path) {
    if (is_directory(path)) return;
    size_t slash = path.find_last_of('/');
    // Parents are made first, recursively; slash > 0 keeps an absolute path such as /a from
    // recursing on an empty string.
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    if (::mkdir(path.c_str(), 0777) != 0) {
        int error_number = errno;
        // EEXIST with a directory there means another caller made it between the check above and
        // mkdir; anything else at the path still fails.
        if (error_number == EEXIST && is_directory(path)) return;
        raise_os_error(error_number, path);
    }
}

void make_dir_new(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) raise_os_error(errno, path);
}

std::vector<std::string> list_directory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) raise_os_error(errno, path);
    std::vector<std::string> names;
    // readdir answers null both at the end and on error, so errno is cleared first and read right
    // after the loop, before closedir can change it.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int error_number = errno;
    ::closedir(dir);
    if (error_number != 0) raise_os_error(error_number, path);
    return names;
}

std::optional<std::unordered_set<std::string>> subdirectory_names(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    std::unordered_set<std::string> names;
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        bool is_dir = entry->d_type == DT_DIR;
        // Links are followed by fstatat with flags 0, so a link to a directory counts and a
        // dangling link does not; entries whose d_type the file system leaves unknown get the same
        // look.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat info;
            is_dir = ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
        }
        if (is_dir) names.emplace(entry->d_name);
    }
    int error_number = errno;
    ::closedir(dir);
    if (error_number != 0) return std::nullopt;
    return names;
}

void remove_file_if_present(const std::string& path) {
    struct stat info;
    // Any lstat failure, not only absence, returns quietly, and a directory is left alone.
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, path);
}

bool rename_if_present(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    raise_os_error(errno, from);
}

void remove_directory_if_empty(const std::string& path) {
    if (::rmdir(path.c_str()) == 0) return;
    int error_number = errno;
    // rmdir may report a non-empty directory as either ENOTEMPTY or EEXIST; both leave it in place
    // without error.
    if (error_number != ENOENT && error_number != ENOTEMPTY && error_number != EEXIST) {
        raise_os_error(error_number, path);
    }
}

void set_mode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) raise_os_error(errno, path);
}

void copy_file_with_metadata(const std::string& source, const std::string& target) {
    without_gil([&] { copy_file_contents(source, target); });
}

void remove_tree(const std::string& path) {
    without_gil([&] { remove_tree_at(path); });
}

void write_file_in_place(const std::string& path, const std::string& content) {
    without_gil([&] {
        FileDescriptor fd(open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
        if (fd.get() < 0) raise_os_error(errno, path);
        if (!write_all(fd.get(), content.data(), content.size())) raise_os_error(errno, path);
        // The close is checked so an error that surfaces only at close still raises.
        if (::close(fd.release()) != 0) raise_os_error(errno, path);
    });
}

}  // namespace brenvik

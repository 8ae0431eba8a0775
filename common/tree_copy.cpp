/*
 * Copies a directory tree level by level through open descriptors, so every child is reached
 * relative to its parent's descriptor and never by re-resolving a path. Each level is listed first
 * with lstat-style info, then directories are opened without following links and recursed into,
 * regular files and links are copied beside them, and the level gets its bits and times last.
 * tree_disk_bytes walks the same listing to add up space. Both public functions run the walk with
 * the interpreter lock released.
 */
#include "common/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/disk_space.h"
#include "common/file_descriptor.h"
#include "common/gil.h"
#include "common/os_error.h"

namespace brenvik {
namespace {

// One entry of a directory, as lstat sees it: a link is a link.
struct Entry {
    std::string name;
    std::string path;
    struct stat info;
};

// Adds O_CLOEXEC and O_NOCTTY to every open and retries on EINTR; any other failure returns -1
// with errno set, and the caller decides whether that is an error.
int open_at_retrying(int directory, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(directory, name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A directory of the tree, never through a link; `directory` -1 opens
// `path` itself, the top of the tree, which is no link either.
FileDescriptor open_directory(int directory, const std::string& name, const std::string& path) {
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    // With -1 the top path itself is opened with the same no-follow directory flags.
    int fd = directory < 0 ? open_retrying(path, flags) : open_at_retrying(directory, name, flags);
    if (fd < 0) raise_os_error(errno, path);
    return FileDescriptor(fd);
}

struct stat stat_of(int fd, const std::string& path) {
    struct stat info;
    if (::fstat(fd, &info) != 0) raise_os_error(errno, path);
    return info;
}

// The entries of the open directory `directory` (at `path`), but those
// named in `skipped`.
std::vector<Entry> entries_of(int directory, const std::string& path, const std::set<std::string>& skipped) {
    // The listing works on a duplicate because closedir closes the descriptor it wraps; the
    // original stays open for the fstatat calls and child opens that follow.
    int listing = ::dup(directory);
    if (listing < 0) raise_os_error(errno, path);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        int error_number = errno;
        ::close(listing);
        raise_os_error(error_number, path);
    }
    std::vector<Entry> entries;
    // errno is cleared before each readdir so that a null return with errno still 0 means the end
    // of the listing rather than an error.
    errno = 0;
    while (struct dirent* found = ::readdir(dir)) {
        std::string name = found->d_name;
        if (name == "." || name == ".." || skipped.count(name) != 0) continue;
        entries.push_back({name, path + "/" + name, {}});
        errno = 0;
    }
    int error_number = errno;
    ::closedir(dir);
    if (error_number != 0) raise_os_error(error_number, path);
    // Each entry is stat'ed after the listing is closed, without following links, so a link
    // reports itself; an entry removed in between raises on its own path.
    for (Entry& entry : entries) {
        if (::fstatat(directory, entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
            raise_os_error(errno, entry.path);
        }
    }
    return entries;
}

void copy_mode_and_times(int fd, const struct stat& info, const std::string& path) {
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    if (::fchmod(fd, info.st_mode & 07777) != 0) raise_os_error(errno, path);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(fd, times) != 0) raise_os_error(errno, path);
}

// A regular file, opened without following a link and without waiting on
// what is no regular file; one that turned into something else since it
// was listed is left out.
void copy_regular_file(int from_dir, int to_dir, const Entry& entry, const std::string& target) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that took the file's place; O_NOFOLLOW
    // makes a link fail with ELOOP, which is skipped just below.
    FileDescriptor in(open_at_retrying(from_dir, entry.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) {
        if (errno == ELOOP) return;
        raise_os_error(errno, entry.path);
    }
    struct stat info = stat_of(in.get(), entry.path);
    // The kind is checked again on the descriptor because the entry may have changed since it was
    // listed.
    if (!S_ISREG(info.st_mode)) return;
    // O_EXCL fails if the name already exists in the target, and 0600 keeps the file private until
    // its real bits are set after the content.
    FileDescriptor out(open_at_retrying(to_dir, entry.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (out.get() < 0) raise_os_error(errno, target);
    copy_descriptor_contents(in.get(), out.get(), entry.path, target);
    copy_mode_and_times(out.get(), info, target);
    // release hands the descriptor over so the result of close can be checked and reported against
    // the target.
    if (::close(out.release()) != 0) raise_os_error(errno, target);
}

void copy_link(int from_dir, int to_dir, const Entry& entry, const std::string& target) {
    // One byte over the size lstat reported; a result that fills the whole buffer may be cut
    // short, so the buffer doubles and the link is read again. With st_size 10 the buffer is 11; a
    // link grown to 15 returns 11, the buffer becomes 22, and the read returns 15 and stops.
    std::string link_target(static_cast<size_t>(entry.info.st_size) + 1, '\0');
    ssize_t length;
    for (;;) {
        length = ::readlinkat(from_dir, entry.name.c_str(), link_target.data(), link_target.size());
        if (length < 0) raise_os_error(errno, entry.path);
        if (static_cast<size_t>(length) < link_target.size()) break;
        link_target.resize(link_target.size() * 2);
    }
    // readlinkat writes no terminator, so the text is cut to the length it returned.
    link_target.resize(static_cast<size_t>(length));
    if (::symlinkat(link_target.c_str(), to_dir, entry.name.c_str()) != 0) raise_os_error(errno, target);
    struct timespec times[2] = {entry.info.st_atim, entry.info.st_mtim};
    // AT_SYMLINK_NOFOLLOW sets the times of the new link itself, not of what it points to.
    if (::utimensat(to_dir, entry.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) raise_os_error(errno, target);
}

// Fills the open, empty directory `to_dir` (at `target`) from `from_dir`
// (at `source`), then gives it the bits and times of `from_dir`.
void copy_level(int from_dir, const std::string& source, int to_dir, const std::string& target,
                const std::set<std::string>& skipped) {
    // The skip set applies at the top level only; every recursive call passes an empty one.
    for (const Entry& entry : entries_of(from_dir, source, skipped)) {
        std::string to = target + "/" + entry.name;
        if (S_ISDIR(entry.info.st_mode)) {
            FileDescriptor from_child = open_directory(from_dir, entry.name, entry.path);
            // Created as 0700 so the copy can be filled whatever the source's bits; its own bits
            // and times are set when its level finishes, after adding entries has stopped changing
            // its modification time.
            if (::mkdirat(to_dir, entry.name.c_str(), 0700) != 0) raise_os_error(errno, to);
            FileDescriptor to_child = open_directory(to_dir, entry.name, to);
            copy_level(from_child.get(), entry.path, to_child.get(), to, {});
        } else if (S_ISREG(entry.info.st_mode)) {
            copy_regular_file(from_dir, to_dir, entry, to);
        } else if (S_ISLNK(entry.info.st_mode)) {
            copy_link(from_dir, to_dir, entry, to);
        }
        // A FIFO, a socket or a device is no part of a case's files.
    }
    // Runs last for the same reason: writing entries into to_dir would overwrite its copied times.
    copy_mode_and_times(to_dir, stat_of(from_dir, source), target);
}

long long level_disk_bytes(int directory, const std::string& path, const std::set<std::string>& skipped,
                           long long block_bytes) {
    // One block for this directory itself, before its entries.
    long long bytes = block_bytes;
    for (const Entry& entry : entries_of(directory, path, skipped)) {
        if (S_ISDIR(entry.info.st_mode)) {
            FileDescriptor child = open_directory(directory, entry.name, entry.path);
            // On 4096-byte blocks, a subdirectory holding one 5000-byte file counts 4096 for
            // itself plus 8192 for the file.
            bytes = added_bytes(bytes, level_disk_bytes(child.get(), entry.path, {}, block_bytes));
        } else if (S_ISREG(entry.info.st_mode)) {
            bytes = added_bytes(bytes, whole_blocks(static_cast<long long>(entry.info.st_size), block_bytes));
        }
    }
    return bytes;
}

}  // namespace

void copy_tree(const std::string& source, const std::string& target, const std::set<std::string>& skipped_top_level) {
    without_gil([&] {
        FileDescriptor from = open_directory(-1, "", source);
        // The target must already exist as a directory; a link in its place is not followed.
        FileDescriptor to(open_retrying(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (to.get() < 0) raise_os_error(errno, target);
        copy_level(from.get(), source, to.get(), target, skipped_top_level);
    });
}

long long tree_disk_bytes(const std::string& source, const std::set<std::string>& skipped_top_level,
                          long long block_bytes) {
    // The lambda's count is returned through without_gil.
    return without_gil([&] {
        FileDescriptor from = open_directory(-1, "", source);
        return level_disk_bytes(from.get(), source, skipped_top_level, block_bytes);
    });
}

}  // namespace brenvik

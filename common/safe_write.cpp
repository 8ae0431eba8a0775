/*
 * Snapshots a file's stat fields to recognise it unchanged, replaces a file through a
 * DurableCommit of one replacement, and renames a bad file aside under a free timestamped name.
 */
#include "common/safe_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/durable_commit.h"
#include "common/files.h"
#include "common/os_error.h"
#include "common/time_text.h"

namespace brenvik {

FileIdentity identity_of(const std::string& path) {
    struct stat info;
    FileIdentity identity;
    if (::stat(path.c_str(), &info) != 0) return identity;
    identity.known = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = static_cast<unsigned long long>(info.st_size);
    identity.links = static_cast<unsigned long long>(info.st_nlink);
    // Times become whole nanoseconds: 2 s and 5 ns give 2000000005.
    identity.mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    identity.ctime_ns = static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
    return identity;
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
    // An unknown identity never matches, not even another unknown one, so a file that stat could
    // not see is always checked again.
    return a.known && b.known && a.device == b.device && a.inode == b.inode && a.size == b.size && a.links == b.links &&
           a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

void replace_file(const std::string& path, const std::string& content) {
    DurableCommit commit;
    commit.replace(path, content);
    commit.flush_and_rename();
    commit.finish();
}

void keep_aside(const std::string& path) {
    std::string stamp = path + ".corrupt-" + compact_utc_now();
    std::string aside = stamp;
    // When the stamped name exists, -1, -2 and so on are tried until one is free.
    for (int attempt = 1; path_exists(aside); ++attempt) aside = stamp + "-" + std::to_string(attempt);
    if (::rename(path.c_str(), aside.c_str()) != 0) raise_os_error(errno, path);
}

}  // namespace brenvik

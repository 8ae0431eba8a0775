// Crash-safe file replacement. Every JSON file the system rewrites goes
// through here: the new content is written to a temporary file in the same
// directory, flushed to disk and renamed over the old file, and the
// directory is flushed, so a crash or a full disk leaves either the old file
// or the new one, never a torn one.
// Temporary files are ".<name>.tmp-<random>", created exclusively and
// locked (flock) by their writer until renamed; one left by a killed writer
// is removed by the next replacement of the same file.
// The write, fsync, rename and directory fsync run with the interpreter
// lock released; failures throw OsError (common/os_error.h), a failed
// directory fsync after the rename included. Callers serialise their value
// to text first, with the lock held.
#pragma once

#include <string>

namespace brenvik {

// Identity of a file as last seen holding valid JSON; lets a save skip
// re-parsing a file it wrote or read itself.
struct FileIdentity {
    bool known = false;
    unsigned long long device = 0, inode = 0, size = 0;
    long long mtime_ns = 0;
};

FileIdentity identity_of(const std::string& path);
bool same_file_state(const FileIdentity& a, const FileIdentity& b);

// Writes `content` over `path` crash-safely. An existing file keeps its
// permission bits. No Python.
void replace_file(const std::string& path, const std::string& content);

// Moves the file at `path` aside as `<name>.corrupt-<UTC stamp>` (with a
// counter when that name is taken). No Python.
void keep_aside(const std::string& path);

// Like replace_file, but a file at `path` that does not parse as JSON is
// first kept aside, so nothing it held is destroyed, and one that cannot be
// read is not replaced at all: its OsError propagates. The parse check asks
// the host's json (safe_write_json.cpp). `known_good`, when given, is the
// identity of the file as last seen parsing, which spares the check while
// the file is unchanged; it is refreshed with the identity of the written
// file.
void replace_json_file(const std::string& path, const std::string& content, FileIdentity* known_good = nullptr);

}  // namespace brenvik

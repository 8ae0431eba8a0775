// Crash-safe file replacement. Every JSON file the system rewrites goes
// through here or through a DurableCommit (common/durable_commit.h) that
// makes several files durable together: the new content is written to a
// temporary file in the same directory (common/temporary_file.h), flushed to
// disk and renamed over the old file, and the directory is flushed, so a
// crash or a full disk leaves either the old file or the new one, never a
// torn one. The write, fsync, rename and directory fsync run with the
// interpreter lock released; failures throw OsError (common/os_error.h), a
// failed directory fsync after the rename included.
#pragma once

#include <string>

namespace brenvik {

// What stat tells of a file, to know it again unchanged: a file last seen
// holding valid JSON needs no second parse, and a directory last seen with
// a known set of entries need not be listed again. Every field counts: the
// change time (a file whose mode changed, one that can no longer be read,
// is not the file last seen) and the link count (a directory's counts its
// subdirectories, whatever its timestamps say) too.
struct FileIdentity {
    bool known = false;
    unsigned long long device = 0, inode = 0, size = 0, links = 0;
    long long mtime_ns = 0, ctime_ns = 0;
};

FileIdentity identity_of(const std::string& path);
// Both known, and equal in every field.
bool same_identity(const FileIdentity& a, const FileIdentity& b);

// Writes `content` over `path` crash-safely: a commit of one replacement.
// An existing file keeps its permission bits. No Python.
void replace_file(const std::string& path, const std::string& content);

// Moves the file at `path` aside as `<name>.corrupt-<UTC stamp>` (with a
// counter when that name is taken). No Python.
void keep_aside(const std::string& path);

// Before a JSON file is replaced: a file at `path` that does not parse as
// JSON is kept aside, so nothing it held is destroyed, and one that cannot
// be read raises its OsError, so it is not replaced at all. The parse check
// asks the host's json (safe_write_json.cpp). `known_good`, when given and
// known, is the identity of the file as last seen parsing, which spares the
// check while the file is unchanged.
void keep_aside_if_unparsable(const std::string& path, const FileIdentity* known_good = nullptr);

// keep_aside_if_unparsable, then replace_file; `known_good` is refreshed
// with the identity of the written file.
void replace_json_file(const std::string& path, const std::string& content, FileIdentity* known_good = nullptr);

}  // namespace brenvik

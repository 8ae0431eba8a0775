// Crash-safe file replacement. Every JSON file the system rewrites goes
// through here: the new content is written to a temporary file in the same
// directory, flushed to disk and renamed over the old file, so a crash or a
// full disk leaves either the old file or the new one, never a torn one.
#pragma once

#include <string>

#include "common/py.h"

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
// permission bits.
void replace_file(const std::string& path, const std::string& content);

// Renames the file at `path` to `<name>.corrupt-<UTC stamp>` beside it (with
// a counter when that name is taken), so a file its owner could not take in
// survives the rewrite that follows.
void keep_file_aside(const std::string& path);

// Like replace_file, but a file at `path` that does not parse as JSON is
// first kept beside it as `<name>.corrupt-<UTC stamp>`, so nothing it held
// is destroyed. `known_good`, when given, is the identity of the file as last
// seen parsing; it is refreshed with the identity of the written file.
void replace_json_file(const std::string& path, const std::string& content, FileIdentity* known_good = nullptr);

}  // namespace brenvik

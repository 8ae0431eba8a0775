// The whole-tree copy of a directory (a prerequisite case into a new case),
// and the disk space that copy takes. Nothing is reached through the tree:
// a symbolic link is copied as a link, with its target text as it stands,
// and only directories and regular files are opened, never following a link
// (a regular file with O_NONBLOCK too, its kind checked again on the open
// descriptor), so a FIFO, a socket or a device is left out and nothing
// waits on one. The top directory itself is opened without following a
// link as well: a top that is a link fails (ELOOP), since a link put in a
// case's place would bring its target's files into the copy. No Python:
// failures throw OsError naming the path.
#pragma once

#include <set>
#include <string>

namespace brenvik {

// Copies `source` into the existing, empty directory `target`: regular files
// with content, permission bits and times, directories (`target` included)
// with their bits and times, symbolic links as links. FIFOs, sockets and
// devices are left out, and so are the top-level entries named in
// `skipped_top_level`. Runs with the interpreter lock released.
void copy_tree(const std::string& source, const std::string& target,
               const std::set<std::string>& skipped_top_level = {});

// The space on disk that copy_tree(source, ..., skipped_top_level) takes on
// a file system of `block_bytes` blocks: a block for every directory, and
// every regular file's size rounded up to whole blocks (a link or an entry
// left out is counted as nothing). Runs with the interpreter lock released.
long long tree_disk_bytes(const std::string& source, const std::set<std::string>& skipped_top_level,
                          long long block_bytes);

}  // namespace brenvik

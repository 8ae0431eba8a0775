// The temporary file of one crash-safe replacement: ".<name>.tmp-<random>"
// beside its target, created exclusively and locked (flock) by its writer
// until it carries the target's name, so that no sweep takes it meanwhile.
// Temporary files left by a killed writer are removed by the next
// replacement of the same target (in a directory swept once, by the first
// one after sweep_leftovers_once_in), once no live writer holds them. No
// Python: failures throw OsError naming the target, the file the caller
// knows.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "common/file_descriptor.h"

namespace brenvik {

// Marks `directory` as one whose targets are swept once (a working
// directory of thousands of entries, read for every replacement otherwise):
// from now on the directory is read for leftovers by the first replacement
// of each target in it, and later replacements in this process look again
// only at the temporary files a live writer still held then. Called again
// (by each new owner of the directory), it starts afresh.
void sweep_leftovers_once_in(const std::string& directory);

// For the test suite: a thread of its own holds the registry behind
// sweep_leftovers_once_in for `span`, as a replacement in another thread
// does for a moment; returns once that thread holds it.
void hold_sweep_registry(std::chrono::milliseconds span);

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& path);

class TemporaryFile {
public:
    // Removes the leftovers of earlier writers of `target`, then creates a
    // new temporary file beside it, with the permission bits of an existing
    // target.
    explicit TemporaryFile(const std::string& target);
    // Removes the file unless it was renamed.
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile& operator=(TemporaryFile&&) = delete;

    void write(const char* data, size_t size);
    // Renames the file over its target; on failure it is removed. The
    // descriptor stays open (and locked): it now names the target.
    void rename_over_target();

    int fd() const { return fd_.get(); }
    const std::string& target() const { return target_; }

private:
    TemporaryFile(const std::string& target, std::pair<std::string, FileDescriptor>&& created);

    std::string target_;
    std::string path_;
    FileDescriptor fd_;
    bool renamed_ = false;
};

}  // namespace brenvik

// One durable commit for every file a call writes: each new content goes
// to a temporary file beside its target first; then all of them are flushed
// to disk at once (fsync in parallel, so they share the file system's
// journal commits), renamed over their targets, and each directory is
// flushed once. A crash or a kill at any point leaves every target either as
// it was or with its new content, never torn, and nothing the call reports
// done is lost: the call returns only after finish().
//
// Order, which the callers rely on:
// - Files of a directory this call created, which nothing names yet
//   (write_new: the files of a new case directory), are renamed into place
//   at once; their contents and their directory are flushed in the first
//   round, so they are on disk before any replacement is renamed. Until the
//   record that names them is renamed in, a crash leaves every directory
//   the call made so far unrecorded (a call over many cases: each case it
//   configured before, with its files, and perhaps the one it was making,
//   half filled); no reader takes them, and nothing the call reported is
//   lost.
// - Replacements of existing files are renamed in the order they were
//   staged, and every one before the last is durable (its directory
//   flushed) before the last is renamed: the last file (the audit record)
//   never names a change an earlier one (a case's parameter file) may still
//   lose.
// - The last rename's directory is flushed by finish(), which a caller
//   holding a lock for the rename may run once the lock is released: whoever
//   changes the file next has read this content, and the call does not
//   return before it is durable.
// - A commit that gathers the files of many cases (absorb) makes those it
//   holds durable as it goes, once they are many: flushed together, the
//   replacements among them renamed in order, their directories flushed,
//   and let go. The descriptors held stay bounded, and whatever is staged
//   after them (the record) is renamed only once they are durable.
// - What a replacement renamed before the last one replaced is remembered:
//   a commit that ends without its last rename (the record) puts those
//   files back as they were, so a call that fails leaves no file changed
//   that its record would have named.
//
// The writes, flushes and renames run with the interpreter lock released;
// failures throw OsError (common/os_error.h) naming the target, or the
// directory whose flush failed. What was staged and not renamed is removed
// when the commit goes away.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/py.h"
#include "common/temporary_file.h"

namespace brenvik {

class DurableCommit {
public:
    DurableCommit();
    ~DurableCommit();
    DurableCommit(const DurableCommit&) = delete;
    DurableCommit& operator=(const DurableCommit&) = delete;

    // A file in a directory this call created and nothing names yet.
    void write_new(const std::string& path, const std::string& content);

    // A replacement of the file at `path` (which need not exist).
    void replace(const std::string& path, const std::string& content);
    // A replacement with the JSON text of `value` and then `tail`, written
    // into the temporary file while it is being made (a long text is never
    // held whole). The value is read with the interpreter lock held.
    void replace_with_json(const std::string& path, py::handle value, const JsonStyle& style,
                           const std::string& tail = "");
    // A replacement whose text `write` hands to the sink it is given, the
    // same way.
    void replace_streamed(const std::string& path, const std::function<void(JsonSink& sink)>& write);

    // Takes over what `other` staged (nothing of it renamed over a target
    // yet), after what this commit holds; `other` is left empty. When this
    // commit then holds many files, those it held before are made durable
    // first (see above); if that fails, `other` keeps its files.
    void absorb(DurableCommit&& other);
    // Whether a replacement of `path` is staged and not renamed yet.
    bool stages_replacement_of(const std::string& path) const;
    // Everything staged so far made durable (as absorb does once the files
    // are many) and let go: a file staged here is about to be read again.
    // When this fails (here or in absorb), files may be renamed in whose
    // directories are not known to be flushed: the commit is then to be
    // given up, which puts them back, not committed.
    void settle_staged();

    // Flushes everything staged at once, then renames the replacements in
    // order: all but the last made durable (their directories flushed)
    // before the last is renamed.
    void flush_and_rename();
    // Flushes the directory of the last replacement renamed.
    void finish();

private:
    // A target an early replacement replaced, and what it held (nothing:
    // there was no file).
    struct Replaced {
        std::string target;
        std::optional<std::string> content;
    };
    // The first `count` replacements renamed over their targets in order,
    // each target's content remembered just before, then their directories
    // flushed. A replacement leaves the list as its rename is tried, so
    // whatever fails after, none is renamed twice, and only the targets
    // really renamed over are put back.
    void rename_first(size_t count);
    void put_back_replaced() noexcept;

    std::vector<TemporaryFile> new_files_;
    std::deque<TemporaryFile> replacements_;
    std::vector<Replaced> replaced_;
    bool renamed_ = false;
};

// Flushes `directory`, so that a rename made in it outlives a crash; runs
// with the interpreter lock released.
void flush_directory(const std::string& directory);

}  // namespace brenvik

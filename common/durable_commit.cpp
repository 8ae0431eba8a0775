#include "common/durable_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <set>
#include <system_error>
#include <thread>

#include "common/file_descriptor.h"
#include "common/file_sink.h"
#include "common/files.h"
#include "common/gil.h"
#include "common/os_error.h"

namespace brenvik {
namespace {

// Descriptors a commit gathering many files holds at most before it makes
// the earlier ones durable; threads that flush at once.
constexpr size_t kMaxHeldFiles = 64;
constexpr size_t kMaxFlushThreads = 16;

// One descriptor to flush, and the name its failure is reported under.
struct Flush {
    int fd;
    const std::string* name;
    bool directory;
};

int fsync_error(const Flush& flush) {
    if (::fsync(flush.fd) == 0) return 0;
    // EINVAL: a file system that has nothing to synchronise for directories.
    return flush.directory && errno == EINVAL ? 0 : errno;
}

// Flushes all at once: concurrent flushes on one file system join the same
// journal commits, where one after the other each would wait for its own.
// A few threads share the list. The first failure, in the given order, is
// thrown.
void flush_together(const std::vector<Flush>& flushes) {
    std::vector<int> errors(flushes.size(), 0);
    std::atomic<size_t> next{0};
    auto drain = [&] {
        for (size_t i = next++; i < flushes.size(); i = next++) errors[i] = fsync_error(flushes[i]);
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < std::min(flushes.size(), kMaxFlushThreads); ++i) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the calling thread does the rest
        }
    }
    drain();
    for (auto& helper : helpers) helper.join();
    for (size_t i = 0; i < flushes.size(); ++i) {
        if (errors[i] != 0) raise_os_error(errors[i], *flushes[i].name);
    }
}

// Each directory opened (into `fds`, which holds them until the flush) and
// added to `flushes`.
void add_directory_flushes(const std::set<std::string>& directories, std::vector<FileDescriptor>& fds,
                           std::vector<Flush>& flushes) {
    for (const auto& directory : directories) {
        fds.emplace_back(open_retrying(directory, O_RDONLY | O_DIRECTORY));
        if (fds.back().get() < 0) raise_os_error(errno, directory);
        flushes.push_back(Flush{fds.back().get(), &directory, true});
    }
}

// A rename is durable only once its directory is: a failure here is
// reported, though the file already holds the new content.
void sync_directories(const std::set<std::string>& directories) {
    std::vector<FileDescriptor> fds;
    std::vector<Flush> flushes;
    add_directory_flushes(directories, fds, flushes);
    flush_together(flushes);
}

// The contents of every staged file, and the directories of the new ones,
// flushed together.
void flush_contents(const std::vector<TemporaryFile>& new_files, const std::deque<TemporaryFile>& replacements) {
    std::vector<Flush> flushes;
    std::set<std::string> directories;
    for (const auto& file : new_files) {
        flushes.push_back(Flush{file.fd(), &file.target(), false});
        directories.insert(directory_of(file.target()));
    }
    for (const auto& file : replacements) flushes.push_back(Flush{file.fd(), &file.target(), false});
    std::vector<FileDescriptor> directory_fds;
    add_directory_flushes(directories, directory_fds, flushes);
    flush_together(flushes);
}

}  // namespace

DurableCommit::DurableCommit() = default;

DurableCommit::~DurableCommit() {
    // Temporary files not renamed are removed; nothing needs the interpreter.
    without_gil([&] {
        replacements_.clear();
        new_files_.clear();
        if (!renamed_) put_back_replaced();
    });
}

void DurableCommit::rename_first(size_t count) {
    std::set<std::string> directories;
    for (size_t i = 0; i < count; ++i) {
        TemporaryFile& file = replacements_.front();
        const std::string& target = file.target();
        int error_number = 0;
        std::optional<std::string> content = try_read_file(target, error_number);
        if (!content && error_number != ENOENT) raise_os_error(error_number, target);
        directories.insert(directory_of(target));
        replaced_.push_back(Replaced{target, std::move(content)});
        try {
            file.rename_over_target();
        } catch (const OsError&) {
            // Removed, and its target untouched: nothing to put back.
            replaced_.pop_back();
            replacements_.pop_front();
            throw;
        }
        replacements_.pop_front();
    }
    sync_directories(directories);
}

void DurableCommit::put_back_replaced() noexcept {
    // Latest first, so a target replaced twice ends as it was before both.
    // What cannot be put back stays with its new content: the error that
    // ended the commit is already on its way to the caller.
    std::set<std::string> directories;
    for (auto replaced = replaced_.rbegin(); replaced != replaced_.rend(); ++replaced) {
        try {
            if (replaced->content) {
                TemporaryFile file(replaced->target);
                file.write(replaced->content->data(), replaced->content->size());
                if (::fsync(file.fd()) != 0) continue;
                file.rename_over_target();
            } else if (::unlink(replaced->target.c_str()) != 0) {
                continue;
            }
            directories.insert(directory_of(replaced->target));
        } catch (const OsError&) {
        }
    }
    try {
        sync_directories(directories);
    } catch (const OsError&) {
    }
    replaced_.clear();
}

void DurableCommit::write_new(const std::string& path, const std::string& content) {
    without_gil([&] {
        TemporaryFile file(path);
        file.write(content.data(), content.size());
        // Nothing names the directory yet: the file takes its name now and
        // is flushed with the others.
        file.rename_over_target();
        new_files_.push_back(std::move(file));
    });
}

void DurableCommit::replace(const std::string& path, const std::string& content) {
    without_gil([&] {
        TemporaryFile file(path);
        file.write(content.data(), content.size());
        replacements_.push_back(std::move(file));
    });
}

void DurableCommit::replace_with_json(const std::string& path, py::handle value, const JsonStyle& style,
                                      const std::string& tail) {
    replace_streamed(path, [&](JsonSink& sink) { dump_json_to(sink, value, style, tail); });
}

void DurableCommit::replace_streamed(const std::string& path, const std::function<void(JsonSink& sink)>& write) {
    TemporaryFile file = without_gil([&] { return TemporaryFile(path); });
    {
        FileSink sink(file);
        write(sink);
        sink.finish();
    }
    replacements_.push_back(std::move(file));
}

void DurableCommit::absorb(DurableCommit&& other) {
    size_t held = new_files_.size() + replacements_.size();
    if (held > 0 && held + other.new_files_.size() + other.replacements_.size() > kMaxHeldFiles) settle_staged();
    for (auto& file : other.new_files_) new_files_.push_back(std::move(file));
    for (auto& file : other.replacements_) replacements_.push_back(std::move(file));
    for (auto& replaced : other.replaced_) replaced_.push_back(std::move(replaced));
    other.new_files_.clear();
    other.replacements_.clear();
    other.replaced_.clear();
}

bool DurableCommit::stages_replacement_of(const std::string& path) const {
    for (const auto& file : replacements_) {
        if (file.target() == path) return true;
    }
    return false;
}

void DurableCommit::settle_staged() {
    without_gil([&] {
        flush_contents(new_files_, replacements_);
        new_files_.clear();
        rename_first(replacements_.size());
    });
}

void DurableCommit::flush_and_rename() {
    without_gil([&] {
        flush_contents(new_files_, replacements_);
        if (replacements_.empty()) return;
        rename_first(replacements_.size() - 1);
        replacements_.back().rename_over_target();
        renamed_ = true;
        replaced_.clear();
    });
}

void DurableCommit::finish() {
    if (!renamed_) return;
    without_gil([&] { sync_directories({directory_of(replacements_.back().target())}); });
}

void flush_directory(const std::string& directory) {
    without_gil([&] { sync_directories({directory}); });
}

}  // namespace brenvik

#include "common/durable_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "common/file_descriptor.h"
#include "common/file_sink.h"
#include "common/gil.h"
#include "common/os_error.h"

namespace brenvik {
namespace {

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
// The first failure, in the given order, is thrown.
void flush_together(const std::vector<Flush>& flushes) {
    std::vector<int> errors(flushes.size(), 0);
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < flushes.size(); ++i) {
        try {
            helpers.emplace_back([&, i] { errors[i] = fsync_error(flushes[i]); });
        } catch (const std::system_error&) {
            errors[i] = fsync_error(flushes[i]);  // no thread to be had
        }
    }
    if (!flushes.empty()) errors[0] = fsync_error(flushes[0]);
    for (auto& helper : helpers) helper.join();
    for (size_t i = 0; i < flushes.size(); ++i) {
        if (errors[i] != 0) raise_os_error(errors[i], *flushes[i].name);
    }
}

// The rename is durable only once the directory is: a failure here is
// reported, though the file already holds the new content.
void sync_directory(const std::string& directory) {
    FileDescriptor fd(open_retrying(directory, O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) raise_os_error(errno, directory);
    int error_number = fsync_error(Flush{fd.get(), &directory, true});
    if (error_number != 0) raise_os_error(error_number, directory);
}

}  // namespace

DurableCommit::DurableCommit() = default;

DurableCommit::~DurableCommit() {
    // Temporary files not renamed are removed; nothing needs the interpreter.
    without_gil([&] {
        replacements_.clear();
        new_files_.clear();
    });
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
    TemporaryFile file = without_gil([&] { return TemporaryFile(path); });
    {
        FileSink sink(file);
        dump_json_to(sink, value, style, tail);
        sink.finish();
    }
    replacements_.push_back(std::move(file));
}

void DurableCommit::flush_and_rename() {
    without_gil([&] {
        std::vector<Flush> flushes;
        std::set<std::string> directories;
        for (const auto& file : new_files_) {
            flushes.push_back(Flush{file.fd(), &file.target(), false});
            directories.insert(directory_of(file.target()));
        }
        for (const auto& file : replacements_) flushes.push_back(Flush{file.fd(), &file.target(), false});
        std::vector<FileDescriptor> directory_fds;
        directory_fds.reserve(directories.size());
        for (const auto& directory : directories) {
            directory_fds.emplace_back(open_retrying(directory, O_RDONLY | O_DIRECTORY));
            if (directory_fds.back().get() < 0) raise_os_error(errno, directory);
            flushes.push_back(Flush{directory_fds.back().get(), &directory, true});
        }
        flush_together(flushes);
        for (size_t i = 0; i < replacements_.size(); ++i) {
            replacements_[i].rename_over_target();
            renamed_ = true;
            if (i + 1 < replacements_.size()) sync_directory(directory_of(replacements_[i].target()));
        }
    });
}

void DurableCommit::finish() {
    if (!renamed_) return;
    without_gil([&] { sync_directory(directory_of(replacements_.back().target())); });
}

void flush_directory(const std::string& directory) {
    without_gil([&] { sync_directory(directory); });
}

}  // namespace brenvik

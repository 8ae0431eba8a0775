// Failures of the operating system's calls on a path. The OS helpers of
// common/ (files, temporary files, crash-safe writes, paths, the file lock,
// processes) throw OsError, a C++ error that needs no interpreter, so work
// done with the interpreter lock released can throw it; the host sees it as
// its own OSError subclass (FileNotFoundError, FileExistsError, ...) with
// errno, strerror and the file name, translated once at the boundary
// (common/errors.h). Three of them touch Python, because their job is the
// host's: the conversions between str and the file system's bytes use the
// host's codec and raise its errors (common/paths.h), and the waits of
// ExclusiveFileLock and sleep_releasing_gil run the host's signal handlers,
// so that an interrupt ends them as the host's own exception.
#pragma once

#include <string>
#include <system_error>

namespace brenvik {

class OsError : public std::system_error {
public:
    OsError(int error_number, const std::string& path)
        : std::system_error(error_number, std::generic_category(), path), path_(path) {}
    // With a message of its own in place of the system's: it names the path
    // and says what to do (the host's OSError then carries errno and this
    // message alone).
    OsError(int error_number, const std::string& path, const std::string& message)
        : std::system_error(error_number, std::generic_category(), path), path_(path), message_(message) {}

    int error_number() const noexcept { return code().value(); }
    // The file-system path the call failed on (bytes, as the file system has it).
    const std::string& path() const noexcept { return path_; }
    // The message of its own; empty for the system's.
    const std::string& message() const noexcept { return message_; }

private:
    std::string path_;
    std::string message_;
};

// Throws OsError for `error_number` (an errno value) on `filename`. Pass
// errno itself: it is read before anything (the exception's allocation
// included) could change it.
[[noreturn]] inline void raise_os_error(int error_number, const std::string& filename) {
    throw OsError(error_number, filename);
}

}  // namespace brenvik

#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/gil.h"
#include "common/os_error.h"
#include "common/py.h"

extern char** environ;

namespace brenvik {
namespace {

// The longest sleep between two checks for signals.
constexpr double kSignalCheckSeconds = 0.1;

// What the grandchild reports through the status pipe when it cannot start.
struct StartFailure {
    char stage;  // 'c': chdir, 'x': exec, 'f': fork
    int error_number;
};

std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* search = ::getenv("PATH");
    std::string path = search != nullptr ? search : "/bin:/usr/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string directory = path.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    raise_os_error(ENOENT, program);
}

void report_and_exit(int fd, char stage) {
    StartFailure failure{stage, errno};
    ssize_t ignored = ::write(fd, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// Runs in the grandchild: async-signal-safe calls only.
[[noreturn]] void become_detached_program(const char* program, char* const* argv, const char* directory,
                                          int status_fd) {
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
    }
    if (::chdir(directory) != 0) report_and_exit(status_fd, 'c');
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    for (int signal_number : {SIGPIPE, SIGXFSZ, SIGINT}) ::sigaction(signal_number, &default_action, nullptr);
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execve(program, argv, environ);
    report_and_exit(status_fd, 'x');
    ::_exit(127);
}

}  // namespace

void spawn_detached(const std::vector<std::string>& arguments, const std::string& directory) {
    std::string program = find_program(arguments.at(0));
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) raise_os_error(errno, program);
    pid_t intermediate = ::fork();
    if (intermediate < 0) {
        int error_number = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        raise_os_error(error_number, program);
    }
    if (intermediate == 0) {
        ::close(status_pipe[0]);
        pid_t grandchild = ::fork();
        if (grandchild < 0) report_and_exit(status_pipe[1], 'f');
        if (grandchild > 0) ::_exit(0);
        become_detached_program(program.c_str(), argv.data(), directory.c_str(), status_pipe[1]);
    }
    ::close(status_pipe[1]);
    // The write end closes when the program's exec succeeds (close-on-exec)
    // or carries the reason it failed.
    StartFailure failure{0, 0};
    ssize_t got = without_gil([&] {
        int wait_status = 0;
        while (::waitpid(intermediate, &wait_status, 0) < 0 && errno == EINTR) {
        }
        ssize_t read_bytes;
        do {
            read_bytes = ::read(status_pipe[0], &failure, sizeof failure);
        } while (read_bytes < 0 && errno == EINTR);
        return read_bytes;
    });
    ::close(status_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        raise_os_error(failure.error_number, failure.stage == 'c' ? directory : program);
    }
}

double monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleep_releasing_gil(double seconds) {
    if (!(seconds > 0)) return;
    double until = monotonic_seconds() + seconds;
    for (;;) {
        // A signal that arrived outside the sleep, or was taken by another
        // thread (whose handler only flags it: this sleep is not woken),
        // ends the wait within one slice.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        double left = until - monotonic_seconds();
        if (left <= 0) return;
        left = std::min(left, kSignalCheckSeconds);
        struct timespec span;
        span.tv_sec = static_cast<time_t>(left);
        span.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
        int error_number = without_gil([&] { return ::nanosleep(&span, nullptr) == 0 ? 0 : errno; });
        if (error_number == EINTR) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
}

}  // namespace brenvik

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

#include "common/file_descriptor.h"
#include "common/gil.h"
#include "common/os_error.h"
#include "common/py.h"

extern char** environ;

namespace brenvik {
namespace {

// The longest sleep between two checks for signals.
constexpr double kSignalCheckSeconds = 0.1;

// What the grandchild reports through the status pipe: its id once it
// leads its session ('p', the id in `value`), or why it cannot start ('c':
// chdir, 'x': exec, 'f': fork, the errno in `value`).
struct StartReport {
    char stage;
    int value;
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

void report(int fd, char stage, int value) {
    StartReport message{stage, value};
    ssize_t ignored = ::write(fd, &message, sizeof message);
    (void)ignored;
}

[[noreturn]] void report_and_exit(int fd, char stage) {
    report(fd, stage, errno);
    ::_exit(127);
}

// Runs in the grandchild: async-signal-safe calls only. It goes on only once
// the parent has sent the go byte; an end of the pipe without it (the
// parent's record failed, or the parent died) ends it unstarted.
[[noreturn]] void become_detached_program(const char* program, char* const* argv, const char* directory, int status_fd,
                                          int go_fd) {
    ::setsid();
    report(status_fd, 'p', static_cast<int>(::getpid()));
    char go = 0;
    ssize_t got;
    do {
        got = ::read(go_fd, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(0);
    ::close(go_fd);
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

// The pipes of one start: the grandchild's reports to the parent
// (`status`), and the parent's go byte to the grandchild (`go`). Both close
// on exec, which is how the parent learns that the program runs.
struct StartPipes {
    int status[2];
    int go[2];
};

StartPipes open_start_pipes(const std::string& program) {
    StartPipes pipes;
    if (::pipe2(pipes.status, O_CLOEXEC) != 0) raise_os_error(errno, program);
    if (::pipe2(pipes.go, O_CLOEXEC) != 0) {
        int error_number = errno;
        ::close(pipes.status[0]);
        ::close(pipes.status[1]);
        raise_os_error(error_number, program);
    }
    return pipes;
}

// Runs in the intermediate child: async-signal-safe calls only. It ends at
// once, so that the grandchild is nobody's child to reap.
[[noreturn]] void start_grandchild(const StartPipes& pipes, const char* program, char* const* argv,
                                   const char* directory) {
    ::close(pipes.status[0]);
    ::close(pipes.go[1]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(pipes.status[1], 'f');
    if (grandchild > 0) ::_exit(0);
    become_detached_program(program, argv, directory, pipes.status[1], pipes.go[0]);
}

pid_t fork_intermediate(const StartPipes& pipes, const std::string& program, char* const* argv,
                        const std::string& directory) {
    pid_t intermediate = ::fork();
    if (intermediate < 0) {
        int error_number = errno;
        for (int fd : {pipes.status[0], pipes.status[1], pipes.go[0], pipes.go[1]}) ::close(fd);
        raise_os_error(error_number, program);
    }
    if (intermediate == 0) start_grandchild(pipes, program.c_str(), argv, directory.c_str());
    return intermediate;
}

// The grandchild's next report; stage 0 at the end of the pipe, which the
// exec closes.
StartReport next_report(int status_fd) {
    StartReport message{0, 0};
    ssize_t got = without_gil([&] {
        ssize_t read_bytes;
        do {
            read_bytes = ::read(status_fd, &message, sizeof message);
        } while (read_bytes < 0 && errno == EINTR);
        return read_bytes;
    });
    if (got != static_cast<ssize_t>(sizeof message)) message.stage = 0;
    return message;
}

void reap(pid_t pid) {
    without_gil([&] {
        int wait_status = 0;
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
    });
}

}  // namespace

void spawn_detached(const std::vector<std::string>& arguments, const std::string& directory,
                    const std::function<void(long long)>& before_start) {
    std::string program = find_program(arguments.at(0));
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    StartPipes pipes = open_start_pipes(program);
    pid_t intermediate = fork_intermediate(pipes, program, argv.data(), directory);
    ::close(pipes.status[1]);
    ::close(pipes.go[0]);
    FileDescriptor status(pipes.status[0]);
    FileDescriptor go(pipes.go[1]);
    reap(intermediate);
    StartReport started = next_report(status.get());
    if (started.stage != 'p') {
        if (started.stage == 'f') raise_os_error(started.value, program);
        raise_os_error(EAGAIN, program);
    }
    // The go byte follows only what is recorded of the process: a throw
    // closes the pipe, and the process ends unstarted.
    if (before_start) before_start(started.value);
    if (!write_all(go.get(), "g", 1)) raise_os_error(errno, program);
    StartReport failure = next_report(status.get());
    if (failure.stage != 0) raise_os_error(failure.value, failure.stage == 'c' ? directory : program);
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

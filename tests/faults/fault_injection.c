/* Injected I/O faults for tests, preloaded (LD_PRELOAD) into a child process.
 *
 *   BRENVIK_FAULT_DIRECTORY_FSYNC=1     fsync() of a directory fails with EIO
 *   BRENVIK_FAULT_DIRECTORY_FSYNC_AT=<n> only the n-th fsync() of a directory
 *                                       fails with EIO, counted from the
 *                                       first one while this is set
 *   BRENVIK_FAULT_READ_PATH=<path>      read() of that file fails with EIO
 *   BRENVIK_HOLD_READ_PATH=<path>       the first read() of that file makes
 *                                       <path>.held, then waits until
 *                                       <path>.released exists (at most 60 s;
 *                                       past that it makes <path>.timed-out
 *                                       and reads on)
 *   BRENVIK_FAULT_TEMPORARY_FULL=<n>    write() to a temporary file (".tmp-" in
 *                                       its name) fails with ENOSPC past n bytes
 *   BRENVIK_FAULT_MKDIR_TAKEN=<path>    the first mkdir() of that path fails
 *                                       with EEXIST, as if another process had
 *                                       made the directory and taken it back
 *   BRENVIK_FORK_AT_RENAME=<path>       the first rename() onto that path
 *                                       forks a child that only waits, as
 *                                       long as this process lives, holding
 *                                       copies of its descriptors (a fork
 *                                       in another thread at that moment)
 *   BRENVIK_FORKED_OUTLIVES=<pidfile>   with it, the child outlives this
 *                                       process (for a minute at most),
 *                                       its id written to <pidfile>, and
 *                                       this process is killed (SIGKILL)
 *                                       once the child says it runs (its
 *                                       fork handlers, which let go of
 *                                       this process's locks, have run),
 *                                       before the rename
 *   BRENVIK_STOP_AT_RENAME=<path>       the first rename() onto that path stops
 *                                       this process (SIGSTOP) just before it
 *                                       renames, holding whatever locks it
 *                                       holds there (a writer suspended with
 *                                       Ctrl-Z); it renames once resumed
 *   BRENVIK_TRACE_SYNC=<log>            every fsync() and rename() is logged,
 *                                       one line each: "fsync <path>" (the
 *                                       file the descriptor names at that
 *                                       moment) or "rename <from> <to>"
 *   BRENVIK_TRACE_LISTING=<log>         every opendir() is logged the same
 *                                       way: "opendir <path>"
 *   BRENVIK_FAULT_WRITE_ARM=<text>      arms a count of this process's writes
 *                                       (write(), pwrite()) to regular files
 *                                       and pipes, standard streams aside,
 *                                       from the first one to a path that
 *                                       contains <text> (that one is the
 *                                       first); its children never count
 *   BRENVIK_FAULT_WRITE_AT=<n>          the n-th counted write fails, writing
 *                                       nothing, with errno
 *   BRENVIK_FAULT_WRITE_ERRNO=<name>    EIO (unset) or ENOSPC
 *   BRENVIK_FAULT_WRITE_LOG=<log>       one line per counted write:
 *                                       "<n> <path>" (a pipe: "pipe:[<inode>]")
 *   BRENVIK_LINK_AT_OPEN=<path>         the first openat() of that path (its
 *                                       directory's descriptor and its name
 *                                       joined) first replaces the file with
 *                                       a symbolic link to
 *                                       BRENVIK_LINK_AT_OPEN_TARGET, as
 *                                       another process could between a
 *                                       look at the file and its open
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

static ssize_t (*real_write_function(void))(int, const void*, size_t) {
    static ssize_t (*real_write)(int, const void*, size_t);
    if (real_write == NULL) real_write = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    return real_write;
}

/* The path an open descriptor names, or an empty text. */
static void path_of(int fd, char* path, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, size - 1);
    path[length > 0 ? length : 0] = '\0';
}

/* One line appended to the trace log named by `variable`; a single write,
 * so lines of concurrent flushes never mix. */
static void trace_to(const char* variable, const char* line) {
    const char* log = getenv(variable);
    if (log == NULL) return;
    int saved = errno;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!real_write_function()(fd, line, strlen(line));
        close(fd);
    }
    errno = saved;
}

int fsync(int fd) {
    static int (*real_fsync)(int);
    if (real_fsync == NULL) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (getenv("BRENVIK_TRACE_SYNC") != NULL) {
        char path[PATH_MAX], line[PATH_MAX + 16];
        path_of(fd, path, sizeof path);
        snprintf(line, sizeof line, "fsync %s\n", path);
        trace_to("BRENVIK_TRACE_SYNC", line);
    }
    struct stat info;
    if (getenv("BRENVIK_FAULT_DIRECTORY_FSYNC") != NULL && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    const char* at = getenv("BRENVIK_FAULT_DIRECTORY_FSYNC_AT");
    if (at != NULL && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        /* Directories are flushed from several threads at once. */
        static unsigned long long directory_fsyncs;
        if (__atomic_add_fetch(&directory_fsyncs, 1, __ATOMIC_SEQ_CST) == strtoull(at, NULL, 10)) {
            errno = EIO;
            return -1;
        }
    }
    return real_fsync(fd);
}

/* The first rename() onto BRENVIK_STOP_AT_RENAME stops this process. */
static void stop_at_rename(const char* to) {
    const char* stop_at = getenv("BRENVIK_STOP_AT_RENAME");
    static int stopped;
    if (stop_at != NULL && !stopped && strcmp(to, stop_at) == 0) {
        stopped = 1;
        raise(SIGSTOP);
    }
}

/* The first rename() onto BRENVIK_FORK_AT_RENAME forks a waiting child. */
static void fork_at_rename(const char* to) {
    const char* fork_at = getenv("BRENVIK_FORK_AT_RENAME");
    static int forked;
    if (fork_at == NULL || forked || strcmp(to, fork_at) != 0) return;
    forked = 1;
    pid_t parent = getpid();
    const char* outlives = getenv("BRENVIK_FORKED_OUTLIVES");
    /* The child's word that it runs, which this process waits for. */
    int runs[2] = {-1, -1};
    if (outlives != NULL && pipe(runs) != 0) runs[0] = runs[1] = -1;
    pid_t child = fork();
    if (child == 0) {
        if (outlives != NULL) {
            /* Off this process's output, which its reader waits on. */
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            if (runs[1] >= 0) {
                close(runs[0]);
                real_write_function()(runs[1], "r", 1);
                close(runs[1]);
            }
            sleep(60);
            _exit(0);
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) pause();
    }
    if (child > 0 && outlives != NULL) {
        if (runs[1] >= 0) {
            char word;
            close(runs[1]);
            while (read(runs[0], &word, 1) < 0 && errno == EINTR) {
            }
            close(runs[0]);
        }
        FILE* pidfile = fopen(outlives, "w");
        if (pidfile != NULL) {
            fprintf(pidfile, "%d\n", (int)child);
            fclose(pidfile);
        }
        kill(getpid(), SIGKILL);
    }
}

int rename(const char* from, const char* to) {
    static int (*real_rename)(const char*, const char*);
    if (real_rename == NULL) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    if (getenv("BRENVIK_TRACE_SYNC") != NULL) {
        char line[2 * PATH_MAX + 16];
        snprintf(line, sizeof line, "rename %s %s\n", from, to);
        trace_to("BRENVIK_TRACE_SYNC", line);
    }
    stop_at_rename(to);
    fork_at_rename(to);
    return real_rename(from, to);
}

/* An empty file at "<path><suffix>". */
static void make_marker(const char* path, const char* suffix) {
    char marker[PATH_MAX + 16];
    snprintf(marker, sizeof marker, "%s%s", path, suffix);
    int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

/* The first read of the held file waits for its release. */
static void hold_read(const char* path) {
    static int held_once;
    const char* held = getenv("BRENVIK_HOLD_READ_PATH");
    if (held == NULL || held_once || strcmp(path, held) != 0) return;
    held_once = 1;
    int saved = errno;
    char released[PATH_MAX + 16];
    snprintf(released, sizeof released, "%s.released", held);
    make_marker(held, ".held");
    struct stat info;
    int waited = 0;
    while (stat(released, &info) != 0) {
        if (++waited > 60000) {
            make_marker(held, ".timed-out");
            break;
        }
        usleep(1000);
    }
    errno = saved;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static ssize_t (*real_read)(int, void*, size_t);
    if (real_read == NULL) real_read = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    const char* target = getenv("BRENVIK_FAULT_READ_PATH");
    if (target != NULL || getenv("BRENVIK_HOLD_READ_PATH") != NULL) {
        char path[PATH_MAX];
        path_of(fd, path, sizeof path);
        if (target != NULL && strcmp(path, target) == 0) {
            errno = EIO;
            return -1;
        }
        hold_read(path);
    }
    return real_read(fd, buffer, size);
}

/* The process whose writes count, once armed; 0 before. */
static pid_t write_count_pid;
static unsigned long long counted_writes;

/* Whether this write is the one that fails; counts and logs it when it
 * counts. */
static int write_fails(int fd) {
    const char* arm = getenv("BRENVIK_FAULT_WRITE_ARM");
    if (arm == NULL || fd <= 2) return 0;
    if (write_count_pid != 0 && getpid() != write_count_pid) return 0;
    struct stat info;
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) return 0;
    char path[PATH_MAX];
    path_of(fd, path, sizeof path);
    if (write_count_pid == 0) {
        if (strstr(path, arm) == NULL) return 0;
        write_count_pid = getpid();
    }
    unsigned long long count = ++counted_writes;
    char line[PATH_MAX + 32];
    snprintf(line, sizeof line, "%llu %s\n", count, path);
    trace_to("BRENVIK_FAULT_WRITE_LOG", line);
    const char* at = getenv("BRENVIK_FAULT_WRITE_AT");
    if (at == NULL || strtoull(at, NULL, 10) != count) return 0;
    const char* name = getenv("BRENVIK_FAULT_WRITE_ERRNO");
    errno = name != NULL && strcmp(name, "ENOSPC") == 0 ? ENOSPC : EIO;
    return 1;
}

#define PWRITE_WRAPPER(name)                                                                            \
    ssize_t name(int fd, const void* buffer, size_t size, off_t offset) {                               \
        static ssize_t (*real)(int, const void*, size_t, off_t);                                        \
        if (real == NULL) real = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, #name); \
        if (write_fails(fd)) return -1;                                                                 \
        return real(fd, buffer, size, offset);                                                          \
    }
PWRITE_WRAPPER(pwrite)
PWRITE_WRAPPER(pwrite64)

ssize_t write(int fd, const void* buffer, size_t size) {
    if (write_fails(fd)) return -1;
    const char* full = getenv("BRENVIK_FAULT_TEMPORARY_FULL");
    if (full != NULL) {
        char path[PATH_MAX];
        path_of(fd, path, sizeof path);
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (strstr(path, ".tmp-") != NULL && at >= 0 && (unsigned long long)at + size > strtoull(full, NULL, 10)) {
            errno = ENOSPC;
            return -1;
        }
    }
    return real_write_function()(fd, buffer, size);
}

int mkdir(const char* path, mode_t mode) {
    static int (*real_mkdir)(const char*, mode_t);
    static int taken_once;
    if (real_mkdir == NULL) real_mkdir = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
    const char* taken = getenv("BRENVIK_FAULT_MKDIR_TAKEN");
    if (taken != NULL && !taken_once && strcmp(path, taken) == 0) {
        taken_once = 1;
        errno = EEXIST;
        return -1;
    }
    return real_mkdir(path, mode);
}

DIR* opendir(const char* path) {
    static DIR* (*real_opendir)(const char*);
    if (real_opendir == NULL) real_opendir = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    if (getenv("BRENVIK_TRACE_LISTING") != NULL) {
        char line[PATH_MAX + 16];
        snprintf(line, sizeof line, "opendir %s\n", path);
        trace_to("BRENVIK_TRACE_LISTING", line);
    }
    return real_opendir(path);
}

/* The first openat() of BRENVIK_LINK_AT_OPEN swaps the file for a link. */
static void link_at_open(int directory, const char* name) {
    static int swapped;
    const char* path = getenv("BRENVIK_LINK_AT_OPEN");
    const char* target = getenv("BRENVIK_LINK_AT_OPEN_TARGET");
    if (path == NULL || target == NULL || swapped) return;
    char joined[2 * PATH_MAX];
    if (name[0] == '/' || directory == AT_FDCWD) {
        snprintf(joined, sizeof joined, "%s", name);
    } else {
        char parent[PATH_MAX];
        path_of(directory, parent, sizeof parent);
        snprintf(joined, sizeof joined, "%s/%s", parent, name);
    }
    if (strcmp(joined, path) != 0) return;
    swapped = 1;
    int saved = errno;
    if (unlinkat(directory, name, 0) == 0) (void)!symlinkat(target, directory, name);
    errno = saved;
}

/* openat() and its large-file twin: the mode is there only with O_CREAT or
 * O_TMPFILE. */
#define OPENAT_WRAPPER(function)                                                                   \
    int function(int directory, const char* name, int flags, ...) {                                \
        static int (*real)(int, const char*, int, ...);                                            \
        if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #function); \
        mode_t mode = 0;                                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                       \
            va_list arguments;                                                                     \
            va_start(arguments, flags);                                                            \
            mode = va_arg(arguments, mode_t);                                                      \
            va_end(arguments);                                                                     \
        }                                                                                          \
        link_at_open(directory, name);                                                             \
        return real(directory, name, flags, mode);                                                 \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

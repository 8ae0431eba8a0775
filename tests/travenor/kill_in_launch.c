/* Preloaded (LD_PRELOAD) into a child process by the batch-launch crash
 * tests: counts the process's own mutating calls (open for writing, write to
 * a regular file, mkdir, rename, unlink, chmod, link, process creation) from
 * the first one on a path that contains BRENVIK_KILL_ARM, and kills the
 * process with SIGKILL at the Nth counted call. Calls made by its children
 * are never counted.
 *
 *   BRENVIK_KILL_ARM=<text>            arms the count (unset: nothing counts)
 *   BRENVIK_KILL_MATCH=<call>[:<text>] counts only that call, and with a text
 *                                      only on paths that contain it
 *                                      ("fork" covers every process creation)
 *   BRENVIK_KILL_AT=N                  the Nth counted call kills (unset: none)
 *   BRENVIK_KILL_WHEN=before|after     before the call, or once it is done
 *   BRENVIK_KILL_LOG=<path>            one line per counted call: "<n> <call> <path>"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Looks up the next definition of the named function after this library, typed as that function,
   on every use; the wrappers and log_call reach the real call through it and never re-enter a
   wrapper here. */
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* Zero until the first wrapped call on a path that contains BRENVIK_KILL_ARM, then that process's
   pid; a forked child inherits the value but has another pid, so its calls are never counted. */
static pid_t armed_pid;
/* Counted calls of the armed process, numbered from 1 and compared with BRENVIK_KILL_AT. */
static int counted_calls;
/* Set while log_call writes a line, so that before counts nothing in that window. */
static int logging;

/* With BRENVIK_KILL_MATCH unset every call matches. The call name must match in full length:
   "mkdir" matches only "mkdir", never "mk". "rename:state" matches a rename whose path contains
   "state", and no unlink. */
static int matches(const char* call, const char* path) {
    const char* match = getenv("BRENVIK_KILL_MATCH");
    if (match == NULL) return 1;
    const char* colon = strchr(match, ':');
    size_t length = colon ? (size_t)(colon - match) : strlen(match);
    if (strlen(call) != length || strncmp(call, match, length) != 0) return 0;
    /* With a text part, a null path never matches. */
    return colon == NULL || (path != NULL && strstr(path, colon + 1) != NULL);
}

/* A log that cannot be opened drops the line and nothing else changes; a null path is written as
   "-". */
static void log_call(int count, const char* call, const char* path) {
    const char* log = getenv("BRENVIK_KILL_LOG");
    if (log == NULL) return;
    logging = 1;
    int fd = REAL(open)(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        /* Room for a PATH_MAX path plus count and call name; snprintf truncates anything longer. */
        char line[PATH_MAX + 64];
        int size = snprintf(line, sizeof line, "%d %s %s\n", count, call, path ? path : "-");
        if (size > 0) (void)!REAL(write)(fd, line, (size_t)size);
        REAL(close)(fd);
    }
    logging = 0;
}

/* Any value but "after", unset included, means killing before the call. */
static int kills_after(void) {
    const char* when = getenv("BRENVIK_KILL_WHEN");
    return when != NULL && strcmp(when, "after") == 0;
}

/* The number of a counted call (killing before it when due), or 0. */
static int before(const char* call, const char* path) {
    /* Arming happens inside this call, which is then counted too when it matches: with
       BRENVIK_KILL_AT=1 the arming call itself kills. */
    if (logging) return 0;
    if (armed_pid == 0) {
        const char* arm = getenv("BRENVIK_KILL_ARM");
        if (arm == NULL || path == NULL || strstr(path, arm) == NULL) return 0;
        armed_pid = getpid();
    }
    /* A counted call is logged before the kill test, so the log's last line names the call that
       killed. */
    if (getpid() != armed_pid || !matches(call, path)) return 0;
    int count = ++counted_calls;
    log_call(count, call, path);
    const char* at = getenv("BRENVIK_KILL_AT");
    /* Killed here, the Nth call never reaches the real function. */
    if (at != NULL && atoi(at) == count && !kills_after()) kill(getpid(), SIGKILL);
    return count;
}

/* A count of 0 means the call was not counted. The pid test matters for fork: the child returns
   through the same wrapper with the same count, and only the parent may die. */
static void after(int count) {
    const char* at = getenv("BRENVIK_KILL_AT");
    if (count != 0 && at != NULL && atoi(at) == count && kills_after() && getpid() == armed_pid) {
        kill(getpid(), SIGKILL);
    }
}

/* Read-only opens are O_RDONLY, which is zero, so they never count; O_CREAT or O_TRUNC alone still
   counts. */
static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

/* The variadic mode exists only with O_CREAT or the whole tmpfile flag; reading it otherwise would
   take an argument that was never passed. */
static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

/* The mode is always passed on, as 0 when the caller gave none. */
#define OPEN_WRAPPER(name)                                    \
    int name(const char* path, int flags, ...) {              \
        va_list arguments;                                    \
        va_start(arguments, flags);                           \
        mode_t mode = mode_argument(flags, arguments);        \
        va_end(arguments);                                    \
        int count = writes(flags) ? before("open", path) : 0; \
        int result = REAL(name)(path, flags, mode);           \
        after(count);                                         \
        return result;                                        \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                    \
    int name(int directory, const char* path, int flags, ...) { \
        va_list arguments;                                      \
        va_start(arguments, flags);                             \
        mode_t mode = mode_argument(flags, arguments);          \
        va_end(arguments);                                      \
        int count = writes(flags) ? before("open", path) : 0;   \
        int result = REAL(name)(directory, path, flags, mode);  \
        after(count);                                           \
        return result;                                          \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int creat(const char* path, mode_t mode) {
    /* creat always writes, so it is offered for counting without a flag test. */
    int count = before("open", path);
    int result = REAL(creat)(path, mode);
    after(count);
    return result;
}

ssize_t write(int fd, const void* buffer, size_t size) {
    int count = 0;
    struct stat info;
    /* Only once armed, and only regular files: pipes, sockets and terminals are skipped before any
       path lookup. */
    if (armed_pid != 0 && !logging && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char link[64], path[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, path, sizeof path - 1);
        /* readlink does not terminate its result; a failure (-1) leaves an empty path, which
           matches no match text. */
        path[length > 0 ? length : 0] = '\0';
        count = before("write", path);
    }
    ssize_t result = REAL(write)(fd, buffer, size);
    after(count);
    return result;
}

/* The path argument decides arming and matching; renames and links pass their destination. */
#define PATH_WRAPPER(name, call, parameters, arguments, path) \
    int name parameters {                                     \
        int count = before(call, path);                       \
        int result = REAL(name) arguments;                    \
        after(count);                                         \
        return result;                                        \
    }
/* For the *at forms only the given path text is tested, never the directory it is relative to. */
PATH_WRAPPER(mkdir, "mkdir", (const char* path, mode_t mode), (path, mode), path)
PATH_WRAPPER(mkdirat, "mkdir", (int directory, const char* path, mode_t mode), (directory, path, mode), path)
PATH_WRAPPER(rmdir, "rmdir", (const char* path), (path), path)
PATH_WRAPPER(unlink, "unlink", (const char* path), (path), path)
PATH_WRAPPER(unlinkat, "unlink", (int directory, const char* path, int flags), (directory, path, flags), path)
PATH_WRAPPER(chmod, "chmod", (const char* path, mode_t mode), (path, mode), path)
PATH_WRAPPER(rename, "rename", (const char* from, const char* to), (from, to), to)
PATH_WRAPPER(renameat, "rename", (int from_directory, const char* from, int to_directory, const char* to),
             (from_directory, from, to_directory, to), to)
PATH_WRAPPER(renameat2, "rename",
             (int from_directory, const char* from, int to_directory, const char* to, unsigned int flags),
             (from_directory, from, to_directory, to, flags), to)
PATH_WRAPPER(link, "link", (const char* from, const char* to), (from, to), to)
PATH_WRAPPER(linkat, "link", (int from_directory, const char* from, int to_directory, const char* to, int flags),
             (from_directory, from, to_directory, to, flags), to)

int fchmod(int fd, mode_t mode) {
    /* No path: "-" matches no match text, and the armed test keeps fchmod from arming. */
    int count = armed_pid != 0 ? before("chmod", "-") : 0;
    int result = REAL(fchmod)(fd, mode);
    after(count);
    return result;
}

pid_t fork(void) {
    /* Counted before the split, once, in the armed process. */
    int count = armed_pid != 0 ? before("fork", "-") : 0;
    pid_t result = REAL(fork)();
    after(count);
    return result;
}

/* A wrapper cannot return into a vfork child without wrecking the parent's
 * stack: a plain fork serves the same purpose for an exec. */
pid_t vfork(void) {
    int count = armed_pid != 0 ? before("fork", "-") : 0;
    pid_t result = REAL(fork)();
    after(count);
    return result;
}

/* A spawn is counted as "fork" with the program path, but only after arming: it never arms the
   count itself. */
#define SPAWN_WRAPPER(name)                                                                 \
    int name(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,       \
             const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) { \
        int count = armed_pid != 0 ? before("fork", path) : 0;                              \
        int result = REAL(name)(pid, path, actions, attributes, argv, envp);                \
        after(count);                                                                       \
        return result;                                                                      \
    }
SPAWN_WRAPPER(posix_spawn)
SPAWN_WRAPPER(posix_spawnp)

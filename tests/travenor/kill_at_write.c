/* Preloaded (LD_PRELOAD) into a child process by the crash test: kills the
 * process with SIGKILL at its Nth replacement of a watched file, the moment
 * a crash-safe write renames its new content into place.
 *
 *   BRENVIK_KILL_WATCH=a.json:b.json  base names of the watched files
 *   BRENVIK_KILL_AT=N                 the Nth watched rename kills (unset: none)
 *   BRENVIK_KILL_WHEN=before|after    before the rename, or once it is done
 *   BRENVIK_KILL_LOG=<path>           one line per watched rename done: "<n> <base name>"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int watched_renames;

static int is_watched(const char* path) {
    const char* watch = getenv("BRENVIK_KILL_WATCH");
    if (watch == NULL || path == NULL) return 0;
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    size_t length = strlen(base);
    for (const char* entry = watch; *entry != '\0';) {
        const char* end = strchr(entry, ':');
        size_t entry_length = end ? (size_t)(end - entry) : strlen(entry);
        if (entry_length == length && strncmp(entry, base, length) == 0) return 1;
        if (end == NULL) break;
        entry = end + 1;
    }
    return 0;
}

static void log_rename(int count, const char* path) {
    const char* log = getenv("BRENVIK_KILL_LOG");
    if (log == NULL) return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    const char* slash = strrchr(path, '/');
    char line[512];
    int size = snprintf(line, sizeof line, "%d %s\n", count, slash ? slash + 1 : path);
    if (size > 0) (void)!write(fd, line, (size_t)size);
    close(fd);
}

int rename(const char* from, const char* to) {
    static int (*real_rename)(const char*, const char*);
    if (real_rename == NULL) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    if (!is_watched(to)) return real_rename(from, to);
    int count = ++watched_renames;
    const char* at = getenv("BRENVIK_KILL_AT");
    int kill_here = at != NULL && atoi(at) == count;
    const char* when = getenv("BRENVIK_KILL_WHEN");
    int before = when != NULL && strcmp(when, "before") == 0;
    if (kill_here && before) kill(getpid(), SIGKILL);
    int result = real_rename(from, to);
    if (result == 0) log_rename(count, to);
    if (kill_here) kill(getpid(), SIGKILL);
    return result;
}

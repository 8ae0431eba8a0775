/* Injected I/O faults for tests, preloaded (LD_PRELOAD) into a child process.
 *
 *   BRENVIK_FAULT_DIRECTORY_FSYNC=1   fsync() of a directory fails with EIO
 *   BRENVIK_FAULT_READ_PATH=<path>    read() of that file fails with EIO
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd) {
    static int (*real_fsync)(int);
    if (real_fsync == NULL) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    struct stat info;
    if (getenv("BRENVIK_FAULT_DIRECTORY_FSYNC") != NULL && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

ssize_t read(int fd, void *buffer, size_t size) {
    static ssize_t (*real_read)(int, void *, size_t);
    if (real_read == NULL) real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    const char *target = getenv("BRENVIK_FAULT_READ_PATH");
    if (target != NULL) {
        char link[64], path[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, path, sizeof path - 1);
        if (length > 0) {
            path[length] = '\0';
            if (strcmp(path, target) == 0) {
                errno = EIO;
                return -1;
            }
        }
    }
    return real_read(fd, buffer, size);
}

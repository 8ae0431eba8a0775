/* Preloaded (LD_PRELOAD) by bench/bench_configure_fsync.py into the worker
 * that measures a call without waiting on the disk: every flush to stable
 * storage returns at once. For measurement only; never in a product. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

int fsync(int fd) {
    (void)fd;
    return 0;
}

int fdatasync(int fd) {
    (void)fd;
    return 0;
}

int syncfs(int fd) {
    (void)fd;
    return 0;
}

void sync(void) {}

int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
    (void)fd;
    (void)offset;
    (void)count;
    (void)flags;
    return 0;
}

/* Preloaded (LD_PRELOAD) by bench/bench_execute.py into its sweep worker:
 * counts the rewrites of agent_workflow.json and the bytes they wrote, from
 * every writer in the process (Orvane and the skills' launchers), as the
 * size of each file renamed over it. The worker reads the two counters
 * through ctypes. For measurement only; never in a product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/stat.h>

static atomic_ullong audit_rewrites;
static atomic_ullong audit_bytes;

static int is_audit_file(const char* path) {
    const char* slash = strrchr(path, '/');
    return strcmp(slash ? slash + 1 : path, "agent_workflow.json") == 0;
}

int rename(const char* from, const char* to) {
    static int (*real_rename)(const char*, const char*);
    if (real_rename == NULL) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    struct stat info;
    int counted = to != NULL && is_audit_file(to) && stat(from, &info) == 0;
    int result = real_rename(from, to);
    if (result == 0 && counted) {
        atomic_fetch_add(&audit_rewrites, 1);
        atomic_fetch_add(&audit_bytes, (unsigned long long)info.st_size);
    }
    return result;
}

unsigned long long brenvik_bench_audit_rewrites(void) { return atomic_load(&audit_rewrites); }

unsigned long long brenvik_bench_audit_bytes(void) { return atomic_load(&audit_bytes); }

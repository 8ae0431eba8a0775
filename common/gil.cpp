#include "common/gil.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <new>

// glibc's list of cleanup handlers, which the unwinding of pthread_exit
// consults at every frame before it runs the frame's own cleanups. The
// functions are exported but no longer declared by <pthread.h>.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);

namespace brenvik {
namespace {

// Never returns. Signals are left to the threads that still run.
[[noreturn]] void park_for_good(void*) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

// A handler of the list runs once the unwinding has left the frame that
// holds its buffer, judged by the buffer's address: a buffer on the heap,
// outside every thread's stack, counts as left at the very first step, so
// the thread parks before any frame of ours is unwound. One registration a
// thread, for the outermost guard; the buffer lives as long as the thread.
struct Parking {
    std::unique_ptr<_pthread_cleanup_buffer> buffer;
    unsigned depth = 0;
};

thread_local Parking this_thread_parking;

}  // namespace

ParkOnThreadExit::ParkOnThreadExit() noexcept {
    Parking& own = this_thread_parking;
    if (own.depth++ > 0) return;
    if (!own.buffer) own.buffer.reset(new (std::nothrow) _pthread_cleanup_buffer{});
    if (own.buffer) _pthread_cleanup_push(own.buffer.get(), park_for_good, nullptr);
}

ParkOnThreadExit::~ParkOnThreadExit() {
    Parking& own = this_thread_parking;
    if (--own.depth > 0) return;
    if (own.buffer) _pthread_cleanup_pop(own.buffer.get(), 0);
}

ReleasedGil::ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}

ReleasedGil::~ReleasedGil() {
    // CPython ends a thread that wants the lock back once the interpreter
    // finalizes: in here, that would unwind this destructor. Only such a
    // thread parks: the exiting thread's own calls go on while it
    // finalizes, so "the interpreter is finalizing" alone must not park.
    ParkOnThreadExit parking;
    PyEval_RestoreThread(state_);
}

}  // namespace brenvik

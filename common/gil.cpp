// For the next maintainer of the parking (common/gil.h):
// - It rests on glibc. glibc's pthread_exit ends a thread by unwinding its
//   stack, and the unwinding consults the thread's list of cleanup handlers
//   (_pthread_cleanup_push below) at every frame before it runs that frame's
//   own cleanups: our handler runs first and never returns. brenvik is Linux
//   with glibc only, and any other C library stops the build below.
// - A pthread_cancel of a thread inside a call of ours is acted on by the
//   same unwinding, at the thread's next cancellation point (a wait, a read,
//   a sleep of a skill's): it parks the thread as well, with what it holds.
// - CPython 3.14 no longer ends a thread that wants the interpreter lock
//   back while the interpreter finalizes: it hangs the thread itself, where
//   it is, and nothing unwinds. Once brenvik leaves 3.12 for 3.14 or later
//   (3.13 still calls pthread_exit), ParkOnThreadExit and ParkedObject can
//   go, with every use of them; ReleasedGil then only releases the lock.
// - Every new path by which our code runs host code outside a bound call (a
//   callable handed to the host, a destructor or a setter that drops host
//   values, a callback that the interpreter or a library makes) needs a
//   ParkOnThreadExit of its own for as long as it runs. Without one, a
//   thread that the exit ends there unwinds our frames: destructors run
//   without the interpreter lock, and one that leaves a destructor or a
//   noexcept function aborts the whole process.
#include "common/gil.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <new>

#ifndef __GLIBC__
#error "common/gil.cpp parks threads through glibc's unwinding of pthread_exit: brenvik builds with glibc only"
#endif

// glibc's list of cleanup handlers, which the unwinding of pthread_exit
// consults at every frame before it runs the frame's own cleanups. The
// functions are exported but no longer declared by <pthread.h>.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);

namespace brenvik {
namespace {

// Never returns. Signals are left to the threads that still run, and a
// cancellation pending or to come acts on nothing more.
[[noreturn]] void park_for_good(void*) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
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

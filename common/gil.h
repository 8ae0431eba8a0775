// Running work with the interpreter lock released, so that other host
// threads go on while a copy, a write or an fsync waits on the disk; and
// what becomes of a thread that the host's exit finds inside one of our
// calls.
//
// When the main thread exits, the interpreter finalizes while daemon threads
// may still be inside a call. CPython 3.12 ends such a thread as soon as it
// wants the interpreter lock back (its own code inside the call, a skill's,
// or ours after a wait), by pthread_exit, which unwinds the thread's stack:
// our destructors would run without the lock, for a thread the interpreter
// has already forgotten, and the unwinding of a destructor or a noexcept
// function aborts the whole process. Such a thread is parked for good
// instead, at the start of the unwinding, before it leaves any frame: it
// keeps what it holds (its case half made, its temporary files, its locks),
// as a killed process would, and the process's exit ends it.
#pragma once

#include "common/py.h"

namespace brenvik {

// Held for the whole of each call into our code (common/binding.h) and
// around every taking back of the interpreter lock: while one is alive, a
// pthread_exit of the calling thread parks it for good. Nests; cheap.
class ParkOnThreadExit {
public:
    ParkOnThreadExit() noexcept;
    ~ParkOnThreadExit();
    ParkOnThreadExit(const ParkOnThreadExit&) = delete;
    ParkOnThreadExit& operator=(const ParkOnThreadExit&) = delete;
};

// The interpreter lock released for the guard's life and taken back at its
// end, the only way our code takes it back.
class ReleasedGil {
public:
    ReleasedGil() noexcept;
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs `work` without the interpreter lock when the calling thread holds it
// (and as it is otherwise). `work` must not touch Python objects; a C++
// exception it throws propagates once the lock is back.
template <typename Work>
decltype(auto) without_gil(Work&& work) {
    if (!PyGILState_Check()) return work();
    ReleasedGil released;
    return work();
}

}  // namespace brenvik

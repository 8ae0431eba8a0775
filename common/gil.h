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

#include <utility>

#include "common/py.h"

namespace brenvik {

// Held wherever our code runs host code or may want the interpreter lock
// back: for the whole of each call into our code (common/binding.h), the
// destruction of an instance of a bound class and the replacement of an
// attribute's value (which drop host values, whose finalizers are host
// code), a module coming up (common/module_init.h), a callable we hand to
// the host and the release of what it captures (ParkedObject), and every
// taking back of the interpreter lock. While one is alive, a pthread_exit
// or a pthread_cancel of the calling thread parks it for good. Nests;
// cheap.
class ParkOnThreadExit {
public:
    ParkOnThreadExit() noexcept;
    ~ParkOnThreadExit();
    ParkOnThreadExit(const ParkOnThreadExit&) = delete;
    ParkOnThreadExit& operator=(const ParkOnThreadExit&) = delete;
};

// A host value held by something of ours that the host keeps, such as a
// callable we hand to it: the host drops that whenever it likes, in no call
// of ours, and the release of the value, which may run its finalizer, runs
// under ParkOnThreadExit.
class ParkedObject : public py::object {
public:
    ParkedObject(py::object value) : py::object(std::move(value)) {}
    ParkedObject(const ParkedObject&) = default;
    ParkedObject& operator=(const ParkedObject&) = delete;
    ~ParkedObject() {
        ParkOnThreadExit parking;
        release().dec_ref();
    }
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

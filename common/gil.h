// Running work with the interpreter lock released, so that other host
// threads go on while a copy, a write or an fsync waits on the disk.
#pragma once

#include "common/py.h"

namespace brenvik {

// Runs `work` without the interpreter lock when the calling thread holds it
// (and as it is otherwise). `work` must not touch Python objects; a C++
// exception it throws propagates once the lock is back.
template <typename Work>
decltype(auto) without_gil(Work&& work) {
    if (!PyGILState_Check()) return work();
    py::gil_scoped_release released;
    return work();
}

}  // namespace brenvik

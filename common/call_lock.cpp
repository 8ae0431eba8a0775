#include "common/call_lock.h"

#include <chrono>

#include "common/gil.h"

namespace brenvik {

CallLock::Hold::Hold(CallLock& lock) : mutex_(lock.mutex_.get()) {
    if (mutex_->try_lock()) return;
    // The holder may need the interpreter lock to finish its call; the wait
    // wakes now and then so that a signal's handler runs (an interrupt ends
    // the wait).
    for (;;) {
        if (without_gil([&] { return mutex_->try_lock_for(std::chrono::milliseconds(50)); })) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace brenvik

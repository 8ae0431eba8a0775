#include "common/call_lock.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/errors.h"
#include "common/gil.h"

namespace brenvik {
namespace {

// "Orvane" of "Orvane.run".
std::string class_of(const std::string& call) { return call.substr(0, call.find('.')); }

// Once the interpreter finalizes, the call under way in another thread never
// finishes: that thread may still run without the interpreter lock, but it
// is stopped for good (common/gil.h) as soon as it wants the lock back, and
// it cannot finish without it. The waiting thread, the one finalizing, holds
// that lock: waiting would be for good.
void refuse_while_finalizing(const std::string& call, const std::string& instance) {
    if (!_Py_IsFinalizing()) return;
    raise(PyExc_RuntimeError,
          call + " waits for the call under way on " + instance +
              " in another thread, a call that never finishes: the interpreter is finalizing and stops that "
              "thread for good as soon as it wants the interpreter lock back, so this one is refused.");
}

}  // namespace

CallLock::CallLock(std::string instance_class) : state_(std::make_unique<State>()) {
    state_->instance_class = std::move(instance_class);
    state_->owner_process = ::getpid();
}

CallLock::Hold::Hold(CallLock& lock, const std::string& call) : lock_(lock) {
    State& state = *lock_.state_;
    const std::string& instance_class = state.instance_class;
    // A call of the instance's own names it "this Orvane"; an operation of
    // another instance that works through it, "its Orvane".
    const bool own = class_of(call) == instance_class;
    const std::string instance = (own ? "this " : "its ") + instance_class;
    const std::string same = own ? "the same instance" : instance;
    if (pid_t process = ::getpid(); process != state.owner_process) {
        raise(PyExc_RuntimeError,
              call + " was called in process " + std::to_string(process) + ", but " + instance +
                  " was constructed in process " + std::to_string(state.owner_process) +
                  ": a forked child cannot use the instances it inherited, whose locks and caches are the "
                  "parent's. Construct a new " +
                  instance_class + " in the child.");
    }
    if (state.holder.load() == std::this_thread::get_id()) {
        raise(PyExc_RuntimeError, call + " was called from inside " + state.call + " on " + same +
                                      " (a skill calling back into the " + instance_class +
                                      " that called it): calls on one instance do not nest. Make the call once " +
                                      state.call + " has returned.");
    }
    if (!state.mutex.try_lock()) {
        // The holder may need the interpreter lock to finish its call; the
        // wait wakes now and then so that a signal's handler runs (an
        // interrupt ends the wait).
        for (;;) {
            refuse_while_finalizing(call, instance);
            if (without_gil([&] { return state.mutex.try_lock_for(std::chrono::milliseconds(50)); })) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
    state.holder.store(std::this_thread::get_id());
    state.call = call;
}

CallLock::Hold::~Hold() {
    State& state = *lock_.state_;
    state.holder.store(std::thread::id());
    state.mutex.unlock();
}

}  // namespace brenvik

// Run-then-restore: a step that must be undone whatever happens (a swapped
// launcher put back, one-call parameters removed, a stream closed, a
// temporary file released).
//
//     run_then_cleanup([&] { skill.attr("run")(); }, [&] { restore(); });
//
// The cleanup runs after the body in every case: a result, an ordinary
// error, an interrupt or exit request, a C++ exception. When only the
// cleanup fails, its error propagates. When both fail, the body's error
// propagates and carries the cleanup's error as a note (add_note), unless
// the cleanup raised that very error again; where no note can be attached,
// the cleanup's error goes to the host's unraisable hook rather than
// vanishing. An interrupt or exit request raised by the
// cleanup still wins over an ordinary error of the body (which becomes its
// context), so no handler of ordinary errors can swallow it.
//
// Run-or-undo: a step whose effects must not outlive its failure (a case
// directory created for a configuration that then fails).
//
//     run_or_undo([&] { return configure(); }, [&] { remove_what_was_created(); });
//
// The undo runs only when the body fails, whatever the failure (interrupts
// and exit requests included); the body's error propagates as above.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/py.h"

namespace brenvik {
namespace cleanup_detail {

// Runs the cleanup after a failed body and throws what must propagate.
[[noreturn]] void after_failed_body(std::exception_ptr body_error, const std::function<void()>& cleanup);

}  // namespace cleanup_detail

template <typename Body, typename Cleanup>
auto run_then_cleanup(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            cleanup_detail::after_failed_body(std::current_exception(), cleanup);
        }
        cleanup();
    } else {
        std::optional<Result> result;
        try {
            result.emplace(body());
        } catch (...) {
            cleanup_detail::after_failed_body(std::current_exception(), cleanup);
        }
        cleanup();
        return std::move(*result);
    }
}

template <typename Body, typename Undo>
auto run_or_undo(Body&& body, Undo&& undo) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        cleanup_detail::after_failed_body(std::current_exception(), undo);
    }
}

}  // namespace brenvik

// Detached child processes and waiting. spawn_detached and
// monotonic_seconds touch no Python (a failed start throws OsError);
// sleep_releasing_gil is the host's on purpose: it releases the interpreter
// lock while it sleeps and runs the host's signal handlers between slices.
#pragma once

#include <string>
#include <vector>

namespace brenvik {

// Starts argv[0] (searched on PATH) with `arguments` in `directory`, as the
// leader of a new session with all standard streams on the null device and
// the host's environment. The process is never waited for; it is started
// through a short-lived intermediate that is reaped at once, so finished
// runs never linger as zombies of a long-lived host. A failure to start it
// (program not found, directory not enterable, exec refused) throws OsError.
void spawn_detached(const std::vector<std::string>& arguments, const std::string& directory);

// Monotonic clock in seconds.
double monotonic_seconds();

// Sleeps with the interpreter lock released, in slices of at most 0.1 s with
// a check for signals after each; an interrupt (KeyboardInterrupt from the
// host's signal handler) ends the sleep within a slice, also when another
// thread took the signal, and propagates.
void sleep_releasing_gil(double seconds);

}  // namespace brenvik

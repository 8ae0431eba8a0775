"""`brenvik-mcp` serving the quick agent of tests/travenor/quick_agent.py,
whose shape runs are held: a shape run ends only once nobody holds an
exclusive flock on the file named by HELD_RUNS_LOCK, so a test that holds it
keeps the pass waiting on a run for as long as it likes, and lets the run
finish by closing it. A held run fails after five minutes on its own, so none
outlives a test for long. The hold stays in its run's process group (timeout
in the foreground), so a signal to the run's group ends it as it ends the
run's other processes.

Where HELD_READS_LOCK names a file, a read of the shape's input information
is held likewise, in the server itself: it notes its start in that file's
`.begun` neighbour, then waits until nobody holds an exclusive flock on the
file. Such a call holds the pair's turn, and answers the moment the test
lets it go.

    python -m tests.server.held_server --work-dir DIR
"""

from __future__ import annotations

import fcntl
import os
from typing import Any

from brenvik.mcp_server.cli import main
from tests.travenor import quick_agent

HOLD = 'timeout --foreground 300 flock "$HELD_RUNS_LOCK" true'
HELD_READS_VARIABLE = "HELD_READS_LOCK"


class HeldShape(quick_agent.Shape):
    def build_run_commands(self) -> list[str]:
        # First: a held run writes nothing in the working directory but the
        # start line of its run log.
        return [HOLD, *super().build_run_commands()]

    def get_input_info(self) -> dict[str, dict[str, Any]]:
        lock = os.environ.get(HELD_READS_VARIABLE)
        if lock:
            with open(lock + ".begun", "a") as begun:
                begun.write("begun\n")
            with open(lock) as held:
                fcntl.flock(held, fcntl.LOCK_SH)
        return super().get_input_info()


class HeldQuickAgent(quick_agent.QuickAgent):
    skill_classes = (HeldShape, quick_agent.Solve)


if __name__ == "__main__":
    quick_agent.install(HeldQuickAgent)
    main()

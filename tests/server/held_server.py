"""`brenvik-mcp` serving the quick agent of tests/travenor/quick_agent.py,
whose shape runs are held: a shape run ends only once nobody holds an
exclusive flock on the file named by HELD_RUNS_LOCK, so a test that holds it
keeps the pass waiting on a run for as long as it likes, and lets the run
finish by closing it. A held run fails after five minutes on its own, so none
outlives a test for long. The hold stays in its run's process group (timeout
in the foreground), so a signal to the run's group ends it as it ends the
run's other processes.

    python -m tests.server.held_server --work-dir DIR
"""

from __future__ import annotations

from brenvik.mcp_server.cli import main
from tests.travenor import quick_agent

HOLD = 'timeout --foreground 300 flock "$HELD_RUNS_LOCK" true'


class HeldShape(quick_agent.Shape):
    def build_run_commands(self) -> list[str]:
        # First: a held run writes nothing in the working directory but the
        # start line of its run log.
        return [HOLD, *super().build_run_commands()]


class HeldQuickAgent(quick_agent.QuickAgent):
    skill_classes = (HeldShape, quick_agent.Solve)


if __name__ == "__main__":
    quick_agent.install(HeldQuickAgent)
    main()

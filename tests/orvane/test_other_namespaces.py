"""A batch launched from another pid or time namespace on this host (a
container that shares the working directory: a Kubernetes pod's containers
share a host name and boot id, not a pid namespace) is never taken for lost
here: the process ids and start times its record names belong to the
launcher's namespaces, which this process cannot read, so the run is one
nothing here can tell gone, and is never launched beside itself."""

from __future__ import annotations

import json
import os
import shlex
import shutil
import signal
import subprocess

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import PROMPT_SECONDS, REPO_ROOT, RUN_SECONDS, in_flight_refusal, raised_refusal
from tests.orvane.launcher import launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.helpers import launches

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE

# The launcher runs inside; the namespace then lives on, as a container does,
# until the test ends it.
NAMESPACES = {
    "pid": ["unshare", "--pid", "--fork", "--mount-proc"],
    "time": ["unshare", "--time", "--boottime", "100000", "--fork"],
}


@pytest.fixture
def orv(held_quick_agent, work_dir):
    return orvane_module.Orvane(str(work_dir))


def can_unshare(kind: str) -> bool:
    if shutil.which("unshare") is None:
        return False
    return subprocess.run([*NAMESPACES[kind], "true"], capture_output=True).returncode == 0


@pytest.mark.parametrize("kind", NAMESPACES)
def test_a_batch_launched_in_another_namespace_is_in_flight_here_until_it_ends(orv, work_dir, held_quick_agent,
                                                                               kind):
    if not can_unshare(kind):
        pytest.skip(f"no {kind} namespace can be made here (it needs root)")
    names = quick_agent.configure(orv, 2)
    inside = f"{shlex.join(launcher_command(work_dir, names))}; exec sleep {int(RUN_SECONDS)}"
    namespace = subprocess.Popen([*NAMESPACES[kind], "sh", "-c", inside], cwd=REPO_ROOT,
                                 env=launcher_env(work_dir, **held_quick_agent.env), stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        assert json.loads(namespace.stdout.readline())["launched"] == names
        states = orv._launch_states(AGENT, SHAPE, names)
        assert [states[name]["state"] for name in names] == ["in_flight", "in_flight"]
        refusal = in_flight_refusal(AGENT, SHAPE, names, unknown=names)
        assert orv.validate_workflow("run", AGENT, SHAPE, case_names=names) == refusal
        with pytest.raises(RuntimeError) as refused:
            orv.run(AGENT, SHAPE, names)
        assert str(refused.value) == raised_refusal(refusal)
        held_quick_agent.release()
        verdicts = orv.monitor_run(AGENT, SHAPE, names, wait=True, timeout=RUN_SECONDS)["cases"]
        assert [case["monitor_run"]["status"] for case in verdicts] == ["pass", "pass"]
        assert [launches(work_dir, name) for name in names] == [1, 1]
    finally:
        os.killpg(namespace.pid, signal.SIGKILL)
        namespace.wait(PROMPT_SECONDS)

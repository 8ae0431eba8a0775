"""A Slurm cluster of a test's own on this machine, beside the shared one:
its own controller and slurmd (on ports of their own, with their own state
and spool), its configuration set for the test (a short SlurmdTimeout, a
partition with a time limit), so that the test may kill its slurmd without
touching the cluster the other tests use. It needs root, the Slurm daemons
and munge, as scripts/engines.sh brings them up.

    with OwnCluster(directory, SlurmdTimeout=5) as cluster:
        cluster.conf              # its SLURM_CONF
        cluster.kill_slurmd()     # its node stops answering; the jobs' processes run on
        cluster.start_slurmd()
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

from tests.engines.conftest import _unavailable

SHORT_PARTITION = "short"
DAEMON_SECONDS = 90.0


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("", 0))
        return probe.getsockname()[1]


class OwnCluster:
    def __init__(self, directory: Path, **settings: object):
        if os.getuid() != 0:
            _unavailable("a Slurm cluster of the test's own needs root")
        for daemon in ("slurmctld", "slurmd"):
            if shutil.which(daemon) is None:
                _unavailable(f"`{daemon}` is not on PATH")
        self.directory = directory
        self.conf = directory / "slurm.conf"
        self.node = socket.gethostname().split(".")[0]
        self._daemons: dict[str, subprocess.Popen] = {}
        (directory / "ctld").mkdir(parents=True)
        (directory / "spool").mkdir()
        self.conf.write_text(self._configuration(settings))

    def _configuration(self, settings: dict[str, object]) -> str:
        node = subprocess.run(["slurmd", "-C"], capture_output=True, text=True, timeout=60, check=True).stdout
        [node_line] = [line for line in node.splitlines() if line.startswith("NodeName=")]
        lines = {
            "ClusterName": f"brenvik-test-{os.getpid()}",
            "SlurmctldHost": self.node,
            "SlurmctldPort": _free_port(),
            "SlurmdPort": _free_port(),
            "SlurmUser": "root",
            "SlurmdUser": "root",
            "AuthType": "auth/munge",
            "ProctrackType": "proctrack/linuxproc",
            "TaskPlugin": "task/none",
            "JobAcctGatherType": "jobacct_gather/none",
            "AccountingStorageType": "accounting_storage/none",
            "MpiDefault": "none",
            "SelectType": "select/cons_tres",
            "SelectTypeParameters": "CR_Core",
            "ReturnToService": 2,
            "KillWait": 5,
            "StateSaveLocation": self.directory / "ctld",
            "SlurmdSpoolDir": self.directory / "spool",
            "SlurmctldPidFile": self.directory / "slurmctld.pid",
            "SlurmdPidFile": self.directory / "slurmd.pid",
            **settings,
        }
        return "\n".join(
            [
                *(f"{key}={value}" for key, value in lines.items()),
                node_line,
                f"PartitionName=main Nodes={self.node} Default=YES MaxTime=INFINITE State=UP",
                f"PartitionName={SHORT_PARTITION} Nodes={self.node} MaxTime=1 State=UP",
                "",
            ]
        )

    def _client(self, *argv: str) -> subprocess.CompletedProcess[str]:
        env = {**os.environ, "SLURM_CONF": str(self.conf)}
        return subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)

    def _start(self, daemon: str) -> None:
        log = open(self.directory / f"{daemon}.log", "ab")
        with log:
            self._daemons[daemon] = subprocess.Popen(
                [daemon, "-D", "-f", str(self.conf)],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )

    def node_state(self) -> str:
        """As the controller sees the node ("idle", "down*", ...); the node
        is in two partitions, listed once for each."""
        listed = self._client("sinfo", "--noheader", "--Node", "--format", "%T").stdout.split()
        return listed[0] if listed else ""

    def _wait_for_node(self, states: tuple[str, ...]) -> None:
        deadline = time.monotonic() + DAEMON_SECONDS
        while self.node_state() not in states:
            if time.monotonic() > deadline:
                raise AssertionError(f"the test's Slurm node is {self.node_state()!r}; see {self.directory}")
            time.sleep(0.2)

    def __enter__(self) -> OwnCluster:
        try:
            self._start("slurmctld")
            self._start("slurmd")
            self._wait_for_node(("idle",))
        except BaseException:
            self._stop_daemons()
            raise
        return self

    def kill_slurmd(self) -> None:
        """slurmd ends at once; the jobs' processes, under their slurmstepd,
        run on."""
        daemon = self._daemons.pop("slurmd")
        daemon.kill()
        daemon.wait(timeout=DAEMON_SECONDS)

    def start_slurmd(self) -> None:
        self._start("slurmd")

    def _steps_left(self) -> list[str]:
        """The job steps whose slurmstepd still runs: each keeps a socket in
        the spool directory, "<node>_<job>.<step>"."""
        return [path.name for path in (self.directory / "spool").glob(f"{self.node}_*")]

    def __exit__(self, *_: object) -> None:
        # What the test left running ends before the daemons do: slurmd stops
        # a job's processes once it answers (one Slurm ended while slurmd did
        # not answer, once slurmd registers again).
        if "slurmd" not in self._daemons:
            self.start_slurmd()
        try:
            self._wait_for_node(("idle", "mixed", "allocated", "completing"))
            self._client("scancel", "--full", "--signal=KILL", "--user=root")
            self._client("scancel", "--user=root")
            deadline = time.monotonic() + DAEMON_SECONDS
            while self._client("squeue", "--noheader", "--format", "%i").stdout.strip() or self._steps_left():
                if time.monotonic() > deadline:
                    raise AssertionError(f"the test's Slurm cluster still runs {self._steps_left()}")
                time.sleep(0.2)
        finally:
            self._stop_daemons()

    def _stop_daemons(self) -> None:
        for daemon in ("slurmd", "slurmctld"):
            process = self._daemons.pop(daemon, None)
            if process is None:
                continue
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=DAEMON_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=DAEMON_SECONDS)

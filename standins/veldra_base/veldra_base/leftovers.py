"""What a run's commands left running, and how its root ends it.

The run's root is the child subreaper of everything the commands start: an
orphan is re-parented to it, whatever it did to its process group or
session, so what is left of the run once the commands' shell has ended is
exactly the root's descendants. Each gets SIGTERM, and SIGKILL when still
there a grace later, both said in the run's log in lines that begin with
ENDING_TAG. A process is signalled only through a pidfd opened while it was
known to be the run's: its id may be taken by another process once it has
ended, the pidfd never. The root waits until the kernel says it has no
child left, so a process /proc could not show it still holds the run.
"""

from __future__ import annotations

import os
import select
import signal
import time
from collections.abc import Callable
from datetime import UTC, datetime
from typing import NamedTuple

from .run_files import RUN_SCRIPT

ENDING_TAG = f"{RUN_SCRIPT}: ending process "
LEFTOVER_GRACE_SECONDS = 5
LOOK_SECONDS = 0.05


class Process(NamedTuple):
    """A process as /proc/<pid>/stat tells it: its parent, its start time
    (clock ticks after boot), its state and its command name."""

    parent: int
    start: int
    state: str
    name: str


def read_process(pid: int) -> Process | None:
    """The process ``pid``, or None when it is gone or its stat cannot be
    read: never guessed from a part of it."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read().decode("utf-8", "replace")
    except OSError:
        return None
    opened, closed = text.find("("), text.rfind(")")
    fields = text[closed + 1 :].split()
    if opened < 0 or closed < opened or len(fields) < 20 or not fields[1].isdigit() or not fields[19].isdigit():
        return None
    return Process(int(fields[1]), int(fields[19]), fields[0], text[opened + 1 : closed])


def descendants(root: int) -> dict[int, Process]:
    """The living processes (zombies left out) below ``root``, by id."""
    try:
        pids = [int(name) for name in os.listdir("/proc") if name.isdigit()]
    except OSError:
        return {}
    known = {pid: found for pid in pids if (found := read_process(pid)) is not None}
    below: dict[int, Process] = {}
    parents = {root}
    while parents:
        found = {pid: process for pid, process in known.items() if process.parent in parents and pid not in below}
        below.update(found)
        parents = set(found)
    return {pid: process for pid, process in below.items() if process.state != "Z"}


class _Asked:
    """A leftover asked to end: its pidfd, its name, since when."""

    def __init__(self, handle: int, name: str, since: float) -> None:
        self.handle, self.name, self.since = handle, name, since
        self.killed = False


class Ending:
    """The ending of what a run's commands left: ``say`` writes a line of
    the run's log, ``grace`` the seconds between SIGTERM and SIGKILL."""

    def __init__(self, say: Callable[[str], None], grace: float = LEFTOVER_GRACE_SECONDS) -> None:
        self.say, self.grace = say, grace
        self.root = os.getpid()
        self._asked: dict[int, _Asked] = {}

    def run(self) -> None:
        """Ends every descendant of the root and waits until the root has
        no child left. Where /proc shows another pid namespace than the
        root's own, no id it shows is one of the root's: a root that leads
        its process group sends SIGTERM to the group once (what did not
        leave it), and waits."""
        readable = own_proc()
        if not readable:
            self._end_own_group()
        try:
            while not self._done():
                if readable:
                    self._round()
                time.sleep(LOOK_SECONDS)
        finally:
            for asked in self._asked.values():
                os.close(asked.handle)

    def _end_own_group(self) -> None:
        if reap_children() and os.getpgrp() == self.root:
            self.say(f"{RUN_SCRIPT}: /proc shows another pid namespace than the run's: SIGTERM sent to its group")
            os.killpg(0, signal.SIGTERM)

    def _done(self) -> bool:
        """Whether the root has no child left: every living process of the
        run is below one of its children, shown by /proc or not."""
        return not reap_children()

    def _round(self) -> None:
        left = descendants(self.root)
        for pid in [pid for pid, asked in self._asked.items() if pid not in left or _ended(asked.handle)]:
            os.close(self._asked.pop(pid).handle)
        for pid, process in left.items():
            if pid not in self._asked:
                self._ask(pid, process)
        now = time.monotonic()
        for pid, asked in self._asked.items():
            if not asked.killed and now - asked.since >= self.grace:
                asked.killed = True
                self._signal(pid, asked, signal.SIGKILL, f"which did not end within {self.grace:g} s of SIGTERM")

    def _ask(self, pid: int, process: Process) -> None:
        handle = _handle_of(pid, process, self.root)
        if handle is None:
            return
        asked = self._asked[pid] = _Asked(handle, process.name, time.monotonic())
        self._signal(pid, asked, signal.SIGTERM, "which its commands left running")

    def _signal(self, pid: int, asked: _Asked, signum: signal.Signals, why: str) -> None:
        named = f" (`{asked.name}`)" if asked.name else ""
        sent = datetime.now(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")
        self.say(f"{ENDING_TAG}{pid}{named}, {why}: {signum.name} sent at {sent}")
        try:
            signal.pidfd_send_signal(asked.handle, signum)
        except ProcessLookupError:
            pass


def own_proc() -> bool:
    """Whether /proc shows this process's own pid namespace: a pid namespace
    made without a /proc of its own sees the host's."""
    try:
        return int(os.readlink("/proc/self")) == os.getpid()
    except (OSError, ValueError):
        return False


def _handle_of(pid: int, process: Process, root: int) -> int | None:
    """A pidfd of ``process``, the descendant that had id ``pid`` when the
    root's descendants were listed; None when that process has ended, and
    its id may name another. Opened first, then checked: the handle is of
    whatever had the id at the open, which is that process if it still has
    the start time and a parent of the run."""
    try:
        handle = os.pidfd_open(pid)
    except OSError:
        return None
    now = read_process(pid)
    if now is not None and now.start == process.start and (now.parent == root or now.parent == process.parent):
        return handle
    os.close(handle)
    return None


def _ended(handle: int) -> bool:
    """Whether the process of a pidfd has ended: its pidfd is then readable."""
    poll = select.poll()
    poll.register(handle, select.POLLIN)
    return bool(poll.poll(0))


def reap_children() -> bool:
    """Collects every child of the root that has ended (orphans of the run
    among them, which are re-parented to it); whether any child is left."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                return True
        except ChildProcessError:
            return False

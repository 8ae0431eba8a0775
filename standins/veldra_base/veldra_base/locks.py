"""Lock files whose flock dies with this process, forked children or not.

A flock belongs to the open file description, which a forked child shares
through its copy of the descriptor: a child forked by another thread while
a lock is held (as multiprocessing forks) would hold it for its whole life,
after this process is gone. Every descriptor opened here is replaced by
/dev/null in a forked child, the same descriptor number, so that whatever
the child closes later is never another file.
"""

from __future__ import annotations

import fcntl
import os
import threading
import time
from pathlib import Path

# How long a taker waits for a lock another process keeps: that one
# rewrites a file in moments (a large one on a busy disk, a while longer),
# but one stopped while it holds the lock (Ctrl-Z, a debugger) would hold
# every taker until it is resumed.
PATIENCE_SECONDS = 60.0
STOPPED_PATIENCE_SECONDS = 5.0

_open: set[int] = set()
# Held across the fork, so that no descriptor is opened or closed unseen.
_guard = threading.Lock()


def open_lock_file(path: str) -> int:
    """Opens ``path`` (created when missing) to be locked; close it with
    ``close_lock_file``."""
    with _guard:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        _open.add(fd)
    return fd


class LockHeld(RuntimeError):
    """Another process kept a lock past the taker's patience."""


def lock_exclusive(fd: int, path: str, what: str) -> None:
    """Takes the exclusive flock of ``fd`` (the lock file ``path``), waiting
    for another holder as long as the patience above allows; past it,
    LockHeld says ``what`` could not be done and who holds the lock, as far
    as /proc tells (flock has no F_GETLK: the kernel's list of locks names
    the process that took it)."""
    started = time.monotonic()
    pause = 0.001
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            pass
        waited = time.monotonic() - started
        if waited >= STOPPED_PATIENCE_SECONDS:
            pid, name, stopped = _holder(fd)
            if stopped or waited >= PATIENCE_SECONDS:
                raise LockHeld(f"Another process holds the lock {path}, so {what}{_holder_text(pid, name, stopped)}")
        time.sleep(pause)
        pause = min(pause * 2, 0.02)


def _holder(fd: int) -> tuple[int | None, str, bool]:
    """The process holding the flock of the file open on ``fd``: its id (None
    where it cannot be told), its command name and whether it is stopped."""
    pid = _listed_holder(fd)
    if pid is None:
        return None, "", False
    try:
        stat = Path(f"/proc/{pid}/stat").read_text(errors="replace")
    except OSError:
        return pid, "", False
    state = stat[stat.rfind(")") + 1 :].split()[:1]
    return pid, stat[stat.find("(") + 1 : stat.rfind(")")], state in (["T"], ["t"])


def _listed_holder(fd: int) -> int | None:
    """The id the kernel's list of locks gives for the process that holds the
    flock of the file open on ``fd``."""
    try:
        info = os.fstat(fd)
        listed = Path("/proc/locks").read_text()
    except OSError:
        return None
    found = None
    for line in listed.splitlines():
        # "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"; a waiter has "->" after <n>.
        fields = line.split()
        if len(fields) < 6 or fields[1:4:2] != ["FLOCK", "WRITE"] or fields[5].count(":") != 2:
            continue
        major, minor, inode = fields[5].split(":")
        if inode != str(info.st_ino):
            continue
        # The inode decides; the device (the superblock's, not always what
        # stat gives) only between locks of one inode on several devices.
        same_device = (int(major, 16), int(minor, 16)) == (os.major(info.st_dev), os.minor(info.st_dev))
        if found is None or same_device:
            found = fields[4]
        if same_device:
            break
    return int(found) if found is not None and found.isdigit() and int(found) > 0 else None


def _holder_text(pid: int | None, name: str, stopped: bool) -> str:
    if pid is None:
        return " (which process cannot be told from here). Try again once it has let go of it."
    named = f"process {pid}" + (f" (`{name}`)" if name else "")
    if stopped:
        return (
            f": {named}, which is stopped (by a signal such as SIGSTOP or Ctrl-Z, or by a debugger). Resume it "
            f"(`kill -CONT {pid}`, or `fg` in its shell) or end it, then try again."
        )
    return (
        f": {named}, which has kept it for {PATIENCE_SECONDS:g} seconds. Try again once it has let go of it, or "
        "end that process if it hangs."
    )


def close_lock_file(fd: int) -> None:
    """Unlocks and closes a descriptor of ``open_lock_file``."""
    try:
        # Released before the close, should the descriptor live on elsewhere.
        fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        with _guard:
            _open.discard(fd)
            os.close(fd)


def _in_child() -> None:
    null = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
    try:
        for fd in _open:
            os.dup2(null, fd, inheritable=False)
    finally:
        os.close(null)
    _open.clear()
    _guard.release()


os.register_at_fork(before=_guard.acquire, after_in_parent=_guard.release, after_in_child=_in_child)

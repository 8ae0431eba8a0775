"""Lock files whose flock dies with this process, forked children or not.

A flock belongs to the open file description, which a forked child shares
through its copy of the descriptor: a child forked by another thread while
a lock is held (as multiprocessing forks) would hold it for its whole life,
after this process is gone. Every descriptor opened here is replaced by
/dev/null in a forked child, the same descriptor number, so that whatever
the child closes later is never another file.
"""

from __future__ import annotations

import errno
import fcntl
import os
import stat
import threading
import time
from pathlib import Path

# How long a taker waits for a lock other processes keep: each rewrites a
# file in moments (a large one on a busy disk, a while longer), and many may
# take it in turn before the taker's turn comes; but one that keeps it this
# long on end, or one stopped while it holds it (Ctrl-Z, a debugger) that
# has not run for the second patience on end, would hold every taker.
PATIENCE_SECONDS = 60.0
STOPPED_PATIENCE_SECONDS = 5.0
# How often a taker looks up from its turn at who holds the lock.
LOOK_SECONDS = 0.1
# What a look tells when the kernel lists no holder of the lock: it was let
# go between two holders (a waiter not yet woken, another taking it next).
LET_GO = 0

_open: set[int] = set()
# Held across the fork, so that no descriptor is opened or closed unseen.
_guard = threading.Lock()


def open_lock_file(path: str) -> int:
    """Opens ``path`` (created when missing) to be locked; close it with
    ``close_lock_file``. Only a regular file of its own is opened, never
    through a link: a symbolic link (to a file outside the working
    directory, or dangling), a hard link or anything but a regular file
    raises an OSError that names it and says to remove it, nothing written
    or made through it. Without blocking, so that a FIFO is only looked at."""
    flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY
    with _guard:
        try:
            fd = os.open(path, flags, 0o666)
        except OSError as error:
            if error.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
                raise _refused(path, error.errno) from None
            raise
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise _refused(path, errno.EINVAL)
            # Another name of the file may lie outside the working directory.
            if info.st_nlink > 1:
                raise _refused(path, errno.EMLINK)
        except BaseException:
            os.close(fd)
            raise
        _open.add(fd)
    return fd


def _refused(path: str, number: int) -> OSError:
    what = {
        errno.ELOOP: "is a symbolic link",
        errno.EMLINK: "has other names (hard links)",
    }.get(number, "is not a regular file")
    return OSError(
        number,
        f"The lock file {path} {what}: a lock file of the working directory is opened only as a regular file of "
        "its own, never through a link. Remove it (the next call makes it anew), then try again.",
    )


class LockHeld(RuntimeError):
    """Another process kept a lock past the taker's patience."""


def lock_exclusive(fd: int, path: str, what: str) -> None:
    """Takes the exclusive flock of ``fd`` (the lock file ``path``), waiting
    its turn for other holders as the patience above allows; past it,
    LockHeld says ``what`` could not be done and who holds the lock, as far
    as /proc tells (flock has no F_GETLK: the kernel's list of locks names
    the process that took it).

    A taker that polled with LOCK_NB would lose every time to writers that
    block, whom the kernel wakes the moment the lock is let go: the turn is
    taken by a blocking flock in a thread of its own, on a descriptor of the
    same open file description, while this one looks at the holder."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return
    except BlockingIOError:
        pass
    turn = _Turn(fd)
    try:
        _wait_for(turn, fd, path, what)
    except BaseException:
        # An interrupt too: the turn, if it comes, is let go at once.
        turn.give_up()
        raise
    turn.taken()


def _wait_for(turn: _Turn, fd: int, path: str, what: str) -> None:
    holder, since = None, 0.0
    # When the looks began to find the holder stopped on end (None: they do
    # not), and its CPU time then.
    stopped_since, stopped_ticks = None, 0
    while not turn.done.wait(LOOK_SECONDS):
        now = time.monotonic()
        pid, name, stopped, ticks = _holder(fd)
        if pid != holder or pid == LET_GO:
            # One holder keeps it past the patience, not the many that took
            # it in turn meanwhile; one that cannot be told counts as one,
            # but a look that finds the lock free saw it let go.
            holder, since, stopped_since = pid, now, None
        # Stopped only when no look over the whole patience found it running
        # and it had no CPU time meanwhile: one paused for moments now and
        # then (a sampling profiler, a debugger that attaches) runs, and
        # lets go in its time.
        if not stopped:
            stopped_since = None
        elif stopped_since is None or ticks != stopped_ticks:
            stopped_since, stopped_ticks = now, ticks
        stopped_on_end = stopped_since is not None and now - stopped_since >= STOPPED_PATIENCE_SECONDS
        if (stopped_on_end or now - since >= PATIENCE_SECONDS) and turn.give_up():
            raise LockHeld(f"Another process holds the lock {path}, so {what}{_holder_text(pid, name, stopped_on_end)}")


class _Turn:
    """A blocking take of the flock of ``fd``'s open file description by a
    thread of its own, on a descriptor of its own; given up, the thread lets
    the lock go as soon as it gets it."""

    def __init__(self, fd: int) -> None:
        self.done = threading.Event()
        self._guard = threading.Lock()
        self._given_up = False
        self._error: OSError | None = None
        with _guard:
            self._fd = os.dup(fd)
            _open.add(self._fd)
        threading.Thread(target=self._take, name="lock turn", daemon=True).start()

    def _take(self) -> None:
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX)
        except OSError as error:
            self._error = error
        with self._guard:
            if self._given_up and self._error is None:
                fcntl.flock(self._fd, fcntl.LOCK_UN)
            with _guard:
                _open.discard(self._fd)
                os.close(self._fd)
            self.done.set()

    def give_up(self) -> bool:
        """True when the take was not done; False when it was, which stands."""
        with self._guard:
            if self.done.is_set():
                return False
            self._given_up = True
            return True

    def taken(self) -> None:
        """Once done: the take's error, if it failed."""
        if self._error is not None:
            raise self._error


def _holder(fd: int) -> tuple[int | None, str, bool, int]:
    """The process holding the flock of the file open on ``fd``: its id (None
    where it cannot be told), its command name, whether it is stopped and
    the CPU time its threads have had (clock ticks)."""
    pid = _listed_holder(fd)
    if pid is None or pid == LET_GO:
        return pid, "", False, 0
    try:
        text = Path(f"/proc/{pid}/stat").read_text(errors="replace")
    except OSError:
        return pid, "", False, 0
    # state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime ...
    fields = text[text.rfind(")") + 1 :].split()
    ticks = sum(int(field) for field in fields[11:13] if field.isdigit())
    return pid, text[text.find("(") + 1 : text.rfind(")")], fields[:1] in (["T"], ["t"]), ticks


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
    if found is None:
        return LET_GO
    return int(found) if found.isdigit() and int(found) > 0 else None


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
        f": {named}, which has kept it for {PATIENCE_SECONDS:g} seconds on end. Try again once it has let go of it, or "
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

"""One server per working directory.

The engine rewrites the state file whole from its own memory, so two
servers over one directory would erase each other's workflows. A server
holds an exclusive flock on `<work_dir>/brenvik-mcp.lock` from before its
Orvane and Travenor pair is constructed (construction reads the state)
until it ends, and a second server that finds it held refuses to start,
naming the holder by the pid written into the file. The kernel drops the
lock with its holder, so a restart after a crash just works.

The lock file is opened only as a regular file of its own, never through a
link: one that another process left as a symbolic link (to a file outside
the working directory, or dangling), as a hard link or as anything but a
regular file refuses the start, naming it, before anything is written or
made through it.
"""

from __future__ import annotations

import errno
import fcntl
import os
import stat
import time

LOCK_FILE_NAME = "brenvik-mcp.lock"
# How long a refused server waits for the pid of a holder that has just
# taken the lock (or that took it over from a dead one) to be written.
HOLDER_WAIT_SECONDS = 1.0
HOLDER_POLL_SECONDS = 0.01


class WorkDirServed(Exception):
    """A live process already serves the working directory."""


class LockFileRefused(Exception):
    """The server lock's file is no regular file of its own."""


class ServerLock:
    """The server lock of `work_dir`, created when missing, held from
    construction to `close` (or the end of the process)."""

    def __init__(self, work_dir: str) -> None:
        os.makedirs(work_dir, exist_ok=True)
        fd = _opened(os.path.join(work_dir, LOCK_FILE_NAME))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = _holder(fd)
            os.close(fd)
            raise WorkDirServed(
                f"{work_dir} is already served by {holder}; stop that server first, or start this one over "
                "another working directory"
            ) from None
        except BaseException:
            os.close(fd)
            raise
        self._fd: int | None = fd
        os.register_at_fork(after_in_child=self._forget)
        try:
            _write_pid(fd)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)

    def _forget(self) -> None:
        # The child's copy only: the lock lives on while the server's is open.
        self.close()

    def __enter__(self) -> ServerLock:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _opened(path: str) -> int:
    """The lock file, created when missing. Close-on-exec, and closed in a
    forked child: a run or a launcher that outlives the server must not keep
    the directory locked. Without blocking, so that a FIFO is only looked
    at."""
    flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY
    try:
        fd = os.open(path, flags, 0o666)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise _refused(path, "is a symbolic link") from None
        if error.errno in (errno.EISDIR, errno.ENXIO):
            raise _refused(path, "is not a regular file") from None
        raise
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise _refused(path, "is not a regular file")
        # Another name of the file may lie outside the working directory.
        if info.st_nlink > 1:
            raise _refused(path, "has other names (hard links)")
    except BaseException:
        os.close(fd)
        raise
    return fd


def _refused(path: str, what: str) -> LockFileRefused:
    return LockFileRefused(
        f"the lock file {path} {what}: a lock file of the working directory is opened only as a regular file of "
        "its own, never through a link. Remove it (the server makes it anew), then start the server again"
    )


def _write_pid(fd: int) -> None:
    # Over the old text, then cut: a reader never meets an empty file on the
    # way, and reads the first line only.
    text = f"{os.getpid()}\n".encode("ascii")
    os.pwrite(fd, text, 0)
    os.ftruncate(fd, len(text))


def _holder(fd: int) -> str:
    """Names the process that holds the lock, from the pid in the file."""
    deadline = time.monotonic() + HOLDER_WAIT_SECONDS
    while True:
        first_line = os.pread(fd, 64, 0).split(b"\n", 1)[0].strip()
        pid = first_line.decode("ascii") if first_line.isdigit() else ""
        if (pid and _is_alive(int(pid))) or time.monotonic() >= deadline:
            return f"brenvik-mcp process {pid}" if pid else "another brenvik-mcp process"
        time.sleep(HOLDER_POLL_SECONDS)


def _is_alive(pid: int) -> bool:
    if pid <= 0:
        return False  # 0 would name this process group
    try:
        os.kill(pid, 0)
    except PermissionError:
        return True
    except (ProcessLookupError, OverflowError):
        return False
    return True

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

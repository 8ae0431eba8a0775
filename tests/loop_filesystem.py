"""A small ext4 file system on a loop device, for tests of what a file's
identity cannot tell: made with 128-byte inodes it keeps 1-second
timestamps (as ext3, many NFS servers and FUSE file systems do), and
mounted again over another loop device it gets another device number (as a
network mount does after a reboot); nearly filled (`leave_free`), it is a
disk a request does not fit on. Needs root; `unavailable_reason()` says
why not. The fixtures coarse_filesystem and small_filesystem (conftest.py)
make one for a test."""

from __future__ import annotations

import os
import shutil
import subprocess
import time
from collections.abc import Callable, Sequence
from pathlib import Path

import pytest


def unavailable_reason() -> str | None:
    if os.geteuid() != 0:
        return "mounting a loop device needs root"
    for tool in ("mkfs.ext4", "mount", "umount", "losetup"):
        if shutil.which(tool) is None:
            return f"{tool} is not on PATH"
    return None


def within_one_second(
    steps: Sequence[Callable[[], object]] | Callable[[], Sequence[Callable[[], object]]], attempts: int = 20
) -> None:
    """Runs `steps` (a list of calls, or a call that gives them afresh for
    each try) so that all of them fall in one second of the clock, starting
    again at the next second where they did not."""
    for _ in range(attempts):
        todo = steps() if callable(steps) else steps
        time.sleep(1 - time.time() % 1 + 0.01)
        start = int(time.time())
        for step in todo:
            step()
        if int(time.time()) == start:
            return
    pytest.fail("the steps never fitted into one second")


def free_bytes(path: Path) -> int:
    """What the file system of `path` has free for any writer, as statvfs tells."""
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


def leave_free(filesystem: LoopFilesystem, free: int) -> int:
    """Takes all but about `free` bytes of the file system with a file at its
    top; what is free then."""
    with open(filesystem.mount_point / "filler", "wb") as filler:
        os.posix_fallocate(filler.fileno(), 0, max(free_bytes(filesystem.mount_point) - free, 1))
    return free_bytes(filesystem.mount_point)


def _run(*command: str) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


class LoopFilesystem:
    """An image file and the directory it is mounted on."""

    def __init__(self, image: Path, mount_point: Path):
        self.image, self.mount_point = image, mount_point
        self.device: str | None = None

    def create(self, size_mb: int = 32) -> LoopFilesystem:
        with open(self.image, "wb") as image:
            image.truncate(size_mb << 20)
        _run("mkfs.ext4", "-q", "-F", "-I", "128", str(self.image))
        self.mount_point.mkdir(parents=True, exist_ok=True)
        return self.mount()

    def mount(self) -> LoopFilesystem:
        # A loop device of its own each time: another device number.
        self.device = _run("losetup", "--find", "--show", str(self.image))
        _run("mount", self.device, str(self.mount_point))
        return self

    def unmount(self) -> None:
        if self.device is None:
            return
        _run("umount", str(self.mount_point))
        _run("losetup", "--detach", self.device)
        self.device = None

    def remount_elsewhere(self) -> None:
        """Unmounted, then mounted over another loop device, which the first
        one still holds meanwhile so that the number differs."""
        old_device = self.device
        _run("umount", str(self.mount_point))
        self.device = _run("losetup", "--find", "--show", str(self.image))
        _run("losetup", "--detach", old_device)
        _run("mount", self.device, str(self.mount_point))

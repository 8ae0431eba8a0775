"""Crash-safe replacement, of strict JSON where it is JSON: how the stand-ins
write every file they make."""

from __future__ import annotations

import fcntl
import json
import os
import secrets
import stat
from pathlib import Path
from typing import Any

from .values import CaseError


def write_json(path: Path, doc: Any) -> None:
    """Writes ``doc`` into ``path`` with two-space indentation and a closing
    line feed, by replacement. JSON has no NaN or infinity: a document
    holding one is a CaseError, and nothing is written."""
    try:
        text = json.dumps(doc, indent=2, allow_nan=False)
    except ValueError as exc:
        raise CaseError(f"cannot write {path.name}: {exc}") from None
    replace_text(path, text + "\n")


def replace_text(path: Path, text: str, mode: int | None = None) -> None:
    """Replace ``path`` with ``text`` crash-safely: a temporary file beside
    it (named and locked as Orvane's own, so a sweep never takes it while it
    is written), flushed, renamed over the path, and the directory flushed.

    Whatever is at the path is replaced, never opened: a FIFO there would
    block the write until a reader came, and a link to a device would take
    the text away. The new file has ``mode`` when given, else the mode of
    the regular file it replaces, else the usual one of a new file."""
    fd, tmp = _locked_temporary(path)
    try:
        try:
            if mode is not None:
                os.fchmod(fd, mode)
            else:
                _keep_mode(fd, path)
            data = text.encode("utf-8")
            while data:
                data = data[os.write(fd, data) :]
            os.fsync(fd)
            try:
                os.replace(tmp, path)
            except OSError as exc:
                # Named by the path asked for: the temporary file is gone.
                raise OSError(exc.errno, exc.strerror, os.fspath(path)) from None
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
    finally:
        os.close(fd)
    flush_directory(path.parent)


def flush_directory(directory: Path) -> None:
    """Make the entries made, renamed or removed in ``directory`` durable."""
    opened = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(opened)
    finally:
        os.close(opened)


def _keep_mode(fd: int, path: Path) -> None:
    """Give ``fd`` the mode of the regular file at ``path``, if there is one;
    where modes cannot be set, the new file keeps the usual one."""
    try:
        info = os.stat(path)
        if stat.S_ISREG(info.st_mode):
            os.fchmod(fd, stat.S_IMODE(info.st_mode))
    except OSError:
        pass


def _locked_temporary(path: Path) -> tuple[int, Path]:
    """A new temporary file beside ``path``, open for writing and locked."""
    while True:
        tmp = path.parent / f".{path.name}.tmp-{secrets.token_hex(8)}"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            # A sweep may have taken the file before the lock was held.
            if os.path.samestat(os.fstat(fd), os.lstat(tmp)):
                return fd, tmp
        except FileNotFoundError:
            pass
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)

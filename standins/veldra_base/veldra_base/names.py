"""The one check of a name read from a file of the working directory (a job
record, a container's id file, a case's parameters) before it becomes part
of a path: such files may be damaged, or written by another program, and a
name that climbs out of its directory must never lead a launcher there."""

from __future__ import annotations

import os


def is_plain_name(value: object) -> bool:
    """Whether ``value`` is text that names one directory entry and nothing
    else: not empty, "." or "..", without "/" or NUL, and a name the file
    system can carry (no lone surrogate)."""
    if not isinstance(value, str) or value in ("", ".", "..") or "/" in value or "\0" in value:
        return False
    try:
        os.fsencode(value)
    except UnicodeError:
        return False
    return True

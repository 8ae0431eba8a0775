"""The code under test is this checkout's, whichever way pytest is started.

scripts/setup.sh installs brenvik and the stand-ins editable: their Python
files are the checkout's own. Its C++ modules are built in build/dev, and a
change to one of their sources is built here (scripts/build.sh) before any
test imports them: once per run, by the process that starts it, which tells
the processes it starts (xdist's workers, servers, runs) that the build is
done. A run of another installation (another checkout's .venv, or one made
before the editable set-up) stops with the way out rather than testing
other code."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
# Set for the processes of a run whose modules are built; the sanitizer job
# sets it for its own build, which it makes itself.
BUILT = "BRENVIK_CHECKOUT_BUILT"
SETUP_HINT = "run scripts/setup.sh (or scripts/test.sh, which runs it first)"


def ensure_current() -> None:
    if os.environ.get(BUILT) == str(ROOT):
        return
    for module, folder in (("brenvik", ROOT / "python"), ("veldra_base", ROOT / "standins")):
        origin = _origin(module)
        if origin is None or folder not in origin.parents:
            pytest.exit(f"`{module}` is not imported from this checkout ({origin or 'not installed'}): {SETUP_HINT}", 4)
    done = subprocess.run([str(ROOT / "scripts" / "build.sh"), sys.executable], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.exit(f"building the C++ modules failed:\n{(done.stdout + done.stderr)[-4000:]}", 4)
    os.environ[BUILT] = str(ROOT)


def _origin(module: str) -> Path | None:
    spec = importlib.util.find_spec(module)
    return Path(spec.origin).resolve() if spec is not None and spec.origin else None

"""Every test runs under a time limit (pytest-timeout, set in pyproject.toml):
one that hangs fails by its name once its limit has passed, and the run goes
on, instead of holding the run until an outer limit ends it unexplained."""

from __future__ import annotations

import subprocess
import sys

from tests.helpers import PROMPT_SECONDS, REPO_ROOT

HANGS = """
import threading

def test_that_hangs():
    threading.Event().wait(600)

def test_after_it():
    pass
"""


def test_a_test_that_hangs_fails_by_its_name_and_the_run_goes_on(tmp_path, pytestconfig):
    assert float(pytestconfig.getini("timeout")) > 0
    (tmp_path / "test_hangs.py").write_text(HANGS)
    # The project's settings, with a limit short enough for this test.
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-c", str(REPO_ROOT / "pyproject.toml"), "--rootdir", str(tmp_path)]
        + ["-p", "no:cacheprovider", "-o", "timeout=2", "-rA", str(tmp_path / "test_hangs.py")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=PROMPT_SECONDS,
    )
    assert done.returncode == 1, done.stdout
    assert "FAILED test_hangs.py::test_that_hangs - Failed: Timeout" in done.stdout, done.stdout
    assert "PASSED test_hangs.py::test_after_it" in done.stdout, done.stdout

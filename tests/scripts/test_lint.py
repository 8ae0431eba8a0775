"""The style check finds the same files in a copy of the tree without git
(an exported source tree) as in a checkout: a file off the house style
fails it there too."""

from __future__ import annotations

import shutil
import subprocess

from tests.helpers import PROMPT_SECONDS, REPO_ROOT

# What a copy of the tree leaves out: git's own, and what .gitignore names.
NOT_COPIED = (".git", ".venv", "build", ".engines", "*.egg-info", "__pycache__", ".pytest_cache", ".hypothesis", "*.so")


def test_a_file_off_the_house_style_fails_the_check_outside_a_git_checkout(tmp_path):
    copy = tmp_path / "brenvik"
    shutil.copytree(REPO_ROOT, copy, ignore=shutil.ignore_patterns(*NOT_COPIED))
    (copy / ".venv").symlink_to(REPO_ROOT / ".venv")
    (copy / "common" / "off_style.cpp").write_text("int  answer( ){return 42;}\n")

    checked = subprocess.run(
        ["bash", "scripts/lint.sh"],
        cwd=copy,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=5 * PROMPT_SECONDS,
    )

    assert checked.returncode == 1, checked.stderr
    assert "./common/off_style.cpp:1:" in checked.stderr

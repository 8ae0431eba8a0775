"""scripts/engines.sh as a checkout that has never run `up` sees it."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "engines.sh"


def test_status_without_an_env_file_reports_the_missing_image(tmp_path):
    """A Docker daemon answers, but `up` never wrote .engines/env."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPT, tmp_path / "scripts" / "engines.sh")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    docker = bin_dir / "docker"
    docker.write_text('#!/bin/sh\n[ "$1" = info ]\n', encoding="utf-8")
    docker.chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    env.pop("SLURM_CONF", None)
    done = subprocess.run(
        ["bash", str(tmp_path / "scripts" / "engines.sh"), "status"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert "engines: the Docker daemon answers" in done.stdout
    assert "engines: no runner image; run scripts/engines.sh up" in done.stdout
    assert done.returncode == 1

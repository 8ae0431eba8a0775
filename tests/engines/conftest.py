"""Engine fixtures. The "docker" and "hpc" tests run against a Docker daemon
that has the runner image and a Slurm cluster whose `sbatch` is on PATH;
`scripts/engines.sh up` brings both up on this machine and `scripts/test.sh`
does so before the suite. Where an engine is not there its tests skip with
the reason, or fail when BRENVIK_REQUIRE_ENGINES is set, as in CI."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from veldra_base.engines import RUNNER_IMAGE_ENV

REQUIRE_ENV = "BRENVIK_REQUIRE_ENGINES"
DEFAULT_SLURM_CONF = "/etc/slurm/slurm.conf"
SETUP_HINT = "run scripts/engines.sh up as root, then source .engines/env"


def _unavailable(reason: str) -> None:
    if os.environ.get(REQUIRE_ENV):
        pytest.fail(f"{reason} ({REQUIRE_ENV} is set)", pytrace=False)
    pytest.skip(f"{reason}; {SETUP_HINT}")


def _engine_refusal(argv: list[str]) -> str | None:
    """None when the command succeeds, else the engine's own message."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return f"`{' '.join(argv)}` did not answer within 60 s"
    if done.returncode == 0:
        return None
    return done.stderr.strip() or done.stdout.strip() or f"exit status {done.returncode}"


@pytest.fixture(scope="session")
def docker_engine() -> str:
    """The runner image, once the daemon has answered that it has it."""
    if shutil.which("docker") is None:
        _unavailable("the docker client is not on PATH")
    image = os.environ.get(RUNNER_IMAGE_ENV, "").strip()
    if not image:
        _unavailable(f"{RUNNER_IMAGE_ENV} is not set")
    refusal = _engine_refusal(["docker", "image", "inspect", "--format", "{{.Id}}", image])
    if refusal:
        _unavailable(f"Docker cannot use the runner image {image}: {refusal}")
    return image


@pytest.fixture(scope="session")
def slurm_engine() -> str:
    """The cluster's default partition, once Slurm has answered."""
    if shutil.which("sbatch") is None or shutil.which("sinfo") is None:
        _unavailable("Slurm's sbatch and sinfo are not on PATH")
    # Without a configuration file Slurm's clients look for a controller in DNS.
    if not os.environ.get("SLURM_CONF") and not Path(DEFAULT_SLURM_CONF).is_file():
        _unavailable(f"no Slurm configuration: SLURM_CONF is not set and {DEFAULT_SLURM_CONF} does not exist")
    refusal = _engine_refusal(["sinfo", "--noheader", "--format", "%P"])
    if refusal:
        _unavailable(f"Slurm does not answer: {refusal}")
    partitions = subprocess.run(
        ["sinfo", "--noheader", "--format", "%P"], capture_output=True, text=True, timeout=60, check=True
    ).stdout.split()
    defaults = [p[:-1] for p in partitions if p.endswith("*")]
    if not defaults:
        _unavailable(f"the Slurm cluster has no default partition (partitions: {partitions})")
    return defaults[0]


@pytest.fixture
def engine_monitor(monkeypatch):
    """Wait budgets for runs that start in a container or under a scheduler."""
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", 120.0)
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", 0.1)

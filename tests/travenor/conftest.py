"""Fixtures of the scenario-engine tests: an Orvane over a fresh working
directory that records the engine's validate_inputs calls, and an engine
over it."""

from __future__ import annotations

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.travenor.helpers import RecordingOrvane


@pytest.fixture
def orv(work_dir):
    return RecordingOrvane(str(work_dir))


@pytest.fixture
def engine(orv, work_dir):
    return travenor_module.Travenor(orv, str(work_dir))


@pytest.fixture
def native_runs(monkeypatch):
    """Runs as detached local processes that batches can be launched in,
    watched at a short poll interval."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", 0.01)

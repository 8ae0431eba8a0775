"""Fixtures of the scenario-engine tests: an Orvane with the validators the
engine calls over a fresh working directory, and an engine over it."""

from __future__ import annotations

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import StandInOrvane


@pytest.fixture
def orv(work_dir):
    return StandInOrvane(str(work_dir))


@pytest.fixture
def engine(orv, work_dir):
    return travenor_module.Travenor(orv, str(work_dir))

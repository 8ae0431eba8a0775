"""Run-then-restore steps when the step, its restore, or both fail: the
launcher swap of `run`, and the temporary file of a packaged asset copied
into a new case."""

from __future__ import annotations

import os
import sys
import tempfile

import pytest

from tests.helpers import configured_cases, make_skill, recorded_phases

NOTE = "The cleanup after this error failed as well: "


def _launcher(self, commands, run_mode=None, detached=True, phase="run", execution=None, extra=None, submit=True):
    return None


def _run(self):
    self._execute_commands(["echo run"])
    if self.run_error is not None:
        raise self.run_error


def _delattr(self, name):
    # Putting the class's own launcher back means deleting the wrapper.
    if name == "_execute_commands" and self.restore_error is not None:
        raise self.restore_error
    object.__delattr__(self, name)


@pytest.fixture
def launch(install_agents, work_dir):
    """launch(run_error, restore_error) -> (error raised by `run`, env)."""

    def call(run_error, restore_error):
        skill = make_skill(
            "sim",
            tag="sim",
            _execute_commands=_launcher,
            run=_run,
            __delattr__=_delattr,
            run_error=run_error,
            restore_error=restore_error,
        )
        env = configured_cases(install_agents, work_dir, skill, [{}])
        with pytest.raises(BaseException) as caught:
            env.orv.run("uav", "sim", env.names)
        return caught.value, env

    return call


def test_a_failing_restore_after_a_good_run_is_the_error_and_is_recorded(launch):
    raised, env = launch(None, ValueError("restore failed"))
    assert type(raised) is ValueError and str(raised) == "restore failed"
    assert not getattr(raised, "__notes__", None)
    phase = recorded_phases(env.work, env.names[0])["run"]
    assert (phase["status"], phase["note"]) == ("fail", "restore failed")


@pytest.mark.parametrize(
    "run_error, recorded",
    [(RuntimeError("solver crashed"), "solver crashed"), (KeyboardInterrupt(), None), (SystemExit(3), None)],
)
def test_the_runs_own_error_wins_and_carries_the_restore_error(launch, run_error, recorded):
    raised, env = launch(run_error, ValueError("restore failed"))
    assert raised is run_error
    assert raised.__notes__ == [NOTE + "ValueError: restore failed"]
    phase = recorded_phases(env.work, env.names[0]).get("run")
    assert (phase or {}).get("note") == recorded


def test_an_interrupt_during_the_restore_is_never_swallowed_by_an_ordinary_error(launch):
    run_error = RuntimeError("solver crashed")
    raised, env = launch(run_error, KeyboardInterrupt())
    assert type(raised) is KeyboardInterrupt
    assert raised.__context__ is run_error
    assert not getattr(run_error, "__notes__", None)
    # Nothing is recorded of the run: only the launch begun, which did not go
    # through.
    assert recorded_phases(env.work, env.names[0])["run"] == {"launching": 1}


def test_a_restore_error_that_cannot_be_noted_reaches_the_unraisable_hook(launch, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    run_error = RuntimeError("solver crashed")
    run_error.__notes__ = ("not a list",)  # add_note refuses this
    raised, _ = launch(run_error, ValueError("restore failed"))
    assert raised is run_error
    assert [(type(u.exc_value), str(u.exc_value), u.object) for u in seen] == [
        (ValueError, "restore failed", run_error)
    ]


class _Asset:
    """A packaged file that is no plain file on disk: importlib.resources
    hands it out as a temporary copy for the duration of the copy."""

    def __init__(self, name: str, data: bytes):
        self.name = name
        self._data = data

    def is_dir(self):
        return False

    def read_bytes(self):
        return self._data


class _AssetRoot:
    def __init__(self, *entries):
        self._entries = entries

    def iterdir(self):
        return iter(self._entries)


def test_the_temporary_asset_file_is_released_when_its_copy_fails(orv, tmp_path, monkeypatch):
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    target = tmp_path / "case"
    root = _AssetRoot(_Asset("mesh.dat", b"points"), _Asset("solver.cfg", b"steps=3"))

    orv._copy_tree(root, str(target))
    assert (target / "mesh.dat").read_bytes() == b"points"
    assert list(temporary.iterdir()) == []

    # A directory where the file must go: the copy fails in the file
    # system, and the temporary file is released all the same.
    (target / "solver.cfg").unlink()
    (target / "solver.cfg").mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        orv._copy_tree(root, str(target))
    assert caught.value.filename == os.path.join(str(target), "solver.cfg")
    assert list(temporary.iterdir()) == []

"""Case-relative notes."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

CASE = "airfoil_mesh_0000"


@pytest.fixture
def case_dir(work_dir):
    return str(work_dir / CASE)


@pytest.mark.parametrize(
    "note, expected",
    [
        ("Results in {C}/results/forces.csv", "Results in {N}/results/forces.csv"),
        ("Case folder: {C}", "Case folder: {N}"),
        ("Batch script {W}/_run_batches/b1/Allrun.sh", "Batch script _run_batches/b1/Allrun.sh"),
        ("See log_run.txt", "See {N}/log_run.txt"),
        ("(log_mesh.txt)", "({N}/log_mesh.txt)"),
        ("{C}/log_run.txt", "{N}/log_run.txt"),
        (
            "./log_run.txt, mylog_run.txt, run-log_a.txt, log_run.txt2",
            "./log_run.txt, mylog_run.txt, run-log_a.txt, log_run.txt2",
        ),
        ("log_run.txt.bak", "{N}/log_run.txt.bak"),
        ("/data/airfoil_mesh_0000/out.csv", "/data/airfoil_mesh_0000/out.csv"),
        ("{C}/a and {C}/b in {C}", "{N}/a and {N}/b in {N}"),
        ("Working directory {W}", "Working directory {W}"),
        ("{W}x/file.txt", "{W}x/file.txt"),
        ("log_a.txt and log_b-2.txt.", "{N}/log_a.txt and {N}/log_b-2.txt."),
        ("log_.txt", "log_.txt"),
        ("log_run.txt_x", "log_run.txt_x"),
        ("log_run.txt\u00e9", "log_run.txt\u00e9"),
        ("\u00e9log_run.txt", "\u00e9{N}/log_run.txt"),
        ("log_a.txt.txt", "{N}/log_a.txt.txt"),
        ("log_a.txt.txtx", "{N}/log_a.txt.txtx"),
        ("log_run.txt-2", "{N}/log_run.txt-2"),
        ("LOG_run.txt log_run.TXT", "LOG_run.txt log_run.TXT"),
        ("container:/case/log_run.txt", "container:/case/log_run.txt"),
        ("{W}/other_case_0001/log_run.txt", "other_case_0001/log_run.txt"),
        ("", ""),
    ],
)
@pytest.mark.parametrize("trailing", ["", "/"], ids=["plain", "trailing-separator"])
def test_case_note_rewrites(orv, work_dir, case_dir, note, expected, trailing):
    def fill(text):
        return text.replace("{C}", case_dir).replace("{W}", str(work_dir)).replace("{N}", CASE)

    assert orv._format_case_note(fill(note), case_dir + trailing) == fill(expected)


LOG_NAME = re.compile(r"(?<![A-Za-z0-9_./-])(log_[A-Za-z0-9_.-]+\.txt)\b")


@given(
    st.lists(
        st.sampled_from(["log_", "log", ".txt", "txt", "_", ".", "-", "/", "a", "9", "\u00e9", " ", "(", "x.txt"]),
        max_size=12,
    )
)
def test_log_names_match_the_reference_pattern(orv, note_parts):
    # Texts without any path of the case or working directory: only the
    # log-name rewrite applies.
    note = "".join(note_parts)
    expected = LOG_NAME.sub(lambda match: f"{CASE}/{match.group(1)}", note)
    assert orv._format_case_note(note, "/nowhere/" + CASE) == expected


def test_case_dir_is_normalised_but_links_are_kept(orv, work_dir, monkeypatch):
    real = work_dir / CASE
    real.mkdir()
    note = f"See {real}/out.csv and log_run.txt"
    assert orv._format_case_note(note, f"{work_dir}/x/..//{CASE}/.") == f"See {CASE}/out.csv and {CASE}/log_run.txt"
    monkeypatch.chdir(work_dir)
    assert orv._format_case_note(note, CASE) == f"See {CASE}/out.csv and {CASE}/log_run.txt"

    link = work_dir / "link_0001"
    link.symlink_to(real)
    assert (
        orv._format_case_note(f"{link}/a {real}/b log_x.txt", str(link)) == f"link_0001/a {CASE}/b link_0001/log_x.txt"
    )


def test_case_outside_the_working_directory(orv, work_dir, tmp_path):
    elsewhere = tmp_path / "scratch" / CASE
    note = f"{elsewhere}/out.csv {work_dir}/shared.csv log_run.txt"
    assert orv._format_case_note(note, str(elsewhere)) == f"{CASE}/out.csv shared.csv {CASE}/log_run.txt"


@pytest.mark.parametrize("note", [None, 3, 2.5, ["log_run.txt"], {"note": "log_run.txt"}, True])
def test_non_text_notes_are_returned_unchanged(orv, case_dir, note):
    assert orv._format_case_note(note, case_dir) is note


def test_result_notes_copy_rewrites_only_the_top_level_note(orv, work_dir, case_dir):
    progress = {"note": f"{case_dir}/nested.txt"}
    result = {"status": "pass", "note": f"{case_dir}/out.csv", "progress": progress, "tail": 1}
    rewritten = orv._format_case_result_notes(result, case_dir)
    assert rewritten is not result
    assert list(rewritten) == ["status", "note", "progress", "tail"]
    assert rewritten["note"] == f"{CASE}/out.csv"
    assert rewritten["progress"] is progress
    assert progress["note"] == f"{case_dir}/nested.txt"
    assert result["note"] == f"{case_dir}/out.csv"


def test_result_without_note_is_an_equal_separate_mapping(orv, case_dir):
    result = {"status": "pass", "metrics": {"cl": 0.5}}
    copied = orv._format_case_result_notes(result, case_dir)
    assert copied == result and copied is not result
    assert orv._format_case_result_notes({"note": None}, case_dir) == {"note": None}


@pytest.mark.parametrize("result", [["note"], None, "log_run.txt", 4])
def test_non_mapping_results_are_returned_themselves(orv, case_dir, result):
    assert orv._format_case_result_notes(result, case_dir) is result


@pytest.mark.parametrize("operation", ["_format_case_note", "_format_case_result_notes"])
@pytest.mark.parametrize("bad, type_name", [(None, "NoneType"), (Path("/x"), "PosixPath"), (b"/x", "bytes")])
def test_case_dir_must_be_text(orv, operation, bad, type_name):
    with pytest.raises(TypeError) as caught:
        getattr(orv, operation)(None, bad)
    assert str(caught.value) == f"Argument 'case_dir' has incorrect type (expected str, got {type_name})"

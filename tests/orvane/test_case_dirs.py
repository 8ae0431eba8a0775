"""New case directories: run-id allocation, filling a standalone case from
the packaged assets or a dependent case from a prerequisite case, the choice
of the prerequisite case, and the guards that keep every case directory a
fresh, plain directory directly under the working directory."""

from __future__ import annotations

import os
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import (
    AUDIT_LOCK,
    PROMPT_SECONDS,
    REPO_ROOT,
    loader_environment_with_repository,
    make_skill,
    read_json,
    run_python,
    wait_until,
)
from tests.loop_filesystem import within_one_second

STEM = "airfoil_mesh"
# Configurations made one call at a time beside processes whose own fail.
CONTENDED_CASES = 200


def _entries(root: Path) -> set[str]:
    return {p.name for p in root.iterdir()}


def _registry(orv) -> dict[str, dict]:
    return {key: {"agent": value["agent"], "skills": set(value["skills"])} for key, value in orv.case_dirs.items()}


# -- run-id allocation --------------------------------------------------------


@pytest.mark.parametrize(
    ("stem", "dirs", "files", "expected"),
    [
        pytest.param(STEM, [], [], "airfoil_mesh_0000", id="empty"),
        pytest.param(
            STEM,
            ["airfoil_mesh_0000", "airfoil_mesh_0001", "airfoil_mesh_0003"],
            [],
            "airfoil_mesh_0004",
            id="gap-max-plus-one",
        ),
        pytest.param(
            STEM,
            [
                "airfoil_mesh_01",
                "airfoil_mesh_00001",
                "airfoil_mesh_0001_old",
                "airfoil_mesh_fine_0000",
                "xairfoil_mesh_0005",
                "airfoil_mesh_12a4",
                "lhs_samples_0007",
            ],
            ["airfoil_mesh_0009"],
            "airfoil_mesh_0000",
            id="non-matching-names-and-plain-files-ignored",
        ),
        pytest.param(
            "airfoil_a.b+c",
            ["airfoil_a.b+c_0002", "airfoil_aXb+c_0005", "airfoil_a.bbc_0009"],
            [],
            "airfoil_a.b+c_0003",
            id="metacharacters-match-literally",
        ),
        pytest.param("lhs_samples", ["lhs_samples_0003", "airfoil_mesh_0008"], [], "lhs_samples_0004", id="lhs-stem"),
        pytest.param(STEM, ["airfoil_mesh_9998"], [], "airfoil_mesh_9999", id="last-four-digit-id"),
        pytest.param(STEM, ["airfoil_mesh_9999"], [], "airfoil_mesh_10000", id="past-four-digits"),
        pytest.param(
            STEM, ["airfoil_mesh_9999", "airfoil_mesh_10000"], [], "airfoil_mesh_10001", id="past-a-five-digit-id"
        ),
        pytest.param(
            STEM,
            [
                "airfoil_mesh_0003",
                "airfoil_mesh_12345",
                "airfoil_mesh_9999",
                "airfoil_mesh_00001",
                "airfoil_mesh_0123x",
                "airfoil_mesh_012345",
                "airfoil_mesh_99999_old",
            ],
            ["airfoil_mesh_99999"],
            "airfoil_mesh_12346",
            id="longer-ids-count-without-a-leading-zero",
        ),
        pytest.param(
            STEM,
            ["airfoil_mesh_00001", "airfoil_mesh_0000123"],
            [],
            "airfoil_mesh_0000",
            id="longer-ids-with-a-leading-zero-never-count",
        ),
        pytest.param(STEM, ["airfoil_mesh_99999", "airfoil_mesh_100000"], [], "airfoil_mesh_100001", id="six-digits"),
        pytest.param(STEM, ["airfoil_mesh_" + "9" * 30], [], "airfoil_mesh_1" + "0" * 30, id="past-any-integer"),
        pytest.param("lhs_samples", ["lhs_samples_10000"], [], "lhs_samples_10001", id="lhs-stem-past-four-digits"),
        # A name of 255 bytes, the most a file name holds, whose successor
        # would need 256: passed over. One byte shorter, its successor fits.
        pytest.param(
            STEM,
            ["airfoil_mesh_0003", "airfoil_mesh_" + "9" * 242],
            [],
            "airfoil_mesh_0004",
            id="an-id-whose-successor-fits-no-name-is-passed-over",
        ),
        pytest.param(
            "lhs_samples",
            ["lhs_samples_" + "9" * 243],
            [],
            "lhs_samples_0000",
            id="lhs-stem-id-whose-successor-fits-no-name",
        ),
        pytest.param(
            STEM, ["airfoil_mesh_" + "9" * 241], [], "airfoil_mesh_1" + "0" * 241, id="an-id-whose-successor-just-fits"
        ),
    ],
)
def test_allocation_takes_highest_matching_directory_plus_one(orv, work_dir, stem, dirs, files, expected):
    for name in dirs:
        (work_dir / name).mkdir()
    for name in files:
        (work_dir / name).write_text("not a case")
    before = _entries(work_dir)

    assert orv._allocate_case_dir(stem) == os.path.join(str(work_dir), expected)
    assert _entries(work_dir) == before  # nothing created or reserved


def test_a_name_whose_successor_fits_no_file_name_never_stops_its_stem(orv, work_dir):
    # Made by hand or by another program: the stem goes on from the ids
    # below it, for cases and sample sets alike.
    for name in ("airfoil_mesh_" + "9" * 242, "lhs_samples_" + "9" * 243):
        (work_dir / name).mkdir()
    for _ in range(2):
        configured = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {}}])
        orv.generate_lhs_samples({"x": [0.0, 1.0]}, 2)
    assert configured["cases"][0]["case_name"] == "airfoil_mesh_0001"
    assert {"airfoil_mesh_0001", "lhs_samples_0001"} <= _entries(work_dir)


def test_allocation_follows_links_to_directories_only(orv, work_dir, tmp_path):
    target = tmp_path / "elsewhere"
    target.mkdir()
    (work_dir / "airfoil_mesh_0004").symlink_to(target, target_is_directory=True)
    (work_dir / "airfoil_mesh_0008").symlink_to(tmp_path / "gone")  # broken link

    assert orv._allocate_case_dir(STEM) == os.path.join(str(work_dir), "airfoil_mesh_0005")


def test_allocation_rejects_non_text_stem(orv):
    with pytest.raises(TypeError, match=r"^Argument 'final_case_name' has incorrect type \(expected str, got int\)$"):
        orv._allocate_case_dir(7)


def test_past_the_last_four_digit_id_configurations_go_on_and_leave_every_case_as_it_was(orv, work_dir):
    (work_dir / "airfoil_mesh_9999").mkdir()
    first = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {"naca": "0012"}}])
    assert first["cases"][0]["case_name"] == "airfoil_mesh_10000"
    extra_case = work_dir / "airfoil_mesh_10000"
    assert (extra_case / "tools" / "check_case.sh").is_file()
    info_before = (extra_case / "case_info.json").read_bytes()

    more = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {"naca": "4412"}}, {"inputs": {}}])
    assert [case["case_name"] for case in more["cases"]] == ["airfoil_mesh_10001", "airfoil_mesh_10002"]
    # A new instance lists the working directory: its case lies past them.
    fresh = orvane_module.Orvane(str(work_dir))
    last = fresh.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {}}])
    assert last["cases"][0]["case_name"] == "airfoil_mesh_10003"

    assert (extra_case / "case_info.json").read_bytes() == info_before
    cases = [f"airfoil_mesh_{run_id}" for run_id in range(10000, 10004)]
    assert _entries(work_dir) == {"agent_workflow.json", AUDIT_LOCK, "airfoil_mesh_9999", *cases}
    assert set(_registry(fresh)) == {str(work_dir / name) for name in cases}


# -- standalone cases ---------------------------------------------------------------------


@pytest.fixture
def uav(install_agents, work_dir):
    """Installs an agent "uav" with the given skills; returns the Orvane."""

    def build(*skills):
        install_agents(("uav", list(skills)))
        return orvane_module.Orvane(str(work_dir))

    return build


def configure_one(orv) -> str:
    return orv.set_skill_inputs("uav", "plain", [{"inputs": {}}])["cases"][0]["case_name"]


def test_directories_made_or_removed_between_configurations_count_as_on_disk(uav, work_dir):
    orv = uav(make_skill("plain", tag="plain"))
    assert configure_one(orv) == "uav_plain_0000"
    (work_dir / "uav_plain_0006").mkdir()
    assert configure_one(orv) == "uav_plain_0007"
    # The directories of the highest ids gone, their ids are handed out again.
    for name in ("uav_plain_0006", "uav_plain_0007"):
        shutil.rmtree(work_dir / name)
    assert configure_one(orv) == "uav_plain_0001"


@pytest.mark.parametrize(
    "before, first, taken, expected",
    [
        ([], "uav_plain_0000", "uav_plain_0001", "uav_plain_0002"),
        (["uav_plain_9999"], "uav_plain_10000", "uav_plain_10001", "uav_plain_10002"),
    ],
)
def test_a_name_another_process_took_meanwhile_is_passed_over(uav, work_dir, before, first, taken, expected):
    orv = uav(make_skill("plain", tag="plain"))
    for name in ["scratch", *before]:
        (work_dir / name).mkdir()
    assert configure_one(orv) == first
    # The same count of subdirectories as this instance left, one of them
    # the name it would take next.
    (work_dir / "scratch").rmdir()
    (work_dir / taken).mkdir()
    assert configure_one(orv) == expected
    assert not any((work_dir / taken).iterdir())


@pytest.mark.parametrize(
    "change, expected",
    [("a directory made while another goes", "uav_plain_0008"), ("a case renamed to a higher id", "uav_plain_0043")],
)
def test_changes_that_keep_the_count_of_directories_count_as_on_disk(uav, work_dir, change, expected):
    orv = uav(make_skill("plain", tag="plain"))
    (work_dir / "scratch").mkdir()
    assert configure_one(orv) == "uav_plain_0000"
    time.sleep(0.02)  # another writer's change, past the timestamp tick of the instance's own
    if change == "a directory made while another goes":
        (work_dir / "uav_plain_0007").mkdir()
        (work_dir / "scratch").rmdir()
    else:
        (work_dir / "uav_plain_0000").rename(work_dir / "uav_plain_0042")
    assert configure_one(orv) == expected


@pytest.mark.parametrize(
    "change, expected",
    [("a directory made", "airfoil_mesh_0006"), ("the newest case removed", "airfoil_mesh_0003")],
)
def test_another_writers_directory_within_the_same_second_counts_on_a_coarse_file_system(
    coarse_filesystem, change, expected
):
    """With 1-second timestamps, another writer's directory made or removed
    in the second of the instance's own leaves the directory's times as the
    instance left them; its link count still tells."""
    attempt = {}

    def steps():
        # Afresh for each try: a working directory of its own.
        work = coarse_filesystem.mount_point / f"try{len(attempt)}"
        (work / f"{STEM}_0002").mkdir(parents=True)
        orv = attempt[work] = orvane_module.Orvane(str(work))

        def configure():
            return orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {}}])

        if change == "a directory made":
            return [configure, lambda: (work / f"{STEM}_0005").mkdir()]
        return [configure, lambda: shutil.rmtree(work / f"{STEM}_0003")]

    within_one_second(steps)
    work, orv = list(attempt.items())[-1]
    assert orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {}}])["cases"][0]["case_name"] == expected


# In a child process with the injected faults of tests/faults: configures one
# case `before` times, then one more whose first name to try is found taken
# by another process that frees it again (BRENVIK_FAULT_MKDIR_TAKEN).
_TAKEN_THEN_FREED = """
import os, sys
import brenvik.orvane as orvane_module
from tests.faults import workers

workers.install()
work, before, taken = sys.argv[1], int(sys.argv[2]), sys.argv[3]
orv = orvane_module.Orvane(work)
for _ in range(before):
    workers.configure(orv, "earlier")
os.environ["BRENVIK_FAULT_MKDIR_TAKEN"] = os.path.join(work, taken)
print(workers.configure(orv, "next"))
"""


@pytest.mark.parametrize(
    "before, taken, expected",
    [(0, "uav_light_0000", "uav_light_0001"), (2, "uav_light_0002", "uav_light_0003")],
    ids=["listed", "kept"],
)
def test_a_name_another_process_took_and_freed_meanwhile_is_passed_over(
    work_dir, fault_injection, before, taken, expected
):
    completed = run_python(
        "-c", _TAKEN_THEN_FREED, str(work_dir), str(before), taken, env={"LD_PRELOAD": fault_injection}
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == [expected]
    assert sorted(name for name in os.listdir(work_dir) if name.startswith("uav_")) == [
        f"uav_light_{index:04d}" for index in range(before)
    ] + [expected]


def test_configurations_beside_others_that_fail_never_fail_for_a_name(light_agent, work_dir, tmp_path):
    """Other processes keep taking the next names and freeing them again
    (their configurations fail once their directories are made)."""
    from tests.faults import workers

    stop, ready = tmp_path / "stop", [tmp_path / f"ready_{index}" for index in range(3)]
    refusers = [
        subprocess.Popen(
            [sys.executable, "-m", "tests.faults.workers", "refuse", str(work_dir), str(path), str(stop)],
            cwd=REPO_ROOT,
            env={**os.environ, **loader_environment_with_repository()},
        )
        for path in ready
    ]
    try:
        assert wait_until(lambda: all(path.exists() for path in ready))
        orv = orvane_module.Orvane(str(work_dir))
        names = [workers.configure(orv, f"case {index}") for index in range(CONTENDED_CASES)]
    finally:
        stop.touch()
        assert [refuser.wait(timeout=60) for refuser in refusers] == [0] * len(refusers)
    assert names == sorted(set(names))
    assert sorted(name for name in os.listdir(work_dir) if name.startswith("uav_")) == names


# The working directory's listings while one call configures `count` cases.
_LISTED_WHILE_CONFIGURING = """
import os, sys, time
import brenvik.orvane as orvane_module
from tests.faults import workers

workers.install()
work, log, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
orv = orvane_module.Orvane(work)
workers.configure(orv, "first")
time.sleep(0.02)
open(os.path.join(work, "another writer's file"), "w").close()  # the count is to be listed again
os.environ["BRENVIK_TRACE_LISTING"] = log
orv.set_skill_inputs(workers.AGENT, workers.SKILL, [{"inputs": {"label": "sweep"}}] * count)
"""


def test_a_call_over_many_cases_lists_the_working_directory_as_one_over_few(tmp_path, fault_injection):
    listings = []
    for count in (2, 40):
        work = tmp_path / f"work_{count}"
        work.mkdir()
        log = tmp_path / f"listings_{count}"
        completed = run_python(
            "-c", _LISTED_WHILE_CONFIGURING, str(work), str(log), str(count), env={"LD_PRELOAD": fault_injection}
        )
        assert completed.returncode == 0, completed.stderr
        assert len(os.listdir(work)) > count  # the cases were made
        listings.append(log.read_text().splitlines().count(f"opendir {work}"))
    assert listings == [1, 1]


def test_standalone_case_without_asset_package_is_an_empty_registered_directory(uav, work_dir):
    skill = make_skill("plain", tag="plain")
    orv = uav(skill)

    case_dir = orv._set_case_dir("uav", skill, "ignored_case_name")

    assert case_dir == os.path.join(str(work_dir), "uav_plain_0000")
    assert os.listdir(case_dir) == []
    assert _registry(orv) == {case_dir: {"agent": "uav", "skills": {"plain"}}}
    assert list(orv.case_dirs[case_dir]) == ["agent", "skills"]
    assert skill.case_dir is None  # binding is the configuration's job
    assert not (work_dir / "agent_workflow.json").exists()


def test_skills_with_one_case_tag_share_one_run_id_sequence(uav, work_dir):
    first, second = make_skill("first", tag="shared"), make_skill("second", tag="shared")
    orv = uav(first, second)
    (work_dir / "lhs_samples_0005").mkdir()

    assert os.path.basename(orv._set_case_dir("uav", first)) == "uav_shared_0000"
    assert os.path.basename(orv._set_case_dir("uav", second)) == "uav_shared_0001"
    assert os.path.basename(orv._set_case_dir("uav", first)) == "uav_shared_0002"


@pytest.mark.parametrize(
    ("tag", "name"), [(7, "uav_7_0000"), ("", "uav__0000"), ("mesh naca0012 20k", "uav_mesh naca0012 20k_0000")]
)
def test_case_tag_is_used_as_its_text(uav, tag, name):
    skill = make_skill("tagged", tag=tag)
    orv = uav(skill)
    assert os.path.basename(orv._set_case_dir("uav", skill)) == name


def test_standalone_case_copies_asset_tree_except_top_level_context_folders(uav, make_assets, tmp_path):
    package = make_assets(
        {
            "precontext/packed.md": "pre",
            "postcontext/packed.md": "post",
            "templates/precontext/keep.md": "nested pre",
            "templates/postcontext/keep.md": "nested post",
            "bin/run.sh": "#!/bin/sh\necho run\n",
            "data.bin": b"\xff\x00\xfe raw",
            "empty": None,
        },
        mode={"bin/run.sh": 0o751},
    )
    source = tmp_path / "asset_packages" / package
    os.utime(source / "bin" / "run.sh", ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
    skill = make_skill("packed", tag="packed", assets=package)
    orv = uav(skill)

    case_dir = Path(orv._set_case_dir("uav", skill))

    copied = {str(p.relative_to(case_dir)) for p in case_dir.rglob("*")}
    assert copied == {
        "templates",
        "templates/precontext",
        "templates/precontext/keep.md",
        "templates/postcontext",
        "templates/postcontext/keep.md",
        "bin",
        "bin/run.sh",
        "data.bin",
        "empty",
    }
    script = case_dir / "bin" / "run.sh"
    assert stat.S_IMODE(script.stat().st_mode) == 0o751
    assert os.access(script, os.X_OK)
    assert script.stat().st_mtime_ns == 1_500_000_000_987_654_321
    assert (case_dir / "data.bin").read_bytes() == b"\xff\x00\xfe raw"
    assert (case_dir / "templates" / "precontext" / "keep.md").read_text() == "nested pre"


# -- the path and exclusive-create guards ------------------------------------------------------


@pytest.mark.parametrize("tag", ["a/b", "../escape", "x\0y", "/abs"])
def test_case_tag_that_is_no_plain_directory_name_is_refused(uav, work_dir, tmp_path, tag):
    skill = make_skill("tagged", tag=tag)
    orv = uav(skill)
    outside_before = _entries(tmp_path)

    with pytest.raises(ValueError) as raised:
        orv._set_case_dir("uav", skill)

    assert str(raised.value) == (
        f"Case tag `{tag}` of skill `tagged` for agent `uav` does not make a plain directory name: `uav_{tag}`."
    )
    assert _entries(work_dir) == set()
    assert _entries(tmp_path) == outside_before
    assert not Path("/abs_0000").exists()
    assert orv.case_dirs == {}


def test_configuration_with_unsafe_tag_fails_before_anything_is_recorded(uav, work_dir):
    skill = make_skill("tagged", tag="../up")
    orv = uav(skill)

    with pytest.raises(ValueError, match="^Case tag `../up` of skill `tagged` for agent `uav`"):
        orv.set_skill_inputs("uav", "tagged", [{"inputs": {}}])

    assert _entries(work_dir) == set()


def test_dot_dot_inside_a_tag_stays_one_directory_under_the_working_directory(uav, work_dir):
    skill = make_skill("dots", tag="..")
    orv = uav(skill)

    case_dir = orv._set_case_dir("uav", skill)

    assert case_dir == os.path.join(str(work_dir), "uav_.._0000")
    assert _entries(work_dir) == {"uav_.._0000"}


@pytest.mark.parametrize("occupant", ["file", "dangling-link"])
def test_allocated_name_taken_by_a_non_directory_is_passed_over_and_nothing_written_through_it(
    uav, work_dir, tmp_path, occupant
):
    skill = make_skill("packed", tag="packed")
    orv = uav(skill)
    taken = work_dir / "uav_packed_0000"
    link_target = tmp_path / "outside_target"
    if occupant == "file":
        taken.write_text("someone else's file")
    else:
        taken.symlink_to(link_target)

    assert orv._set_case_dir("uav", skill) == str(work_dir / "uav_packed_0001")

    assert not link_target.exists()
    if occupant == "file":
        assert taken.read_text() == "someone else's file"
    assert list(orv.case_dirs) == [str(work_dir / "uav_packed_0001")]


# -- dependent cases: the choice of the prerequisite case ------------------------------------


@pytest.fixture
def chain(uav, work_dir):
    """Agent "uav" with "base" and "dep" (prerequisite "base"); the registry
    holds uav_base_0001 and uav_base_0000 (in that order), a case of another
    agent and a "dep" case."""
    base = make_skill("base", tag="base")
    dep = make_skill("dep", prereq="base", tag="dep")
    orv = uav(base, dep)
    w = str(work_dir)
    orv.case_dirs[os.path.join(w, "uav_base_0001")] = {"agent": "uav", "skills": {"base"}}
    orv.case_dirs[os.path.join(w, "uav_dep_0000")] = {"agent": "uav", "skills": {"dep"}}
    orv.case_dirs[os.path.join(w, "other_base_0000")] = {"agent": "other", "skills": {"base"}}
    orv.case_dirs[os.path.join(w, "uav_base_0000")] = {"agent": "uav", "skills": {"base", "dep"}}
    orv.case_dirs[os.path.join(w, "uav_bare_0000")] = {"agent": "uav"}
    return orv, orv.agents["uav"], base, dep


@pytest.mark.parametrize(
    ("prereq_skill", "case_name", "message"),
    [
        ("base", "uav_base_0042", "Prerequisite case `uav_base_0042` was not found in this Orvane under {w}."),
        ("base", "", "Prerequisite case `` was not found in this Orvane under {w}."),
        ("base", "base_0001", "Prerequisite case `base_0001` was not found in this Orvane under {w}."),
        ("base", "other_base_0000", "Prerequisite case `other_base_0000` belongs to agent `other`, not `uav`."),
        ("base", "uav_dep_0000", "Prerequisite case `uav_dep_0000` does not contain prereq_skill `base`."),
        ("base", "uav_bare_0000", "Prerequisite case `uav_bare_0000` does not contain prereq_skill `base`."),
        (
            "base",
            None,
            "Multiple case directories are available for prereq_skill `base` and agent `uav`: "
            "['{w}/uav_base_0001', '{w}/uav_base_0000']. Narrow the request before continuing.",
        ),
        ("ghost", None, "Unknown skill `ghost` for agent `uav`."),
    ],
)
def test_prerequisite_choice_messages(chain, work_dir, prereq_skill, case_name, message):
    orv, agent_obj, _, _ = chain
    with pytest.raises(ValueError) as raised:
        orv._match_case_dir_for_prereq_skill(agent_obj, prereq_skill, case_name)
    assert str(raised.value) == message.format(w=str(work_dir))


def test_prerequisite_choice_without_any_candidate(uav, work_dir):
    base, dep = make_skill("base", tag="base"), make_skill("dep", prereq="base", tag="dep")
    orv = uav(base, dep)
    orv.case_dirs[os.path.join(str(work_dir), "uav_dep_0000")] = {"agent": "uav", "skills": {"dep"}}

    with pytest.raises(ValueError) as raised:
        orv._match_case_dir_for_prereq_skill(orv.agents["uav"], "base")
    assert str(raised.value) == (
        "Skill requires prereq_skill `base`, but no existing case directory was found for agent `uav` under "
        f"{work_dir}."
    )
    # A failed choice creates nothing.
    with pytest.raises(ValueError, match="^Skill requires prereq_skill `base`"):
        orv._set_case_dir("uav", dep)
    assert _entries(work_dir) == set()


def test_prerequisite_choice_prefers_explicit_name_then_binding_then_single_candidate(chain, work_dir):
    orv, agent_obj, base, _ = chain
    w = str(work_dir)
    base.case_dir = os.path.join(w, "uav_base_0001")

    # An explicit name beats the binding.
    assert orv._match_case_dir_for_prereq_skill(agent_obj, "base", "uav_base_0000") == os.path.join(w, "uav_base_0000")
    # The binding beats several registered candidates, and is taken as it is.
    base.case_dir = os.path.join(w, "not_registered_anywhere")
    assert orv._match_case_dir_for_prereq_skill(agent_obj, "base") == os.path.join(w, "not_registered_anywhere")
    # Unbound, exactly one candidate is chosen.
    base.case_dir = None
    del orv.case_dirs[os.path.join(w, "uav_base_0001")]
    assert orv._match_case_dir_for_prereq_skill(agent_obj, "base") == os.path.join(w, "uav_base_0000")


def test_prerequisite_choice_rejects_non_text_prereq_skill(chain):
    orv, agent_obj, _, _ = chain
    with pytest.raises(TypeError, match=r"^Argument 'prereq_skill' has incorrect type \(expected str, got NoneType\)$"):
        orv._match_case_dir_for_prereq_skill(agent_obj, None)


# -- dependent cases: the copy ----------------------------------------------------------------


@pytest.fixture
def finished_prereq(uav, work_dir, tmp_path):
    """A registered "base" case that looks finished: run markers at the top,
    the same names deeper down, a script, a linked file and a results tree."""
    base = make_skill("base", tag="base")
    dep = make_skill("dep", prereq="base", tag="dep")
    orv = uav(base, dep)
    prereq = Path(orv._set_case_dir("uav", base))
    (prereq / "case_info.json").write_text('{"case_name": "uav_base_0000"}\n')
    (prereq / "run_finished.pid").write_text("1234\n")
    (prereq / "run_batch_staged.json").write_text("{}\n")
    (prereq / "Allrun.sh").write_text("#!/bin/sh\n")
    os.chmod(prereq / "Allrun.sh", 0o750)
    os.utime(prereq / "Allrun.sh", ns=(1_400_000_000_000_000_000, 1_300_000_000_000_000_123))
    (prereq / "results" / "logs").mkdir(parents=True)
    (prereq / "results" / "run_finished.pid").write_text("nested marker\n")
    (prereq / "results" / "run_batch_staged.json").write_text("nested staged\n")
    (prereq / "results" / "logs" / "solver.log").write_text("converged\n")
    outside = tmp_path / "shared_input.dat"
    outside.write_text("linked content\n")
    (prereq / "input.dat").symlink_to(outside)
    return orv, base, dep, prereq


def test_copy_of_prerequisite_case_leaves_out_only_its_top_level_run_markers(finished_prereq, work_dir):
    orv, _, dep, prereq = finished_prereq
    before = sorted(str(p.relative_to(prereq)) for p in prereq.rglob("*"))

    case_dir = Path(orv._set_case_dir("uav", dep, "uav_base_0000"))

    assert case_dir == work_dir / "uav_dep_0000"
    copied = sorted(str(p.relative_to(case_dir)) for p in case_dir.rglob("*"))
    assert copied == sorted(set(before) - {"run_finished.pid", "run_batch_staged.json"})
    assert (case_dir / "results" / "run_finished.pid").read_text() == "nested marker\n"
    assert (case_dir / "results" / "run_batch_staged.json").read_text() == "nested staged\n"
    assert (case_dir / "case_info.json").read_text() == '{"case_name": "uav_base_0000"}\n'
    # A link stays a link to where it pointed: the copy reaches nothing through it.
    assert os.readlink(case_dir / "input.dat") == os.readlink(prereq / "input.dat")
    script = case_dir / "Allrun.sh"
    assert stat.S_IMODE(script.stat().st_mode) == 0o750
    assert script.stat().st_mtime_ns == 1_300_000_000_000_000_123
    # The prerequisite case itself is untouched.
    assert (prereq / "run_finished.pid").read_text() == "1234\n"
    assert (prereq / "run_batch_staged.json").is_file()
    assert orv.case_dirs[str(case_dir)] == {"agent": "uav", "skills": {"dep"}}


def test_copy_reaches_nothing_outside_the_case_through_its_links(finished_prereq, work_dir, tmp_path):
    orv, _, dep, prereq = finished_prereq
    outside = tmp_path / "outside"
    (outside / "deeper").mkdir(parents=True)
    (outside / "secret.txt").write_text("not the case's\n")
    (outside / "deeper" / "data.bin").write_bytes(b"\x00" * 4096)
    (prereq / "folder").symlink_to(outside, target_is_directory=True)
    (prereq / "results" / "up").symlink_to("../../..", target_is_directory=True)
    (prereq / "results" / "dangling").symlink_to(tmp_path / "gone")

    case_dir = Path(orv._set_case_dir("uav", dep, prereq.name))

    for link in ("folder", "input.dat", "results/up", "results/dangling"):
        assert os.readlink(case_dir / link) == os.readlink(prereq / link)
    found = [
        str(Path(root, name).relative_to(case_dir)) for root, dirs, files in os.walk(case_dir) for name in dirs + files
    ]
    assert not [name for name in found if "secret" in name or "data.bin" in name or "deeper" in name]
    assert sorted(path.name for path in outside.rglob("*")) == ["data.bin", "deeper", "secret.txt"]


@pytest.mark.parametrize("named", [True, False], ids=["named", "chosen"])
def test_a_prerequisite_case_that_is_a_link_is_refused_and_nothing_is_written(uav, work_dir, tmp_path, named):
    """A finished case's directory replaced by a link to a folder outside:
    no dependent case is made of what the link points to, and the
    configuration names the reason."""
    orv = uav(make_skill("base", tag="base"), make_skill("dep", prereq="base", tag="dep"))
    prereq = work_dir / orv.set_skill_inputs("uav", "base", [{"inputs": {}}])["cases"][0]["case_name"]
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("not the case's\n")
    shutil.rmtree(prereq)
    prereq.symlink_to(outside, target_is_directory=True)
    before = (_entries(work_dir), (work_dir / "agent_workflow.json").read_bytes())

    with pytest.raises(ValueError) as refused:
        orv.set_skill_inputs("uav", "dep", [{"inputs": {}, **({"prereq_case_name": prereq.name} if named else {})}])

    assert str(refused.value) == (
        f"Prerequisite case `{prereq.name}` under {work_dir} is a symbolic link, not a case directory: a dependent "
        "case is copied from its prerequisite's own directory, never through a link."
    )
    assert (_entries(work_dir), (work_dir / "agent_workflow.json").read_bytes()) == before
    assert os.listdir(outside) == ["secret.txt"]


def _socket_at(path: Path) -> None:
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.close()


SPECIAL_FILES = {
    "fifo": os.mkfifo,
    "socket": _socket_at,
    "device": lambda path: os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3)),  # /dev/null
}


@pytest.mark.parametrize("kind", list(SPECIAL_FILES))
def test_copy_leaves_out_fifos_sockets_and_devices_without_waiting_on_them(finished_prereq, work_dir, kind):
    if kind == "device" and os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    orv, _, dep, prereq = finished_prereq
    special = prereq / "results" / "special"
    SPECIAL_FILES[kind](special)
    # Should the copy open the FIFO, this opens it for writing once the
    # copy is stuck, so the test fails instead of hanging.
    releaser = threading.Timer(PROMPT_SECONDS, _release_fifo, args=(special,))
    releaser.start()
    try:
        case_dir = Path(orv._set_case_dir("uav", dep, prereq.name))
    finally:
        releaser.cancel()

    assert not os.path.lexists(case_dir / "results" / "special")
    assert (case_dir / "results" / "logs" / "solver.log").read_text() == "converged\n"
    assert os.path.lexists(special)


def _release_fifo(path: Path) -> None:
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


# In a child process with the injected faults of tests/faults: a prerequisite
# case with two files, copied for a dependent case while its `input.dat` is
# swapped for a link to a file outside (BRENVIK_LINK_AT_OPEN) between the
# copy's look at it and its open, as another process could.
_COPIED_WHILE_SWAPPED = """
import os, sys
import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import make_skill
from veldra_base import BaseAgent

work, outside = sys.argv[1], sys.argv[2]
base, dep = make_skill("base", tag="base"), make_skill("dep", prereq="base", tag="dep")

class SwapAgent(BaseAgent):
    name = "uav"
    skill_classes = (type(base), type(dep))

workers.install(SwapAgent)
orv = orvane_module.Orvane(work)
prereq = orv._set_case_dir("uav", base)
for name in ("input.dat", "mesh.dat"):
    with open(os.path.join(prereq, name), "w") as file:
        file.write("the case's own\\n")
os.environ["BRENVIK_LINK_AT_OPEN"] = os.path.join(prereq, "input.dat")
os.environ["BRENVIK_LINK_AT_OPEN_TARGET"] = outside
print(orv._set_case_dir("uav", dep, os.path.basename(prereq)))
"""


def test_a_file_swapped_for_a_link_while_it_is_copied_is_never_read_through(work_dir, tmp_path, fault_injection):
    """The copy looked at the file before it was swapped: opened as it
    stands, the link is no file of the case, and it is left out."""
    outside = tmp_path / "secret.txt"
    outside.write_text("not the case's\n")
    completed = run_python(
        "-c", _COPIED_WHILE_SWAPPED, str(work_dir), str(outside), env={"LD_PRELOAD": fault_injection}
    )
    assert completed.returncode == 0, completed.stderr
    case_dir = Path(completed.stdout.strip())
    prereq = work_dir / "uav_base_0000"
    assert os.readlink(prereq / "input.dat") == str(outside)  # swapped, as the copy went on
    assert (case_dir / "mesh.dat").read_text() == "the case's own\n"
    assert not os.path.lexists(case_dir / "input.dat")
    assert outside.read_text() == "not the case's\n"


def test_copy_follows_the_binding_and_fails_for_a_vanished_prerequisite(finished_prereq, work_dir):
    orv, base, dep, prereq = finished_prereq
    base.case_dir = str(prereq)
    assert os.path.basename(orv._set_case_dir("uav", dep)) == "uav_dep_0000"

    base.case_dir = str(work_dir / "uav_base_0099")
    with pytest.raises(FileNotFoundError):
        orv._set_case_dir("uav", dep)
    assert sorted(_entries(work_dir)) == ["uav_base_0000", "uav_dep_0000"]
    assert str(work_dir / "uav_dep_0001") not in orv.case_dirs


def test_copied_case_local_parameters_are_flat(uav, make_assets, work_dir):
    package = make_assets(
        {
            "advanced_parameters.json": (
                '{"skill-commons": {"solver": {"type": "str", "value": "thin"}},'
                ' "base": {"use-commons": ["solver"], "steps": {"type": "int", "value": 3}},'
                ' "dep": {"use-commons": ["solver"], "common-overrides": {"solver": {"value": "full"}}}}'
            )
        }
    )
    base = make_skill("base", tag="base", assets=package)
    dep = make_skill("dep", prereq="base", tag="dep", assets=package)
    orv = uav(base, dep)
    prereq = orv._set_case_dir("uav", base)

    case_dir = orv._set_case_dir("uav", dep, os.path.basename(prereq))

    document = read_json(os.path.join(case_dir, "advanced_parameters.json"))
    assert document == {
        "skill-commons": {"solver": {"type": "str", "value": "thin"}},
        "base": {"solver": {"type": "str", "value": "thin"}, "steps": {"type": "int", "value": 3}},
        "dep": {"solver": {"type": "str", "value": "full"}},
    }

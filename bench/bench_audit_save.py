"""Audit-file save speed against the host and the physical floor, run by hand:

    .venv/bin/python bench/bench_audit_save.py [--cases 10000] [--repeat 7]

Builds an audit document of many cases, each with all six phases recorded,
and times side by side, in turn and on the same data (the median of the
runs after a warm-up):

- serialisation: our writer (`brenvik.orvane._json_text`) against the
  host's `json.dumps(doc, indent=2)`; goal: at least 20 times faster;
- crash-safe save: `Orvane._save_workflow(doc)` over the file it saved
  before, against the floor, the same bytes written to a new file beside it,
  flushed (fsync), renamed over a file of the same size and the directory
  flushed; goal: at most twice the floor;
- one record through the path every record takes (`_record_workflow_phase`,
  a read-modify-write under the audit file's lock) over a file of
  --record-cases cases (about 2 MB) that this instance wrote last, against
  the floor of the same bytes; goal: at most twice the floor.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from audit_documents import arguments, build_document, case_name, print_rows, side_by_side  # noqa: E402

import brenvik.orvane as orvane_module  # noqa: E402


def floor_save(directory: str, content: bytes) -> None:
    """The least a crash-safe replacement of `content` can do."""
    target = os.path.join(directory, "floor.json")
    temporary = os.path.join(directory, ".floor.json.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        view = memoryview(content)
        while view:
            view = view[os.write(fd, view) :]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, target)
    directory_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory_fd)
    finally:
        os.close(directory_fd)


def one_record(work_dir: str, cases: int, repeat: int) -> tuple[int, dict[str, float]]:
    """Size of the file and the median times of one phase record through
    the real path and of the floor, side by side."""
    orv = orvane_module.Orvane(work_dir)
    orv._save_workflow(build_document(work_dir, cases, orvane_module.WORKFLOW_VERSION))
    skill = types.SimpleNamespace(
        case_dir=os.path.join(work_dir, case_name(0)), get_prereq_skill=lambda: "generate-cfd-mesh"
    )
    review = {"status": "pass", "note": "Forces written", "metrics": {"cl": 0.5}}

    def record() -> None:
        orv._record_workflow_phase("airfoil", "run-cfd-simulation", skill, "review_run", review)

    record()  # the first one reads the file the save left
    content = Path(orv.workflow_file).read_bytes()
    return len(content), side_by_side({"floor": lambda: floor_save(work_dir, content), "ours": record}, repeat)


def main() -> None:
    args = arguments(__doc__.splitlines()[0], record_cases=True)

    with tempfile.TemporaryDirectory(dir=args.dir) as work_dir:
        orv = orvane_module.Orvane(work_dir)
        document = build_document(work_dir, args.cases, orvane_module.WORKFLOW_VERSION)

        ours = orvane_module._json_text(document)
        theirs = json.dumps(document, indent=2)
        if ours != theirs:
            raise SystemExit("The two serialisations differ; the comparison would be meaningless.")
        content = ours.encode("utf-8")
        orv._save_workflow(document)
        if Path(orv.workflow_file).read_bytes() != content:
            raise SystemExit("The saved file differs from the serialisation; the comparison would be meaningless.")
        floor_save(work_dir, content)

        text = side_by_side(
            {"host": lambda: json.dumps(document, indent=2), "ours": lambda: orvane_module._json_text(document)},
            args.repeat,
        )
        save = side_by_side(
            {"floor": lambda: floor_save(work_dir, content), "ours": lambda: orv._save_workflow(document)}, args.repeat
        )
    with tempfile.TemporaryDirectory(dir=args.dir) as work_dir:
        record_size, record = one_record(work_dir, args.record_cases, args.repeat)

    print(
        f"audit document: {args.cases} cases x 6 phases, {len(content) / 1e6:.1f} MB of JSON; "
        f"median of {args.repeat} runs, side by side"
    )
    print("serialisation (goal: at least 20x faster than the host)")
    print_rows(
        [
            ("json.dumps(doc, indent=2)", text["host"], ""),
            ("_json_text(doc)", text["ours"], f"{text['host'] / text['ours']:6.1f}x faster than the host"),
        ]
    )
    print("crash-safe save (goal: at most 2x the floor)")
    print_rows(
        [
            ("floor: write+fsync, rename, fsync dir", save["floor"], ""),
            ("_save_workflow(doc)", save["ours"], f"{save['ours'] / save['floor']:6.2f}x the floor"),
        ]
    )
    print(f"one record over {args.record_cases} cases, {record_size / 1e6:.1f} MB (goal: at most 2x the floor)")
    print_rows(
        [
            ("floor: write+fsync, rename, fsync dir", record["floor"], ""),
            ("_record_workflow_phase(...)", record["ours"], f"{record['ours'] / record['floor']:6.2f}x the floor"),
        ]
    )


if __name__ == "__main__":
    main()

"""Restart speed over a large audit file, run by hand:

    .venv/bin/python bench/bench_restart.py [--cases 10000] [--repeat 7]

Writes an audit file of many cases (each with all six phases recorded) and
a directory for each case, then times side by side, in turn (the median of
the runs after a warm-up): `Orvane(work_dir)`, which reads the file and
rebuilds the case registry and the skill bindings from it, against a plain
`json.loads` of the file's text. Goal: at most 1.5 times the plain load.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from audit_documents import arguments, build_document, print_rows, side_by_side  # noqa: E402

import brenvik.orvane as orvane_module  # noqa: E402


def main() -> None:
    args = arguments(__doc__.splitlines()[0])

    with tempfile.TemporaryDirectory(dir=args.dir) as work_dir:
        document = build_document(work_dir, args.cases, orvane_module.WORKFLOW_VERSION)
        # The stand-in airfoil agent has this skill, so every pair is bound too.
        for entry in document["cases"].values():
            entry["skill"] = "generate-cfd-mesh"
        for name in document["cases"]:
            os.mkdir(os.path.join(work_dir, name))
        audit = Path(work_dir) / "agent_workflow.json"
        audit.write_text(json.dumps(document, indent=2), encoding="utf-8")
        del document

        restarted = orvane_module.Orvane(work_dir)
        if len(restarted.case_dirs) != args.cases:
            raise SystemExit("The rebuild did not register every case; the comparison would be meaningless.")
        del restarted

        times = side_by_side(
            {
                "json.loads": lambda: json.loads(audit.read_text(encoding="utf-8")),
                "Orvane": lambda: orvane_module.Orvane(work_dir),
            },
            args.repeat,
        )
        size = audit.stat().st_size

    print(
        f"audit file: {args.cases} cases x 6 phases, {size / 1e6:.1f} MB, a directory per case; "
        f"median of {args.repeat} runs, side by side"
    )
    print("restart (goal: at most 1.5x a plain json.loads of the file)")
    print_rows(
        [
            ("json.loads(file text)", times["json.loads"], ""),
            ("Orvane(work_dir)", times["Orvane"], f"{times['Orvane'] / times['json.loads']:6.2f}x json.loads"),
        ]
    )


if __name__ == "__main__":
    main()

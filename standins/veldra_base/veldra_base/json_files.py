"""Writing the JSON files of a case: strict JSON, which other tools read."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

from .values import CaseError


def write_json(path: Path, doc: Any) -> None:
    """Writes ``doc`` into ``path`` with two-space indentation and a closing
    line feed. JSON has no NaN or infinity: a document holding one is a
    CaseError, and nothing is written."""
    try:
        text = json.dumps(doc, indent=2, allow_nan=False)
    except ValueError as exc:
        raise CaseError(f"cannot write {path.name}: {exc}") from None
    path.write_text(text + "\n", encoding="utf-8")

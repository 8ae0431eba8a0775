"""Advanced parameter files: reading and flattening skill blocks."""

from __future__ import annotations

import copy
import json
from importlib import resources
from pathlib import Path
from typing import Any

PARAMS_FILE = "advanced_parameters.json"
COMMONS_KEY = "skill-commons"
USE_COMMONS = "use-commons"
COMMON_OVERRIDES = "common-overrides"


def resolve_block(doc: dict[str, Any], skill_name: str) -> dict[str, dict[str, Any]]:
    """Flatten the block of ``skill_name`` from a packaged parameter file.

    The commons named by "use-commons" come first, then the skill's own
    entries; "common-overrides" values are applied last.
    """
    block = doc.get(skill_name) or {}
    commons = doc.get(COMMONS_KEY) or {}
    params: dict[str, dict[str, Any]] = {}
    for common in block.get(USE_COMMONS, []):
        if common not in commons:
            raise ValueError(f"Skill `{skill_name}` uses unknown common parameter `{common}`")
        params[common] = copy.deepcopy(commons[common])
    for key, meta in block.items():
        if key not in (USE_COMMONS, COMMON_OVERRIDES):
            params[key] = copy.deepcopy(meta)
    for key, override in (block.get(COMMON_OVERRIDES) or {}).items():
        entry = params.setdefault(key, {})
        if isinstance(override, dict):
            entry.update(copy.deepcopy(override))
        else:
            entry["value"] = override
    return params


def load_advanced_parameters(
    case_dir: str | Path | None, skill_name: str, asset_package: str | None
) -> dict[str, dict[str, Any]]:
    """Parameters of a skill: from the case's (already flat) file when it
    exists, else from the packaged file of the asset package."""
    if case_dir is not None:
        case_file = Path(case_dir) / PARAMS_FILE
        if case_file.is_file():
            doc = json.loads(case_file.read_text(encoding="utf-8"))
            return copy.deepcopy(doc.get(skill_name) or {})
    if asset_package is None:
        return {}
    packaged = resources.files(asset_package).joinpath(PARAMS_FILE)
    if not packaged.is_file():
        return {}
    return resolve_block(json.loads(packaged.read_text(encoding="utf-8")), skill_name)


def param_values(params: dict[str, dict[str, Any]]) -> dict[str, Any]:
    """Map parameter name -> value."""
    return {name: meta.get("value") for name, meta in params.items() if isinstance(meta, dict)}

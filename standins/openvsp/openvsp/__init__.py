"""Stand-in for the OpenVSP scripting API, over a small model format.

A model file is a JSON object listing the model's geometries:

    {"geoms": [{"name": "Main_Wing", "type": "Wing", "num_xsec": 3}, ...]}

Each geometry has one cross-section surface (index 0) with `num_xsec`
cross sections. As in OpenVSP, the module holds one model per process.
Only the calls brenvik makes are offered, plus `FindGeoms`.
"""

from __future__ import annotations

import json
from typing import Any

__all__ = ["ClearVSPModel", "FindGeoms", "FindGeomsWithName", "GetNumXSec", "GetXSecSurf", "ReadVSPFile", "Update"]

# Geometry id -> {"name", "type", "num_xsec"}, in model order.
_geoms: dict[str, dict[str, Any]] = {}
_SURFACE_SUFFIX = "_XSECSURF0"


def ClearVSPModel() -> None:
    """Empties the model."""
    _geoms.clear()


def ReadVSPFile(file_name: str) -> None:
    """Loads the model file in place of the current model."""
    with open(file_name, encoding="utf-8") as stream:
        document = json.load(stream)
    geoms = document.get("geoms") if isinstance(document, dict) else None
    if not isinstance(geoms, list):
        raise RuntimeError(f"{file_name} is not an OpenVSP model: it has no `geoms` list.")
    loaded = {}
    for index, geom in enumerate(geoms):
        if not isinstance(geom, dict) or not isinstance(geom.get("name"), str):
            raise RuntimeError(f"{file_name}: geometry {index} has no name.")
        num_xsec = geom.get("num_xsec", 0)
        if isinstance(num_xsec, bool) or not isinstance(num_xsec, int) or num_xsec < 0:
            raise RuntimeError(f"{file_name}: geometry {geom['name']!r} has no valid `num_xsec`.")
        loaded[f"GEOM{index:04d}"] = {"name": geom["name"], "type": geom.get("type", "Wing"), "num_xsec": num_xsec}
    _geoms.clear()
    _geoms.update(loaded)


def Update() -> None:
    """Brings the model up to date; the stand-in's model always is."""


def FindGeoms() -> list[str]:
    """The ids of every geometry in the model."""
    return list(_geoms)


def FindGeomsWithName(name: str) -> list[str]:
    """The ids of the geometries named exactly `name`."""
    return [geom_id for geom_id, geom in _geoms.items() if geom["name"] == name]


def GetXSecSurf(geom_id: str, index: int) -> str:
    """The id of a geometry's cross-section surface `index` (only 0 exists)."""
    if geom_id not in _geoms:
        raise RuntimeError(f"GetXSecSurf: no geometry {geom_id!r} in the model.")
    if index != 0:
        raise RuntimeError(f"GetXSecSurf: geometry {geom_id!r} has no cross-section surface {index}.")
    return geom_id + _SURFACE_SUFFIX


def GetNumXSec(xsec_surf_id: str) -> int:
    """The number of cross sections of a cross-section surface."""
    geom_id = xsec_surf_id[: -len(_SURFACE_SUFFIX)] if xsec_surf_id.endswith(_SURFACE_SUFFIX) else None
    if geom_id not in _geoms:
        raise RuntimeError(f"GetNumXSec: no cross-section surface {xsec_surf_id!r} in the model.")
    return _geoms[geom_id]["num_xsec"]

"""Latin hypercube sample sets over named parameter ranges.

`generate_lhs_samples(parameter_bounds, n_samples)` draws `n_samples` rows
of a Latin hypercube design, one column per parameter in the order of
`parameter_bounds`, each scaled to its [lower, upper] range. The design is
scipy's, drawn with the fixed seed SEED, so the same request always gives
the same rows. Every value lies within its finite range, also one wider
than the largest float (-1e308 to 1e308).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from scipy.stats import qmc

SEED = 0


def _ranges(parameter_bounds: Mapping[str, Any]) -> tuple[list[str], list[float], list[float]]:
    if not isinstance(parameter_bounds, Mapping) or not parameter_bounds:
        raise ValueError("parameter_bounds must map at least one parameter name to [lower, upper].")
    names, lower, upper = [], [], []
    for name, bounds in parameter_bounds.items():
        if not isinstance(bounds, (list, tuple)) or len(bounds) != 2:
            raise ValueError(f"Bounds of parameter {name!r} must be [lower, upper], got {bounds!r}.")
        names.append(name)
        lower.append(float(bounds[0]))
        upper.append(float(bounds[1]))
    return names, lower, upper


def _scaled(design: np.ndarray, lower: np.ndarray, upper: np.ndarray) -> np.ndarray:
    """The unit design stretched over [lower, upper] as qmc.scale does,
    lower + design * (upper - lower). A range wider than the largest float
    has a width that overflows; its bounds then have opposite signs, and
    (1 - design) * lower + design * upper, a sum of terms of opposite signs
    each within a bound, stays between them."""
    with np.errstate(over="ignore"):
        wide = ~np.isfinite(upper - lower)
    scaled = qmc.scale(design, np.where(wide, 0.0, lower), np.where(wide, 1.0, upper))
    scaled[:, wide] = (1 - design[:, wide]) * lower[wide] + design[:, wide] * upper[wide]
    return scaled


def generate_lhs_samples(parameter_bounds: Mapping[str, Any], n_samples: int) -> tuple[list[dict], list[dict]]:
    """Returns (parameter description, sample rows): the description lists
    each parameter with its range, each row maps every parameter name to its
    value."""
    if isinstance(n_samples, bool) or not isinstance(n_samples, int) or n_samples < 1:
        raise ValueError(f"n_samples must be a positive integer, got {n_samples!r}.")
    names, lower, upper = _ranges(parameter_bounds)
    design = qmc.LatinHypercube(d=len(names), rng=SEED).random(n=n_samples)
    scaled = _scaled(design, np.array(lower), np.array(upper)).tolist()
    description = [
        {"name": name, "lower_bound": low, "upper_bound": high} for name, low, high in zip(names, lower, upper)
    ]
    rows = [dict(zip(names, row)) for row in scaled]
    return description, rows

"""NACA 4-digit sections, airfoil point files and thin-airfoil theory."""

from __future__ import annotations

import bisect
import math
from collections.abc import Callable
from pathlib import Path

from veldra_base.files import replace_text
from veldra_base.values import shortened

Point = tuple[float, float]


def parse_naca4(code: str) -> tuple[float, float, float]:
    """(max camber, its chordwise position, thickness) as chord fractions."""
    if len(code) != 4 or not (code.isascii() and code.isdigit()):
        raise ValueError(f"NACA code `{shortened(code)}` is not a 4-digit code")
    m, p, t = int(code[0]) / 100, int(code[1]) / 10, int(code[2:]) / 100
    if t == 0:
        raise ValueError(f"NACA code `{code}` has zero thickness")
    if m > 0 and p == 0:
        raise ValueError(f"NACA code `{code}` has camber but no camber position")
    return m, p, t


def naca4_surfaces(code: str, n_points: int, chord: float) -> tuple[list[Point], list[Point]]:
    """Upper and lower surface points, leading edge to trailing edge, at
    ``n_points`` cosine-spaced stations (closed trailing edge)."""
    m, p, t = parse_naca4(code)
    upper, lower = [], []
    for i in range(n_points):
        x = 0.5 * (1.0 - math.cos(math.pi * i / (n_points - 1)))
        yt = 5 * t * (0.2969 * math.sqrt(x) - 0.1260 * x - 0.3516 * x**2 + 0.2843 * x**3 - 0.1036 * x**4)
        if m == 0:
            yc, slope = 0.0, 0.0
        elif x < p:
            yc, slope = m / p**2 * (2 * p * x - x**2), 2 * m / p**2 * (p - x)
        else:
            yc, slope = m / (1 - p) ** 2 * (1 - 2 * p + 2 * p * x - x**2), 2 * m / (1 - p) ** 2 * (p - x)
        theta = math.atan(slope)
        upper.append(((x - yt * math.sin(theta)) * chord, (yc + yt * math.cos(theta)) * chord))
        lower.append(((x + yt * math.sin(theta)) * chord, (yc - yt * math.cos(theta)) * chord))
    return upper, lower


def write_points(path: Path, upper: list[Point], lower: list[Point]) -> int:
    """Write a closed contour: upper surface from the trailing edge to the
    leading edge, then the lower surface back. Returns the point count."""
    points = upper[::-1] + lower[1:]
    replace_text(path, "".join(f"{x:.8f} {y:.8f}\n" for x, y in points))
    return len(points)


def read_points(path: Path) -> list[Point]:
    points = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.strip():
            fields = line.split()
            if len(fields) != 2:
                raise ValueError(f"{path}:{number}: expected `x y`")
            points.append((float(fields[0]), float(fields[1])))
    if len(points) < 5 or len(points) % 2 == 0:
        raise ValueError(f"{path}: expected an odd number (>= 5) of points")
    return points


def split_surfaces(points: list[Point]) -> tuple[list[Point], list[Point]]:
    """Upper and lower surfaces (leading edge first) of a contour written by
    ``write_points``: both surfaces share their stations, so the leading
    edge is the middle point."""
    mid = len(points) // 2
    return points[: mid + 1][::-1], points[mid:]


def surface_function(surface: list[Point]) -> Callable[[float], float]:
    """y(x) of a surface by linear interpolation (clamped at the ends)."""
    pts = sorted(surface)
    xs = [x for x, _ in pts]

    def y_at(x: float) -> float:
        i = min(max(bisect.bisect_left(xs, x), 1), len(pts) - 1)
        (x0, y0), (x1, y1) = pts[i - 1], pts[i]
        return y0 if x1 == x0 else y0 + (y1 - y0) * (x - x0) / (x1 - x0)

    return y_at


def shoelace_area(points: list[Point]) -> float:
    n = len(points)
    return abs(sum(points[i][0] * points[(i + 1) % n][1] - points[(i + 1) % n][0] * points[i][1] for i in range(n))) / 2


def max_thickness(points: list[Point], samples: int = 400) -> float:
    upper, lower = split_surfaces(points)
    y_upper, y_lower = surface_function(upper), surface_function(lower)
    x_le, x_te = upper[0][0], upper[-1][0]
    xs = (x_le + (x_te - x_le) * 0.5 * (1 - math.cos(math.pi * k / samples)) for k in range(samples + 1))
    return max(y_upper(x) - y_lower(x) for x in xs)


def _glauert_primitives(c: float, theta: float) -> tuple[float, float, float]:
    """Primitives in θ of (c + cos θ / 2) times cos θ - 1, cos θ and cos 2θ."""
    return (
        (c - 0.5) * math.sin(theta) - c * theta + theta / 4 + math.sin(2 * theta) / 8,
        c * math.sin(theta) + theta / 4 + math.sin(2 * theta) / 8,
        c * math.sin(2 * theta) / 2 + math.sin(theta) / 4 + math.sin(3 * theta) / 12,
    )


def thin_airfoil(code: str) -> tuple[float, float]:
    """Zero-lift angle (rad) and quarter-chord moment coefficient of a NACA
    4-digit section by thin-airfoil theory.

    The theory sees only the camber line, so it is taken from the code
    itself: a contour does not give it back, since the thickness is laid off
    normal to the camber line and the midpoint of the two surfaces at one x
    lies off it. With x = (1 - cos θ)/2 the camber slope is k (p - 1/2 +
    cos θ / 2), k constant on either side of the maximum camber, so the
    Glauert integrals are evaluated in closed form on both pieces.
    """
    m, p, _ = parse_naca4(code)
    if m == 0:
        return 0.0, 0.0
    theta_p = math.acos(1 - 2 * p)
    integrals = [0.0, 0.0, 0.0]
    for k, start, end in ((2 * m / p**2, 0.0, theta_p), (2 * m / (1 - p) ** 2, theta_p, math.pi)):
        upper, lower = _glauert_primitives(p - 0.5, end), _glauert_primitives(p - 0.5, start)
        for index, (hi, lo) in enumerate(zip(upper, lower)):
            integrals[index] += k * (hi - lo)
    to_zero_lift, to_a1, to_a2 = integrals
    alpha_l0, a1, a2 = -to_zero_lift / math.pi, 2 * to_a1 / math.pi, 2 * to_a2 / math.pi
    return alpha_l0, math.pi / 4 * (a2 - a1)

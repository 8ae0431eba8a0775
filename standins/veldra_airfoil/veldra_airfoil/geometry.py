"""NACA 4-digit sections, airfoil point files and thin-airfoil theory."""

from __future__ import annotations

import bisect
import math
from collections.abc import Callable
from pathlib import Path

Point = tuple[float, float]


def parse_naca4(code: str) -> tuple[float, float, float]:
    """(max camber, its chordwise position, thickness) as chord fractions."""
    if len(code) != 4 or not (code.isascii() and code.isdigit()):
        raise ValueError(f"NACA code `{code}` is not a 4-digit code")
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
    path.write_text("".join(f"{x:.8f} {y:.8f}\n" for x, y in points), encoding="utf-8")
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


def thin_airfoil(points: list[Point], samples: int = 400) -> tuple[float, float]:
    """Zero-lift angle (rad) and quarter-chord moment coefficient from the
    mean camber line of a contour, by thin-airfoil theory.

    The camber line is sampled at x = c/2 (1 - cos θ); between samples its
    slope is constant, so the Glauert integrals are evaluated exactly per
    segment.
    """
    upper, lower = split_surfaces(points)
    y_upper, y_lower = surface_function(upper), surface_function(lower)
    (x_le, y_le), (x_te, y_te) = upper[0], upper[-1]
    chord = x_te - x_le
    thetas = [math.pi * k / samples for k in range(samples + 1)]
    xs = [0.5 * (1 - math.cos(th)) for th in thetas]  # chord fractions
    # Camber above the chord line (leading edge to trailing edge), per chord.
    camber = []
    for x in xs:
        xa = x_le + x * chord
        camber.append(((y_upper(xa) + y_lower(xa)) / 2 - y_le - (y_te - y_le) * x) / chord)
    alpha_l0 = a1 = a2 = 0.0
    for k in range(samples):
        th0, th1 = thetas[k], thetas[k + 1]
        slope = (camber[k + 1] - camber[k]) / (xs[k + 1] - xs[k])
        alpha_l0 -= slope * ((math.sin(th1) - th1) - (math.sin(th0) - th0)) / math.pi
        a1 += slope * (math.sin(th1) - math.sin(th0)) * 2 / math.pi
        a2 += slope * (math.sin(2 * th1) - math.sin(2 * th0)) / math.pi
    return alpha_l0, math.pi / 4 * (a2 - a1)

"""The bounds and sample count of an LHS request: every fault is a problem
text, whatever the arguments hold."""

from __future__ import annotations

import math

import pytest

DICT = "`parameter_bounds` must be a non-empty dictionary"
COUNT = "`n_samples` must be an integer greater than zero"
KEY = "every key in `parameter_bounds` must be a non-empty string"


def two_element(name):
    return f"`parameter_bounds.{name}` must be a two-element list formatted as [lower_bound, upper_bound]"


def numbers(name, indexes):
    return f"`parameter_bounds.{name}` must contain only numbers; invalid list indexes: {indexes}"


def finite(name):
    return f"`parameter_bounds.{name}` must contain only finite numbers"


def ordered(name):
    return f"`parameter_bounds.{name}` must have an upper bound greater than its lower bound"


@pytest.mark.parametrize("bounds", [{}, None, [], [["x", [0, 1]]], "x"])
def test_no_bounds_dictionary_answers_alone(orv, bounds):
    assert orv.validate_lhs_input(bounds, 0) == [DICT]


@pytest.mark.parametrize(
    ("bounds", "problems"),
    [
        ({"x": [0, 1]}, []),
        ({"x": [0, 0.5]}, []),
        ({"x": [-1e308, 1e308]}, []),
        ({"x": [1, 1]}, [ordered("x")]),
        ({"x": [2, 1]}, [ordered("x")]),
        ({"x": [True, 1]}, [numbers("x", "0")]),
        ({"x": ["0", None]}, [numbers("x", "0, 1")]),
        ({"x": [0, math.inf]}, [finite("x")]),
        ({"x": [0, math.nan]}, [finite("x")]),
        ({"x": [-math.inf, math.nan]}, [finite("x")]),
        ({"x": [False, math.nan]}, [numbers("x", "0")]),
        # An integer too large for a double is no finite number: a problem, not a crash.
        ({"x": [0, 10**400]}, [finite("x")]),
        ({"x": [-(10**400), 1]}, [finite("x")]),
        ({"x": [0, 2**1023]}, []),
        ({"x": [0, 1, 2]}, [two_element("x")]),
        ({"x": [0]}, [two_element("x")]),
        ({"x": "0,1"}, [two_element("x")]),
        ({"x": (0, 1)}, [two_element("x")]),
        ({"x": {"lower": 0}}, [two_element("x")]),
        ({"x": None}, [two_element("x")]),
        ({" x ": [1, 0]}, [ordered(" x ")]),
        ({"a": [0, 1], " ": [0, 1], "b": [1, 0], "": [0, 1], 3: [0, 1]}, [KEY, ordered("b"), KEY, KEY]),
    ],
)
def test_bounds(orv, bounds, problems):
    assert orv.validate_lhs_input(bounds, 10) == problems


@pytest.mark.parametrize("n_samples", [True, 2.0, None, 0, -3, "5", [5]])
def test_a_sample_count_that_is_no_positive_integer(orv, n_samples):
    assert orv.validate_lhs_input({"x": [0, 1]}, n_samples) == [COUNT]


@pytest.mark.parametrize("n_samples", [1, 10**5])
def test_positive_counts(orv, n_samples):
    assert orv.validate_lhs_input({"x": [0, 1]}, n_samples) == []


def test_the_count_problem_comes_after_every_parameter_problem(orv):
    assert orv.validate_lhs_input({"a": [1, 0], "b": "x"}, -1) == [ordered("a"), two_element("b"), COUNT]


def test_arguments_by_name_and_left_unchanged(orv):
    bounds = {"x": [2, 1]}
    assert orv.validate_lhs_input(n_samples=3, parameter_bounds=bounds) == [ordered("x")]
    assert bounds == {"x": [2, 1]}


class _ItemsDict(dict):
    """A dict whose items() the host's json would call: it is read instead
    of the stored entries."""

    def items(self):
        return [("shown", [5, 1])]


def test_entries_are_read_through_items(orv):
    assert orv.validate_lhs_input(_ItemsDict(hidden=[0, 1]), 1) == [ordered("shown")]

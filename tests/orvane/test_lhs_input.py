"""validate_lhs_input: the problem list of the LHS tool's arguments, in the
order the checks find them, for arguments of any type."""

from __future__ import annotations

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

NON_EMPTY = "`parameter_bounds` must be a non-empty dictionary"
KEY = "every key in `parameter_bounds` must be a non-empty string"
COUNT = "`n_samples` must be an integer greater than zero"


def two_elements(name):
    return f"`parameter_bounds.{name}` must be a two-element list formatted as [lower_bound, upper_bound]"


def numbers(name, indexes):
    return f"`parameter_bounds.{name}` must contain only numbers; invalid list indexes: {indexes}"


def finite(name):
    return f"`parameter_bounds.{name}` must contain only finite numbers"


def ordered(name):
    return f"`parameter_bounds.{name}` must have an upper bound greater than its lower bound"


@pytest.mark.parametrize(
    ("parameter_bounds", "n_samples", "problems"),
    [
        pytest.param({}, 0, [NON_EMPTY], id="empty-dict-hides-the-count"),
        pytest.param(None, 5, [NON_EMPTY], id="null"),
        pytest.param([["x", [0, 1]]], 5, [NON_EMPTY], id="list"),
        pytest.param({"x": [0, 1]}, 10, [], id="valid"),
        pytest.param({"x": [0, 0.5]}, 1, [], id="int-and-float"),
        pytest.param({"x": [1, 1]}, 1, [ordered("x")], id="equal-bounds"),
        pytest.param({"x": [2, 1]}, 1, [ordered("x")], id="reversed-bounds"),
        pytest.param({"x": [True, 1]}, 1, [numbers("x", "0")], id="bool-bound"),
        pytest.param({"x": ["a", None]}, 1, [numbers("x", "0, 1")], id="two-non-numbers"),
        pytest.param({"x": [0, math.inf]}, 1, [finite("x")], id="infinite"),
        pytest.param({"x": [math.nan, 1]}, 1, [finite("x")], id="nan"),
        pytest.param({"x": [True, math.nan]}, 1, [numbers("x", "0")], id="bool-and-nan-only-numbers"),
        pytest.param({"x": [0, 10**400]}, 1, [finite("x")], id="int-beyond-double"),
        pytest.param({"x": [0, 1, 2]}, 1, [two_elements("x")], id="three-elements"),
        pytest.param({"x": [0]}, 1, [two_elements("x")], id="one-element"),
        pytest.param({"x": "0,1"}, 1, [two_elements("x")], id="text"),
        pytest.param({"x": {"lower": 0, "upper": 1}}, 1, [two_elements("x")], id="dict"),
        pytest.param({"x": (0, 1)}, 1, [two_elements("x")], id="tuple"),
        pytest.param({"  ": [0, 1], "y": [0, 1]}, 1, [KEY], id="blank-key"),
        pytest.param({" ": [0, 1], "y": [1, 0], "\t": "no list"}, 1, [KEY, ordered("y"), KEY], id="keys-in-entry-order"),
        pytest.param({3: [0, 1]}, 1, [KEY], id="non-text-key"),
        pytest.param({" x ": [1, 0]}, 1, [ordered(" x ")], id="name-kept-untrimmed"),
        pytest.param({"x": [0, 1]}, True, [COUNT], id="count-true"),
        pytest.param({"x": [0, 1]}, 2.0, [COUNT], id="count-float"),
        pytest.param({"x": [0, 1]}, None, [COUNT], id="count-null"),
        pytest.param({"x": [0, 1]}, 0, [COUNT], id="count-zero"),
        pytest.param({"x": [0, 1]}, -4, [COUNT], id="count-negative"),
        pytest.param({"x": [0, 1]}, 1, [], id="count-one"),
        pytest.param({"a": [1, 0], "b": [0, "1"]}, 0, [ordered("a"), numbers("b", "1"), COUNT], id="three-in-order"),
    ],
)
def test_problems_in_the_order_found(orv, parameter_bounds, n_samples, problems):
    assert orv.validate_lhs_input(parameter_bounds, n_samples) == problems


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


JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=8,
)


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(parameter_bounds=JSON_VALUES | st.dictionaries(st.text(), JSON_VALUES, max_size=4), n_samples=JSON_VALUES)
def test_never_raises_and_returns_texts(orv, parameter_bounds, n_samples):
    problems = orv.validate_lhs_input(parameter_bounds, n_samples)
    assert isinstance(problems, list)
    assert all(isinstance(problem, str) for problem in problems)

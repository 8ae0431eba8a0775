"""The JSON writer behind every file the system writes, compared with the
host's own `json` module: the indented file form must equal
`json.dumps(value, indent=2, allow_nan=False)` and the compact form
`json.dumps(value, sort_keys=True, separators=(",", ":"), allow_nan=False)`,
text for text and error for error: no file holds NaN or Infinity, which
JSON has no token for, nor an integer past the range of a double, which a
reader takes for an infinity (the one place where the host writes and the
writer refuses)."""

from __future__ import annotations

import json
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from brenvik.orvane import _json_text


def host_indented(value) -> str:
    return json.dumps(value, indent=2, allow_nan=False)


def host_compact(value) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), allow_nan=False)


def written(encode, value):
    """What `encode` makes of `value`: its text, or its error."""
    try:
        return ("ok", encode(value))
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return ("error", type(error), str(error))


# Subclasses whose own text forms differ from their values: JSON output uses
# the value, never str() or repr() of the object.
class OddText:
    def __str__(self):
        return "str-override"

    def __repr__(self):
        return "repr-override"


class OddStr(OddText, str):
    pass


class OddInt(OddText, int):
    pass


class OddFloat(OddText, float):
    pass


class OddDict(dict):
    def __repr__(self):
        return "repr-override"


UNUSUAL_CHARACTERS = [
    "\x00",
    "\x01",
    "\x08",
    "\x09",
    "\x0a",
    "\x0c",
    "\x0d",
    "\x1f",
    "\x7f",
    "\x80",
    '"',
    "\\",
    "/",
    "\u00e9",
    "\u2028",
    "\u2029",
    "\ufeff",
    "\uffff",
    "\ud800",
    "\udbff",
    "\udc00",
    "\udfff",
    "\ud83d",
    "\ude00",
    "\U00010000",
    "\U0001f600",
    "\U0010ffff",
]

characters = st.one_of(st.characters(exclude_categories=()), st.sampled_from(UNUSUAL_CHARACTERS))
# st.text() never yields lone surrogates; some texts are joined by hand.
texts = st.one_of(st.text(characters, max_size=10), st.lists(characters, max_size=6).map("".join))
any_texts = st.one_of(texts, texts.map(OddStr))

EXTREME_FLOATS = [
    0.0,
    -0.0,
    1.0,
    2.0,
    0.1,
    1e-05,
    0.0001,
    1e16,
    1e15,
    123456789012345680.0,
    1e22,
    1e-7,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    2.225073858507201e-308,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    float("nan"),
    float("inf"),
    float("-inf"),
]
floats = st.one_of(st.floats(), st.floats(width=32), st.sampled_from(EXTREME_FLOATS))
any_floats = st.one_of(floats, floats.map(OddFloat))

# The largest integer a double holds; past it see
# test_an_integer_past_the_range_of_a_double_is_refused.
LARGEST_INT = int(sys.float_info.max)
EXTREME_INTS = [0, -1, 2**31, 2**53 + 1, 2**63 - 1, 2**63, -(2**63) - 1, 2**64, 10**300, LARGEST_INT, -LARGEST_INT]
ints = st.one_of(st.integers(), st.integers(min_value=-(10**80), max_value=10**80), st.sampled_from(EXTREME_INTS))
any_ints = st.one_of(ints, ints.map(OddInt))

scalars = st.one_of(st.none(), st.booleans(), any_ints, any_floats, any_texts)


def nested(keys):
    def extend(children):
        return st.one_of(
            st.lists(children, max_size=5),
            st.lists(children, max_size=4).map(tuple),
            st.dictionaries(keys, children, max_size=5),
            st.dictionaries(keys, children, max_size=4).map(OddDict),
        )

    return st.recursive(scalars, extend, max_leaves=12)


# json turns int, float, bool and None keys into text for the file form; the
# sorted compact form only ever sees text keys (mixed key kinds do not sort).
indented_values = nested(st.one_of(any_texts, st.none(), st.booleans(), any_ints, any_floats))
compact_values = nested(any_texts)

# Example counts come from the profile (tests/conftest.py).


@given(indented_values)
def test_indented_form_equals_host_json(value):
    assert written(_json_text, value) == written(host_indented, value)


@given(compact_values)
def test_compact_sorted_form_equals_host_json(value):
    assert written(lambda v: _json_text(v, compact=True), value) == written(host_compact, value)


EXACT_CASES = [
    (2.0, "2.0", "2.0"),
    (1e-05, "1e-05", "1e-05"),
    (1e16, "1e+16", "1e+16"),
    (10**16, "10000000000000000", "10000000000000000"),
    (-0.0, "-0.0", "-0.0"),
    (1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"),
    (True, "true", "true"),
    (None, "null", "null"),
    ("\u00e9", '"\\u00e9"', '"\\u00e9"'),
    ("\U0001f600", '"\\ud83d\\ude00"', '"\\ud83d\\ude00"'),
    ("\ud800x", '"\\ud800x"', '"\\ud800x"'),
    ('\t"\\/\x00', '"\\t\\"\\\\/\\u0000"', '"\\t\\"\\\\/\\u0000"'),
    ({}, "{}", "{}"),
    ([], "[]", "[]"),
    ((), "[]", "[]"),
    ({"a": [], "b": {}}, '{\n  "a": [],\n  "b": {}\n}', '{"a":[],"b":{}}'),
    ({"b": 1, "a": [1.5, None]}, '{\n  "b": 1,\n  "a": [\n    1.5,\n    null\n  ]\n}', '{"a":[1.5,null],"b":1}'),
    # Code-point order: U+FFFF sorts before U+10000.
    (
        {"\U00010000": 1, "\uffff": 2},
        '{\n  "\\ud800\\udc00": 1,\n  "\\uffff": 2\n}',
        '{"\\uffff":2,"\\ud800\\udc00":1}',
    ),
]


@pytest.mark.parametrize(("value", "indented", "compact"), EXACT_CASES)
def test_exact_texts(value, indented, compact):
    assert host_indented(value) == indented and host_compact(value) == compact
    assert _json_text(value) == indented
    assert _json_text(value, compact=True) == compact


def test_non_text_keys_in_the_file_form():
    value = {1: "int", None: "null", False: "bool", 2.5: "float", OddInt(7): "sub"}
    expected = '{\n  "1": "int",\n  "null": "null",\n  "false": "bool",\n  "2.5": "float",\n  "7": "sub"\n}'
    assert host_indented(value) == expected
    assert _json_text(value) == expected


def test_shared_but_not_circular_containers_are_written_twice():
    shared = [1, {"k": "v"}]
    value = {"first": shared, "second": [shared, shared]}
    assert _json_text(value) == host_indented(value)
    assert _json_text(value, compact=True) == host_compact(value)


def circular_list():
    value = [1]
    value.append([value])
    return value


def circular_dict():
    value = {"a": 1}
    value["self"] = {"again": value}
    return value


ERROR_CASES = [
    (object(), TypeError, "Object of type object is not JSON serializable"),
    ({"a": [1, {2}]}, TypeError, "Object of type set is not JSON serializable"),
    ([b"bytes"], TypeError, "Object of type bytes is not JSON serializable"),
    ({(1, 2): "tuple key"}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    (circular_list(), ValueError, "Circular reference detected"),
    (circular_dict(), ValueError, "Circular reference detected"),
    (float("nan"), ValueError, "Out of range float values are not JSON compliant: nan"),
    ({"a": [1.5, float("inf")]}, ValueError, "Out of range float values are not JSON compliant: inf"),
    ([float("-inf")], ValueError, "Out of range float values are not JSON compliant: -inf"),
    ({float("inf"): "key"}, ValueError, "Out of range float values are not JSON compliant: inf"),
    ([OddFloat("nan")], ValueError, "Out of range float values are not JSON compliant: repr-override"),
]


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize(("value", "error", "message"), ERROR_CASES)
def test_errors_are_those_of_host_json(value, error, message, compact):
    host = host_compact if compact else host_indented
    with pytest.raises(error) as expected:
        host(value)
    with pytest.raises(error) as caught:
        _json_text(value, compact=compact)
    assert type(caught.value) is type(expected.value)
    assert str(caught.value) == str(expected.value)
    if message is not None:
        assert str(caught.value) == message


# Integers past the range of a double: the host writes their digits, but a
# reader that takes JSON numbers as doubles (as most do) reads an infinity,
# so they are refused as NaN and the infinities are.
PAST_A_DOUBLE = [
    (LARGEST_INT + 1, str(LARGEST_INT + 1)),
    (-2 * 10**308, "-2" + "0" * 308),
    (10**400, "1" + "0" * 400),
    (OddInt(10**400), "repr-override"),
    (-(10**5000), "<int too large to print>"),
]


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize(
    ("number", "shown"), PAST_A_DOUBLE, ids=["largest+1", "-2e308", "1e400", "subclass", "5001-digits"]
)
def test_an_integer_past_the_range_of_a_double_is_refused(number, shown, compact):
    with pytest.raises(ValueError) as caught:
        _json_text({"a": [1, number]}, compact=compact)
    assert str(caught.value) == (
        f"Integers past the range of a double are refused, as a reader takes them for an infinity: {shown}"
    )


# -- containers that answer through their own methods --------------------------------------
#
# The indented form is the host's pure-Python encoder (`if not lst`,
# `for value in lst`, `for key, value in dct.items()`); the compact form its C
# encoder (PySequence_Fast, PyMapping_Items, "items must return 2-tuples").
# Values are built twice from one description, once for the host and once for
# the writer, since several of them change themselves or their parent while
# they are read. Every built object is kept alive by the test, so the host's
# own encoder (which borrows its items) cannot be made to crash.


class ReversedList(list):
    def __iter__(self):
        return iter(list(reversed(list(super().__iter__()))))


class EmptyLenList(list):
    def __len__(self):
        return 0


class ReversedTuple(tuple):
    def __iter__(self):
        return iter(tuple(reversed(tuple(super().__iter__()))))


class ParentClearing:
    """Empties the container it sits in when it is read."""

    parent_cell: list

    def clear_parent(self):
        parent = self.parent_cell[0] if self.parent_cell else None
        if parent is not None and hasattr(parent, "clear"):
            parent.clear()


class ClearingList(ParentClearing, list):
    def __iter__(self):
        self.clear_parent()
        return super().__iter__()


class PlainSubDict(dict):
    pass


class ReversedItemsDict(dict):
    def items(self):
        return list(reversed(list(super().items())))


class GeneratorItemsDict(dict):
    def items(self):
        return (pair for pair in list(super().items()))


class EmptyLenDict(dict):
    def __len__(self):
        return 0


class ClearingDict(ParentClearing, dict):
    def items(self):
        self.clear_parent()
        return super().items()


class OddItemsDict(dict):
    """items() answers with whatever it was given, pairs or not."""

    odd_items: object

    def items(self):
        return self.odd_items


LIST_KINDS = {"plain": list, "reversed": ReversedList, "empty-len": EmptyLenList, "clearing": ClearingList}
TUPLE_KINDS = {"plain": tuple, "reversed": ReversedTuple}
DICT_KINDS = {
    "plain": dict,
    "subclass": PlainSubDict,
    "reversed-items": ReversedItemsDict,
    "generator-items": GeneratorItemsDict,
    "empty-len": EmptyLenDict,
    "clearing": ClearingDict,
}
ODD_ITEMS = ["triple", "single", "number", "two-letters", "three-letters", "list-pair", "none"]


def build(description, keep, parent_cell=None):
    """A fresh value from its description; every object made is kept."""
    if not isinstance(description, tuple):
        return description
    kind, variant, children, *rest = description
    cell = []
    if kind == "list":
        value = LIST_KINDS[variant](build(child, keep, cell) for child in children)
    elif kind == "tuple":
        value = TUPLE_KINDS[variant](build(child, keep, cell) for child in children)
    elif kind == "dict":
        value = DICT_KINDS[variant]((key, build(child, keep, cell)) for key, child in children)
    else:  # "odd": a dict whose items() returns odd entries
        value = OddItemsDict((key, build(child, keep, cell)) for key, child in children)
        value.odd_items = [odd_item(entry, keep, cell) for entry in rest[0]]
    if isinstance(value, ParentClearing):
        value.parent_cell = parent_cell if parent_cell is not None else []
    cell.append(value)
    keep.append(value)
    return value


def odd_item(entry, keep, cell):
    if isinstance(entry, tuple):
        key, child = entry
        return (key, build(child, keep, cell))
    return {
        "triple": ("k", 1, 2),
        "single": ("k",),
        "number": 7,
        "two-letters": "ab",
        "three-letters": "abc",
        "list-pair": ["k", 2],
        "none": None,
    }[entry]


def outcome(encode, description):
    keep = []
    try:
        return ("ok", encode(build(description, keep)))
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return ("error", type(error), str(error))


def hostile(keys):
    def extend(children):
        entries = st.lists(st.tuples(keys, children), max_size=4)
        odd = st.lists(st.one_of(st.tuples(keys, children), st.sampled_from(ODD_ITEMS)), max_size=4)
        return st.one_of(
            st.tuples(st.just("list"), st.sampled_from(sorted(LIST_KINDS)), st.lists(children, max_size=4)),
            st.tuples(st.just("tuple"), st.sampled_from(sorted(TUPLE_KINDS)), st.lists(children, max_size=3)),
            st.tuples(st.just("dict"), st.sampled_from(sorted(DICT_KINDS)), entries),
            st.tuples(st.just("odd"), st.just(""), entries, odd),
        )

    return st.recursive(scalars, extend, max_leaves=10)


@given(hostile(st.one_of(texts, st.integers(-3, 3), st.none())))
def test_indented_form_reads_containers_as_host_json(description):
    assert outcome(_json_text, description) == outcome(host_indented, description)


@given(hostile(texts))
def test_compact_form_reads_containers_as_host_json(description):
    ours = outcome(lambda value: _json_text(value, compact=True), description)
    assert ours == outcome(host_compact, description)


class LyingFloat(float):
    def __ne__(self, other):
        return True


class ClassSpoof:
    """isinstance(value, str) holds through its __class__, yet it is no str."""

    @property
    def __class__(self):
        return str


class NonIterableItems(dict):
    def items(self):
        return 7


class NegativeLen(list):
    def __len__(self):
        return -1


@pytest.mark.parametrize(
    "value",
    [
        [LyingFloat(1.5)],
        {LyingFloat(2.5): "key"},
        ClassSpoof(),
        [ClassSpoof()],
        {"a": NonIterableItems(x=1)},
        [NegativeLen([1])],
        OddItemsDict(x=1),
    ],
    ids=["lying-float", "lying-float-key", "spoof-top", "spoof-item", "non-iterable-items", "negative-len", "no-items"],
)
@pytest.mark.parametrize("compact", [False, True], ids=["indented", "compact"])
def test_unusual_values_read_as_host_json(value, compact):
    if isinstance(value, OddItemsDict):
        value.odd_items = iter([("k", 1)])
    host = host_compact if compact else host_indented

    def run(encode):
        try:
            return ("ok", encode(value))
        except Exception as error:  # noqa: BLE001 - the error itself is compared
            return ("error", type(error), str(error))

    expected = run(host)
    if isinstance(value, OddItemsDict):
        value.odd_items = iter([("k", 1)])
    assert run(lambda v: _json_text(v, compact=compact)) == expected


class HiddenInfinity(float):
    """An infinity whose comparisons deny it."""

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return False

    __hash__ = float.__hash__


@pytest.mark.parametrize("compact", [False, True], ids=["indented", "compact"])
def test_a_float_that_hides_its_infinity_is_refused_all_the_same(compact):
    # The host's pure-Python encoder asks the float itself, and writes `inf`.
    assert json.dumps([HiddenInfinity("inf")], indent=2, allow_nan=False) == "[\n  inf\n]"
    with pytest.raises(ValueError, match="^Out of range float values are not JSON compliant: inf$"):
        _json_text({"a": [HiddenInfinity("inf")]}, compact=compact)


class EmptiesOuter(dict):
    """items() empties the list it sits in, which holds the only reference
    to it: a writer that borrows the list's items reads freed memory."""

    outer: list

    def items(self):
        self.outer.clear()
        return [("k", "v")]


@pytest.mark.parametrize("compact", [False, True], ids=["indented", "compact"])
def test_a_container_emptied_while_written_is_never_read_freed(compact):
    outer = [EmptiesOuter(stored="not read"), "after"]
    outer[0].outer = outer
    # Read as the host reads it: the item in hand is written, the emptied
    # list ends the loop.
    expected = '[\n  {\n    "k": "v"\n  }\n]' if not compact else '[{"k":"v"}]'
    assert _json_text(outer, compact=compact) == expected


# -- nesting the host cannot write and read back ---------------------------------------------


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("compact", [False, True], ids=["indented", "compact"])
def test_nesting_the_host_cannot_read_back_is_refused(compact):
    deep = nested_lists(1100)
    with pytest.raises(RecursionError) as caught:
        _json_text(deep, compact=compact)
    assert "nested deeper than" in str(caught.value)
    # What the host writes and reads back is written as the host writes it.
    shallow = nested_lists(300)
    host = host_compact if compact else host_indented
    assert _json_text(shallow, compact=compact) == host(shallow)
    assert json.loads(_json_text(shallow, compact=compact)) == shallow


def test_the_nesting_limit_follows_the_recursion_limit_of_the_call():
    value = nested_lists(300)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(400)
    try:
        with pytest.raises(RecursionError):
            _json_text(value)
    finally:
        sys.setrecursionlimit(old)
    assert _json_text(value) == host_indented(value)


def grown_while_written():
    outer = {"a": None, "b": 2}

    class Grows(dict):
        def items(self):
            outer["new"] = 1
            return super().items()

    outer["a"] = Grows(x=1)
    return outer


def rekeyed_while_written():
    outer = {"a": None, "b": 2}

    class Rekeys(dict):
        def items(self):
            del outer["b"]
            outer["c"] = 3
            return super().items()

    outer["a"] = Rekeys(x=1)
    return outer


@pytest.mark.parametrize("build_value", [grown_while_written, rekeyed_while_written])
@pytest.mark.parametrize("compact", [False, True], ids=["indented", "compact"])
def test_a_dict_changed_while_written_reads_as_host_json(build_value, compact):
    host = host_compact if compact else host_indented

    def run(encode):
        try:
            return ("ok", encode(build_value()))
        except Exception as error:  # noqa: BLE001 - the error itself is compared
            return ("error", type(error), str(error))

    assert run(lambda v: _json_text(v, compact=compact)) == run(host)

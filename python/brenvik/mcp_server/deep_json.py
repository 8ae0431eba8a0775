"""Whether a line nested too deeply for the host's JSON readers is JSON all
the same, and how many values a long line holds before it is decoded.

Those readers recurse and give up past some depth (pydantic-core's at 200
levels, Python's json at some 1,500), yet such a line's answer depends on
whether it is JSON at all: a parse error if not, an invalid request if so.
And a long line is decoded only when it holds few enough values that the
objects made of it stay small (long_lines.py). `is_json` and `json_values`
tell without recursion, in time linear in the line's length, and
nearly all of it in C (regular expressions and the methods of str and
bytes), each step over a bounded stretch of the line, so that a worker
thread that judges a line of many megabytes never holds the interpreter for
long, whatever its values (one text or number of millions of characters
among them):

1. The texts are found, a stretch at a time, by their quotes once every
   escape is blanked out, and each is checked for what JSON forbids in a
   text (a control character, an escape JSON has not). The line is then
   reduced: each text stands as an empty one, and each long run of blanks
   or digits outside them as a short one, which changes nothing of whether
   it is JSON or of how many values it holds.
2. One pattern checks every token of the reduced line (texts, numbers,
   literals, white space) and that each follows one that JSON lets it
   follow, as far as that can be told without knowing which arrays and
   objects stand open.
3. What is left to check is the line's skeleton: its brackets and
   separators outside its texts. The innermost arrays and objects are taken
   out of it, pass after pass while a pass takes out many, and the brackets
   of what remains, the deep part, are matched on a stack of runs of open
   brackets, one step per run.
"""

from __future__ import annotations

import re
from collections.abc import Iterator

_BLANKS = r"[ \t\n\r]*+"
_TEXT = r'"[^"\\\x00-\x1f]*+(?:\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})[^"\\\x00-\x1f]*+)*+"'
_NUMBER = r"-?+(?:0|[1-9][0-9]*+)(?:\.[0-9]++)?+(?:[eE][+-]?+[0-9]++)?+"
_SCALAR = f"(?:{_TEXT}|{_NUMBER}|true|false|null)"
_KEY = f"{_TEXT}{_BLANKS}:{_BLANKS}"
# What opens a value inside a value: an array with a first element, or an
# object with its first key.
_OPENING = rf"(?:\[{_BLANKS}(?!\])|\{{{_BLANKS}{_KEY})"
_CLOSING = rf"{_BLANKS}[\]}}]"
_VALUE = rf"(?:{_SCALAR}|\[{_BLANKS}\]|\{{{_BLANKS}\}})"
_SEPARATOR = f"{_BLANKS},{_BLANKS}(?:{_KEY})?+"
# Each step takes a bounded stretch of the line, so that none holds the
# interpreter for long: up to this many items (from one element or member
# to the next: the arrays and objects it opens, its innermost value, those
# it closes), with up to this many brackets on either side of the value,
# or a run of up to this many brackets of a longer item.
_ITEMS_A_STEP = 250
_ITEM_BRACKETS = 256
_RUN_A_STEP = 100_000
_ITEMS = re.compile(
    f"(?:{_OPENING}{{0,{_ITEM_BRACKETS}}}+{_VALUE}(?:{_CLOSING}){{0,{_ITEM_BRACKETS}}}+{_SEPARATOR})"
    f"{{0,{_ITEMS_A_STEP}}}+"
)
_OPENINGS = re.compile(f"{_OPENING}{{0,{_RUN_A_STEP}}}+(?P<value>{_VALUE})?+")
_CLOSINGS = re.compile(f"(?:{_CLOSING}){{0,{_RUN_A_STEP}}}+(?P<separator>{_SEPARATOR})?+")
_BLANKS_TO_THE_END = re.compile(f"{_BLANKS}\\Z")
_LEADING_BLANKS = re.compile(_BLANKS)

# The line is reduced, and its skeleton built and reduced, a stretch of this
# many characters at a time.
_STRETCH = 1 << 16
# Where an outline or a skeleton may be cut into stretches: never before a
# closing bracket or a colon, so that a pair of brackets, and a key's colon
# with what stands before it, stay in one stretch.
_CUT = re.compile(rb"[^\]}:]")
# An escape: its backslash replaced, with what it escapes when that is a
# backslash or a quote, by characters no JSON holds outside a text, so that
# every quote left opens or closes a text, and every backslash left begins
# an escape that is neither.
_ESCAPED_BACKSLASH, _ESCAPED_QUOTE = ("\\\\", "xx"), ('\\"', "xx")
_BAD_ESCAPE = re.compile(r"\\(?![/bfnrt]|u[0-9a-fA-F]{4})")
# An escape that a stretch's end may have cut; it is read with the next.
_CUT_ESCAPE = re.compile(r"\\(?:u[0-9a-fA-F]{0,3})?\Z")
_LONGEST_ESCAPE = 6
_CONTROL = re.compile("[\x00-\x1f]")
# A run of blanks or digits outside the texts stands as its first two
# characters: a number's first two digits tell whether it has a leading
# zero, and a run of blanks is one blank to JSON.
_LONG_RUN = re.compile(r"([ \t\n\r]{2})[ \t\n\r]{62,}|([0-9]{2})[0-9]{62,}")
# Searched for only in a stretch that has one: each blank as a space and
# each digit as a 0, a long run is a run of one character, which str finds
# fast, where the pattern would try each digit of each number.
_RUN_CHARACTERS = str.maketrans(dict.fromkeys("\t\n\r", " ") | dict.fromkeys("123456789", "0"))
_LONG_RUNS = (" " * 64, "0" * 64)
_STRUCTURE = b"[]{},:"
_OUTLINE = bytes(byte if byte in _STRUCTURE else ord("0") for byte in range(256))
_BLANK_BYTES = b" \t\n\r"
_REPEATED_SEPARATORS = (re.compile(rb",,+"), re.compile(rb";;+"))
_INNERMOST = (b"[]", b"[,]", b"{}", b"{;}")
# A further pass is worth its cost while the last one took out at least one
# character in this many: past that, the matching of the brackets that
# remain takes fewer steps than a pass would.
_PASS_YIELD = 32
# In an array a `,` separates the members, in an object a `;`.
_MISPLACED_SEPARATOR = re.compile(rb"\[;|\{,|,;|;,")
# A run of open brackets (with the separators of those it opens), a run of
# closing brackets, or the separators that follow one.
_RUNS = re.compile(rb"[\[{][\[{,;]*|[\]}]+|,+|;+")
_SEPARATORS = b",;"
_OPENING_OF = bytes.maketrans(b"]}", b"[{")
_CONTAINER_OF = {ord(","): ord("["), ord(";"): ord("{")}


def is_json(line: str) -> bool:
    """Whether `line` is one JSON value, with white space around it or not."""
    return json_values(line) is not None


def json_values(line: str) -> int | None:
    """How many values `line` holds (each text, number, literal, array and
    object; an object's keys not counted) when it is one JSON value, else
    None."""
    reduced = _reduced(line)
    if reduced is None or not _well_formed(reduced):
        return None
    outline = _outline(reduced)
    if not _brackets_match(_skeleton(outline)):
        return None
    # Each comma follows a value, and so does the last value of an array or
    # object that is not empty; the whole is a value besides.
    values = 1
    for stretch in _stretches(outline):
        containers = stretch.count(b"[") + stretch.count(b"{")
        values += stretch.count(b",") + containers - stretch.count(b"[]") - stretch.count(b"{}")
    return values


def _well_formed(line: str) -> bool:
    """Whether every token of `line` is JSON's and follows one that JSON
    lets it follow wherever it stands."""
    position = _LEADING_BLANKS.match(line).end()
    expecting_value = True
    while True:
        if expecting_value:
            end = _ITEMS.match(line, position).end()
            if end == position:
                # The last item, or one with more brackets than a step takes.
                step = _OPENINGS.match(line, position)
                end = step.end()
                if end == position:
                    return False
                expecting_value = step.group("value") is None
        else:
            step = _CLOSINGS.match(line, position)
            end = step.end()
            if end == position:
                return _BLANKS_TO_THE_END.match(line, position) is not None
            expecting_value = step.group("separator") is not None
        position = end


def _reduced(line: str) -> str | None:
    """`line` with every text emptied and every long run of blanks or digits
    outside them cut short; None when a text holds what JSON forbids there.
    An escape outside a text leaves what no JSON holds."""
    stretches = []
    in_text = 0
    cut = ""
    for start in range(0, len(line), _STRETCH):
        stretch = cut + line[start : start + _STRETCH]
        plain = stretch.replace(*_ESCAPED_BACKSLASH).replace(*_ESCAPED_QUOTE)
        last = start + _STRETCH >= len(line)
        ending = None if last else _CUT_ESCAPE.search(plain, max(len(plain) - _LONGEST_ESCAPE, 0))
        cut = stretch[ending.start() :] if ending else ""
        if ending:
            plain = plain[: ending.start()]
        if _BAD_ESCAPE.search(plain):
            return None
        parts = plain.split('"')
        texts = parts[1 - in_text :: 2]
        if _CONTROL.search("".join(texts)):
            return None
        parts[1 - in_text :: 2] = [""] * len(texts)
        stretches.append(_without_long_runs('"'.join(parts)))
        in_text ^= (len(parts) - 1) % 2
    return "".join(stretches)


def _without_long_runs(stretch: str) -> str:
    runs = stretch.translate(_RUN_CHARACTERS)
    return _LONG_RUN.sub(r"\1\2", stretch) if any(run in runs for run in _LONG_RUNS) else stretch


def _outline(line: str) -> bytes:
    """Well-formed reduced `line` without its blanks: its brackets, commas
    and colons, and a `0` for each text and each character of a number or
    literal, so that an array or object with nothing in it shows as one with
    nothing between its brackets."""
    stretches = []
    in_text = 0
    for start in range(0, len(line), _STRETCH):
        parts = line[start : start + _STRETCH].split('"')
        outside = "0".join(parts[in_text::2])
        in_text ^= (len(parts) - 1) % 2
        # A text that goes on into the next stretch is marked here.
        if in_text:
            outside += "0"
        # Outside the texts there is only ASCII.
        stretches.append(outside.encode("ascii").translate(_OUTLINE, _BLANK_BYTES))
    return b"".join(stretches)


def _stretches(data: bytes) -> Iterator[bytes]:
    """An outline or a skeleton a stretch at a time, cut where `_CUT` lets."""
    start = 0
    while start < len(data):
        cut = _CUT.search(data, start + _STRETCH)
        end = cut.start() if cut else len(data)
        yield data[start:end]
        start = end


def _skeleton(outline: bytes) -> bytes:
    """The brackets and separators of an outline, a `,` between the elements
    of an array, a `;` between the members of an object."""
    brackets = b"".join([stretch.translate(None, b"0") for stretch in _stretches(outline)])
    # A key's colon follows the opening brace or the comma before it.
    return b"".join([stretch.replace(b",:", b";").replace(b"{:", b"{") for stretch in _stretches(brackets)])


def _brackets_match(skeleton: bytes) -> bool:
    """Whether every bracket of `skeleton` is closed by one of its kind, and
    every separator belongs to the kind of array or object it stands in."""
    while True:
        length = len(skeleton)
        skeleton = b"".join([_taken_in(stretch) for stretch in _stretches(skeleton)])
        if (length - len(skeleton)) * _PASS_YIELD <= length:
            break
    # Each search reaches one character into the next stretch.
    if any(
        _MISPLACED_SEPARATOR.search(skeleton, start, start + _STRETCH + 1)
        for start in range(0, len(skeleton), _STRETCH)
    ):
        return False
    # Runs of open brackets, outermost first, with how many of each run
    # are still open: a run that is partly closed is never copied.
    stack: list[list] = []
    for run in _RUNS.finditer(skeleton):
        token = run.group()
        if token[0] in b"[{":
            opened = token.translate(None, _SEPARATORS)
            stack.append([opened, len(opened)])
        elif token[0] in _SEPARATORS:
            if not stack or stack[-1][0][stack[-1][1] - 1] != _CONTAINER_OF[token[0]]:
                return False
        elif not _closed(stack, token):
            return False
    return not stack


def _taken_in(skeleton: bytes) -> bytes:
    """A pass over (a stretch of) a skeleton: its runs of separators made
    one, its innermost arrays and objects taken out."""
    for repeated, separator in zip(_REPEATED_SEPARATORS, _SEPARATORS):
        skeleton = repeated.sub(bytes([separator]), skeleton)
    for innermost in _INNERMOST:
        skeleton = skeleton.replace(innermost, b"")
    return skeleton


def _closed(stack: list[list], closing: bytes) -> bool:
    """Takes off `stack` the open brackets that `closing` closes; whether
    each is of the same kind."""
    # The open brackets they close, outermost first, as on the stack.
    needed = closing.translate(_OPENING_OF)[::-1]
    end = len(needed)
    while end:
        if not stack:
            return False
        opened, still_open = stack[-1]
        if still_open <= end:
            if not needed.endswith(opened[:still_open], 0, end):
                return False
            end -= still_open
            stack.pop()
        else:
            if not opened.endswith(needed[:end], 0, still_open):
                return False
            stack[-1][1] = still_open - end
            end = 0
    return True

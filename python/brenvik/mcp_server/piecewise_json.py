"""JSON decoded a window at a time, so that a worker thread decoding a line of
many megabytes never holds the interpreter for long.

Python's json decodes a value in one C call that holds the interpreter lock
throughout: for a line of many megabytes, a second or more in which the
event loop writes no answer and no signal handler runs. Here no C call
reads more than one window of the text, but for a single number, which is
decoded where it stands, over its own characters only. A value that ends
within a window is decoded whole; the elements of a larger array or object
are decoded from one copied window after another, as many as each window
holds whole, and an element larger than a window is taken apart in turn,
on a stack rather than by recursion, whatever its depth. A text (a value
or a key) is decoded a window of its characters at a time, and so are the
blanks between values skipped.

The value is the one the given decoder makes of the text, with its hooks
for numbers and constants, and an error is one it raises too: a ValueError
for a text that is no JSON, a RecursionError for one nested too deeply for
it to decode.
"""

from __future__ import annotations

import json
import json.scanner
import re
from collections.abc import Callable
from json.decoder import scanstring
from typing import Any

# Large enough that a line of ordinary values takes few windows, small
# enough that no call over one holds the interpreter for more than a few
# milliseconds.
WINDOW = 32 * 1024

_BLANKS = re.compile(r"[ \t\n\r]*+")
# What a text holds up to its closing quote, or to what JSON forbids in it.
_TEXT_PIECE = re.compile(r'(?:[^"\\\x00-\x1f]++|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*+')
# The longest escape, which a window must hold.
_LONGEST_ESCAPE = 6
_HIGH_SURROGATES = ("\ud800", "\udbff")
_LOW_SURROGATES = ("\udc00", "\udfff")


class _NotWhole(Exception):
    """An element that does not end, with what follows it, in its window."""


class _Open:
    """An array or object being filled, and the key its next value takes."""

    __slots__ = ("items", "opening", "closing", "key")

    def __init__(self, opening: str) -> None:
        self.items: dict[str, Any] | list[Any] = {} if opening == "{" else []
        self.opening = opening
        self.closing = "}" if opening == "{" else "]"
        self.key: str | None = None

    def add(self, key: str | None, value: Any) -> None:
        if isinstance(self.items, dict):
            self.items[key] = value
        else:
            self.items.append(value)


class PiecewiseDecoder:
    """Decodes as `decoder` does, a window of at most `window` characters
    per call; the decoder's object hooks, if any, are not applied."""

    def __init__(self, decoder: json.JSONDecoder, window: int = WINDOW) -> None:
        self._scan: Callable[[str, int], tuple[Any, int]] = json.scanner.make_scanner(decoder)
        self._window = window

    def decode(self, text: str) -> Any:
        value, end = self.raw_decode(text, _skip(text, 0))
        end = _skip(text, end)
        if end != len(text):
            raise json.JSONDecodeError("Extra data", text, end)
        return value

    def raw_decode(self, text: str, position: int) -> tuple[Any, int]:
        """The value that begins at `position`, and where it ends."""
        if not text.startswith(("[", "{"), position) or len(text) - position <= self._window:
            return self._where_it_stands(text, position)
        try:
            value, end = self._scan(text[position : position + self._window], 0)
        except (StopIteration, ValueError):
            return self._taken_apart(text, position)
        return value, position + end

    def _where_it_stands(self, text: str, position: int) -> tuple[Any, int]:
        if text.startswith('"', position):
            return self._text(text, position)
        try:
            return self._scan(text, position)
        except StopIteration:
            raise json.JSONDecodeError("Expecting value", text, position) from None

    def _text(self, text: str, position: int) -> tuple[str, int]:
        """The text whose opening quote stands at `position`, decoded a
        window at a time, and its end."""
        pieces: list[str] = []
        start = position + 1
        window = max(self._window, 2 * _LONGEST_ESCAPE)
        while True:
            bound = start + window
            end = _TEXT_PIECE.match(text, start, bound).end()
            closed = text.startswith('"', end)
            if not closed and (end + _LONGEST_ESCAPE <= bound or end >= len(text)):
                # What JSON forbids in a text, or its end: the decoder's own
                # error, which it meets within this window.
                scanstring(text, start)
                raise json.JSONDecodeError("Unterminated string", text, position)
            piece = scanstring(text[start:end] + '"', 0)[0]
            _join_surrogates(pieces, piece)
            if closed:
                return "".join(pieces), end + 1
            start = end

    def _taken_apart(self, text: str, start: int) -> tuple[Any, int]:
        """The array or object at `start`, larger than a window. Each turn
        either opens the array or object at `opening`, or places `value`,
        which ends at `position`, in the innermost open one, or goes on with
        that one's elements from `position`."""
        stack: list[_Open] = []
        opening: int | None = start
        placing = False
        value: Any = None
        position = start
        while True:
            if opening is not None:
                stack.append(_Open(text[opening]))
                position = _skip(text, opening + 1)
                opening = None
                if text.startswith(stack[-1].closing, position):
                    value, position, placing = stack.pop().items, position + 1, True
            elif placing:
                if not stack:
                    return value, position
                stack[-1].add(stack[-1].key, value)
                closed, position = self._after_element(text, position, stack[-1])
                if closed:
                    value = stack.pop().items
                else:
                    placing = False
            else:
                closed, position = self._from_windows(text, position, stack[-1])
                if closed:
                    value, placing = stack.pop().items, True
                    continue
                position = self._key(text, position, stack[-1])
                if text.startswith(("[", "{"), position):
                    opening = position
                else:
                    value, position = self._where_it_stands(text, position)
                    placing = True

    def _after_element(self, text: str, position: int, top: _Open) -> tuple[bool, int]:
        """Reads the separator after an element of `top` that ends at
        `position`: (True, the end of `top`) if it closes there, else
        (False, the start of its next element)."""
        position = _skip(text, position)
        if text.startswith(top.closing, position):
            return True, position + 1
        if text.startswith(",", position):
            return False, _skip(text, position + 1)
        raise json.JSONDecodeError("Expecting ',' delimiter", text, position)

    def _key(self, text: str, position: int, top: _Open) -> int:
        """Reads the key and colon of an object's member at `position` into
        `top`; the start of its value (for an array, `position` itself)."""
        if isinstance(top.items, list):
            return position
        if not text.startswith('"', position):
            raise json.JSONDecodeError("Expecting property name enclosed in double quotes", text, position)
        top.key, position = self._text(text, position)
        position = _skip(text, position)
        if not text.startswith(":", position):
            raise json.JSONDecodeError("Expecting ':' delimiter", text, position)
        return _skip(text, position + 1)

    def _from_windows(self, text: str, position: int, top: _Open) -> tuple[bool, int]:
        """Decodes the elements of `top` from `position` on, as long as each
        ends, with the separator after it, within a window: (True, the end
        of `top`) once it closes, else (False, the start of the element that
        does not fit in a window of its own, or is no JSON)."""
        while True:
            # A window may end within the blanks before an element.
            position = _skip(text, position)
            window = text[position : position + self._window]
            offset = self._batch(window, top)
            try:
                while True:
                    key, value, end = self._element(window, offset, top)
                    after = _skip(window, end)
                    if not window.startswith((",", top.closing), after):
                        raise _NotWhole
                    top.add(key, value)
                    if window.startswith(top.closing, after):
                        return True, position + after + 1
                    offset = _skip(window, after + 1)
            except (_NotWhole, StopIteration, ValueError, IndexError):
                pass
            if offset == 0 or len(window) < self._window:
                return False, position + offset
            position += offset

    def _batch(self, window: str, top: _Open) -> int:
        """Decodes, in one call, the elements of `top` that `window` holds
        before its last comma, when that comma separates two of them: the
        offset of the element after it, else 0. Small elements are many,
        and one call each would cost more than decoding them. A comma
        within a text or within an element leaves that text or element
        unclosed, so the window up to it, as an array or object of its own,
        is no JSON then."""
        cut = window.rfind(",")
        if cut <= 0:
            return 0
        batch = top.opening + window[:cut] + top.closing
        try:
            items, end = self._scan(batch, 0)
        except (StopIteration, ValueError):
            return 0
        if end != len(batch):
            return 0
        if isinstance(top.items, dict):
            top.items.update(items)
        else:
            top.items.extend(items)
        return _skip(window, cut + 1)

    def _element(self, window: str, offset: int, top: _Open) -> tuple[str | None, Any, int]:
        """The key (None in an array) and value of the element at `offset`,
        and the end of the value."""
        key = None
        if isinstance(top.items, dict):
            if not window.startswith('"', offset):
                raise _NotWhole
            key, offset = scanstring(window, offset + 1)
            offset = _skip(window, offset)
            if not window.startswith(":", offset):
                raise _NotWhole
            offset = _skip(window, offset + 1)
        value, end = self._scan(window, offset)
        return key, value, end


def _join_surrogates(pieces: list[str], piece: str) -> None:
    """Appends `piece` to the pieces of a text, joining the two halves of a
    surrogate pair cut apart between them, as the decoder joins the escapes
    of one (no other surrogate reaches a text: the wire is UTF-8)."""
    if (
        pieces
        and piece
        and _HIGH_SURROGATES[0] <= pieces[-1][-1:] <= _HIGH_SURROGATES[1]
        and _LOW_SURROGATES[0] <= piece[0] <= _LOW_SURROGATES[1]
    ):
        high, low = ord(pieces[-1][-1]), ord(piece[0])
        pieces[-1] = pieces[-1][:-1] + chr(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00))
        piece = piece[1:]
    pieces.append(piece)


def _skip(text: str, position: int) -> int:
    # A window of blanks at a time.
    while True:
        end = _BLANKS.match(text, position, position + WINDOW).end()
        if end < position + WINDOW:
            return end
        position = end

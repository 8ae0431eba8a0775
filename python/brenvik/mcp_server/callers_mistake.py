"""An operation's error that is the caller's mistake, not the server's.

A handler raises `CallersMistake` in place of such an error, with the
error result the caller gets; the server answers it and logs nothing, as it
logs none of the calls it refuses: its log is for what it failed at.
"""

from __future__ import annotations

import mcp_types as types


class CallersMistake(Exception):
    def __init__(self, result: types.CallToolResult) -> None:
        super().__init__(result.content[0].text if result.content else "")
        self.result = result

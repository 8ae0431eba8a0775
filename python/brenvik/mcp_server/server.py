"""The MCP server: serves the tools over one Backend.

Built on the SDK's low-level `Server`: its handlers receive a call's
arguments exactly as the client sent them, which the step gate compares with
the stored call (a top-level null equals an omitted argument, but `1` is not
`true` and an extra argument is not dropped), and they answer with results
built here (`replies`). The high-level `MCPServer` would coerce and filter
the arguments through its signature models first.
"""

from __future__ import annotations

import logging
import traceback
from functools import partial
from importlib.metadata import version
from typing import Any

import mcp_types as types
from mcp.server.context import CallNext, HandlerResult, ServerRequestContext
from mcp.server.lowlevel import Server

from brenvik.mcp_server.backend import Backend
from brenvik.mcp_server.callers_mistake import CallersMistake
from brenvik.mcp_server.catalogue_tools import CATALOGUE_TOOLS
from brenvik.mcp_server.lifecycle_tools import LIFECYCLE_TOOLS
from brenvik.mcp_server.replies import exception_failure, reply, shortened_message
from brenvik.mcp_server.scenario_tools import SCENARIO_TOOLS
from brenvik.mcp_server.served_tool import ServedTool, input_error
from brenvik.mcp_server.utility_tools import UTILITY_TOOLS
from brenvik.orvane import shortened_text

logger = logging.getLogger(__name__)

# In the order the agent meets them: the scenario road first, then the steps
# a workflow may name, then the reads and utilities that tool calls name.
TOOLS: tuple[ServedTool, ...] = SCENARIO_TOOLS + LIFECYCLE_TOOLS + CATALOGUE_TOOLS + UTILITY_TOOLS

INSTRUCTIONS = (
    "Engineering analyses for aircraft design (meshes, CFD and similar runs). Call `must_call_first` at the "
    "start of every user request and follow its rules."
)


def create_server(backend: Backend) -> Server:
    tools = {served.name: served for served in TOOLS}
    listed = types.ListToolsResult(tools=[served.tool() for served in TOOLS])

    async def list_tools(ctx: Any, params: types.PaginatedRequestParams | None) -> types.ListToolsResult:
        return listed

    async def call_tool(ctx: Any, params: types.CallToolRequestParams) -> types.CallToolResult:
        served = tools.get(params.name)
        if served is None:
            backend.pass_turn()
            return reply(unknown_tool_refusal(params.name))
        arguments = dict(params.arguments or {})
        refusal = served.argument_refusal(arguments) or served.type_refusal(arguments)
        if refusal is not None:
            # The caller's mistake, answered as a refusal; nothing is logged.
            backend.pass_turn()
            return reply(refusal)
        try:
            return reply(await backend.serve(served.handler, arguments))
        except CallersMistake as mistake:
            # Not the server's error (a pair that is not registered, a
            # request the model cannot serve), so nothing is logged.
            return mistake.result
        except Exception as error:
            # The operations leave their files consistent when they raise; the
            # agent reads the message, the operator the traceback.
            logger.error("Tool %s failed\n%s", served.name, logged_traceback(error))
            return exception_failure(error)

    server = Server(
        "brenvik",
        version=version("brenvik"),
        instructions=INSTRUCTIONS,
        on_list_tools=list_tools,
        on_call_tool=call_tool,
    )
    server.middleware.append(partial(requests_between, backend))
    return server


def unknown_tool_refusal(name: str) -> dict[str, Any]:
    """A call of a tool the server does not have (an agent that invents a
    name): refused as every call is, saying where the tools are named."""
    return input_error(
        "tool",
        f"Unknown tool `{shortened_text(name)}`.",
        "Call `must_call_first` for the rules and the tools to use, then call one of the tools the server lists "
        "(`tools/list`).",
    )


async def requests_between(backend: Backend, ctx: ServerRequestContext, call_next: CallNext) -> HandlerResult:
    """Every request the SDK receives, answered by the SDK or here, is one
    between the last answer and the call it named; a served tool call takes
    its turn in `Backend.serve`, and call_tool passes it for the calls it
    refuses itself."""
    if ctx.request_id is None:
        # A notification is answered by nothing and asks for nothing.
        return await call_next(ctx)
    if ctx.method != "tools/call":
        backend.pass_turn()
        return await call_next(ctx)
    try:
        return await call_next(ctx)
    except BaseException:
        # Refused by the SDK before call_tool (its params), or never answered.
        backend.pass_turn()
        raise


def logged_traceback(error: BaseException) -> str:
    """The traceback as the log shows it, every line shortened: a message
    that quotes a huge caller value must not become a huge log line."""
    chunks = traceback.TracebackException.from_exception(error).format()
    lines = "".join(chunks).rstrip("\n").split("\n")
    return "\n".join(shortened_message(line) for line in lines)

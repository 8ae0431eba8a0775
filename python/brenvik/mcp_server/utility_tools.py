"""The design-space utilities: LHS sample sets and the OpenVSP
design-variable file."""

from __future__ import annotations

import os
from typing import Any

from brenvik.mcp_server.backend import Backend
from brenvik.mcp_server.callers_mistake import CallersMistake
from brenvik.mcp_server.replies import exception_failure
from brenvik.mcp_server.served_tool import ServedTool, input_error


def generate_lhs_samples(backend: Backend, arguments: dict[str, Any]) -> Any:
    bounds, count = arguments["parameter_bounds"], arguments["n_samples"]
    refusal = backend.orvane.validate_inputs("generate_lhs_samples", parameter_bounds=bounds, n_samples=count)
    if refusal is not None:
        return refusal
    return backend.orvane.generate_lhs_samples(bounds, count)


# The user's model, which the operation reads from the working directory.
VSP_MODEL = "aircraft.vsp3"


def set_custom_vsp_design_vars(backend: Backend, arguments: dict[str, Any]) -> Any:
    try:
        return backend.orvane.set_custom_vsp_design_vars(arguments["design_var_info"])
    except (OSError, ValueError, RuntimeError) as error:
        if isinstance(error, FileNotFoundError) and not has_model(backend):
            return no_model_refusal()
        if not is_request_or_model_fault(error):
            raise
        raise CallersMistake(exception_failure(error)) from error


def has_model(backend: Backend) -> bool:
    # As the operation looks for it: a regular file, or a link to one.
    return os.path.isfile(os.path.join(backend.orvane.work_dir, VSP_MODEL))


def no_model_refusal() -> dict[str, Any]:
    """No model to read: a refusal like every other, naming the file as the
    user knows it, within the working directory (the operation's own error
    names its absolute path)."""
    return input_error(
        VSP_MODEL,
        f"Custom OpenVSP geometry was not found: `{VSP_MODEL}` in the working directory.",
        f"Ask the user to provide `{VSP_MODEL}` in the working directory, then call `set_custom_vsp_design_vars` "
        "again.",
    )


def is_request_or_model_fault(error: Exception) -> bool:
    """Whether the operation refused the request or the user's model: a
    file it did not find (FileNotFoundError), a component name or aspect it
    does not take (ValueError), or a component the model does not hold as asked
    (RuntimeError), OpenVSP's own refusal of the model included. OpenVSP
    missing from the server (a RuntimeError caused by the failed import) and
    a file that cannot be written are the server's."""
    if isinstance(error, OSError):
        return isinstance(error, FileNotFoundError)
    return not isinstance(error.__cause__, ImportError)


UTILITY_TOOLS = (
    ServedTool(
        "generate_lhs_samples",
        "Draws a Latin hypercube sample set, saves it in the working directory and returns its rows; each row "
        "becomes one case of a DOE or sweep payload.",
        {
            "parameter_bounds": {
                "type": "object",
                "description": "Input name to its range [lower, upper].",
                "additionalProperties": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2},
            },
            "n_samples": {"type": "integer", "minimum": 1, "description": "Number of sample rows."},
        },
        ("parameter_bounds", "n_samples"),
        generate_lhs_samples,
    ),
    ServedTool(
        "set_custom_vsp_design_vars",
        "Writes the design-variable file `vsp_design_vars.json` from the user's OpenVSP model `aircraft.vsp3` "
        "in the working directory.",
        {
            "design_var_info": {
                "type": "object",
                "description": 'Exact component names of the model to lists of design aspects (e.g. "chord").',
                "additionalProperties": {"type": "array", "items": {"type": "string"}},
            }
        },
        ("design_var_info",),
        set_custom_vsp_design_vars,
    ),
)

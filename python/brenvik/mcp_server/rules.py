"""The general workflow rules that `must_call_first` hands the calling agent.
The engine's own texts send the agent back to "step 1 in `must_call_first`"."""

RULES = (
    "1. Call `must_call_first` at the start of EVERY new user request. Select the ONE scenario in `scenarios` "
    "whose `when_to_use` matches the request, and the agent and skill in `skills` that serve it. If no scenario "
    "matches, STOP and tell the user this request is not supported yet.",
    "2. Call `get_scenario_payload_info` with that exact scenario name. Build the payload EXACTLY as its "
    "`payload_format` shows and follow every one of its `payload_notes`.",
    "3. Read the metadata the payload is built from: call `get_skill_input_info` for the selected skill (for a "
    "skill whose `prereq_skill` is not null, its answer also carries the prerequisite skill's inputs as "
    "`prereq_input_info`). Call `get_pre_context` for the selected skill and for its prerequisite skill wherever "
    "`has_pre_context` is true in `skills`, and follow every step it returns. Call "
    "`get_skill_advanced_parameters` before you set any advanced parameter. Use ONLY names and values these "
    "answers and the user give you.",
    "4. Call `verify_workflow` with the scenario, the agent, the skill and the payload. When it answers with an "
    "error, make EXACTLY the call in its `next_tool_call` where it has one, otherwise do what its "
    "`required_action` says, then call `verify_workflow` again.",
    "5. Show the user the returned `plan`, then call `run_workflow` with EXACTLY the returned `run_arguments`.",
    "6. Do what the returned `instruction` says. When the answer carries a `resume_tool_call`, STOP and ask the "
    "user to check the status later; ONLY WHEN the user asks, call `resume_workflow`.",
    "7. NEVER sequence `set_skill_inputs`, `set_skill_advanced_parameters`, `run`, `monitor_run` or `analyze` "
    "yourself: they are accepted ONLY as the exact `expected_tool_call` or `next_tool_call` of the active "
    "workflow, or as the exact call that the previous answer names (`next_tool_call`, `expected_tool_call` or "
    "`resume_tool_call`), made as your very next call.",
)

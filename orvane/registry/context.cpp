// Packaged pre- and post-context: precontext/<skill>.md and
// postcontext/<skill>.md in the skill's asset package, returned whole.
#include "common/cleanup.h"
#include "common/resources.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {
namespace {

// kNoContext is used when the skill has no asset package or the .md file is absent; kEmptyContext
// is used when the file exists but holds only whitespace.
const char* kNoContext = "No extra context is required for this skill.";
const char* kEmptyContext = "No extra context instructions were found.";

// This is the result shape for both pre- and post-context; get_post_context copies it and renames
// "instructions" to "postcontext".
py::dict context_result(py::handle agent, py::handle skill, const char* status, py::handle instructions) {
    py::dict result;
    result["agent"] = agent;
    result["skill"] = skill;
    result["status"] = status;
    result["instructions"] = instructions;
    return result;
}

// Reads a resource as UTF-8 text with undecodable bytes dropped and line
// ends made LF, closing it also when reading fails.
py::str read_resource_text(py::handle entry) {
    py::object stream = entry.attr("open")("r", py::arg("encoding") = "utf-8", py::arg("errors") = "ignore");
    return run_then_cleanup([&] { return stream.attr("read")(); }, [&] { stream.attr("close")(); });
}

}  // namespace

// Returns the resource entry for <context_dir>/<skill name>.md, or None. An unknown agent raises
// ValueError through _get_agent_skill_objs before any lookup.
py::object _skill_context_file(Orvane& self, const py::str& agent, const py::str& skill, const py::str& context_dir) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    py::object package = skill_obj.attr("get_asset_package")();
    // A falsy package, such as None, means the skill ships no context at all.
    if (!py::bool_(package)) return py::none();
    // The file name comes from the skill object's own name attribute, not from the skill argument.
    py::str file_name = py::str(skill_obj.attr("name")) + py::str(".md");
    py::object entry = package_resource(package, context_dir, file_name);
    // An entry that is not a regular file, such as a missing one, counts as no context.
    if (!py::bool_(entry.attr("is_file")())) return py::none();
    return entry;
}

// get_skills calls this for each skill to fill has_pre_context, so any error raised in the lookup
// surfaces there too.
bool has_skill_context(Orvane& self, const py::str& agent, const py::str& skill, const py::str& context_dir) {
    return !_skill_context_file(self, agent, skill, context_dir).is_none();
}

py::dict _load_skill_context(Orvane& self, const py::str& agent, const py::str& skill, const py::str& context_dir) {
    py::object entry = _skill_context_file(self, agent, skill, context_dir);
    if (entry.is_none()) return context_result(agent, skill, "skipped", py::str(kNoContext));
    // Stripping makes whitespace-only files count as empty: for example, "  \n" becomes "" and the
    // result is "skipped".
    py::object text = read_resource_text(entry).attr("strip")();
    if (py::len(text) == 0) return context_result(agent, skill, "skipped", py::str(kEmptyContext));
    return context_result(agent, skill, "instructions", text);
}

py::dict get_pre_context(Orvane& self, const py::str& agent, const py::str& skill) {
    py::dict result = _load_skill_context(self, agent, skill, py::str("precontext"));
    // The read is recorded only after loading succeeds, so a load that raises leaves
    // pre_context_reads unchanged.
    self.pre_context_reads.add(py::make_tuple(agent, skill));
    return result;
}

// Post-context reads are not recorded in any set.
py::dict get_post_context(Orvane& self, const py::str& agent, const py::str& skill) {
    py::dict loaded = _load_skill_context(self, agent, skill, py::str("postcontext"));
    py::dict result;
    result["agent"] = loaded["agent"];
    result["skill"] = loaded["skill"];
    result["status"] = loaded["status"];
    result["postcontext"] = loaded["instructions"];
    return result;
}

}  // namespace brenvik::orvane

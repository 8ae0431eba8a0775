// Pair lookup, the skill list and a skill's input information.
#include "common/args.h"
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {

py::tuple _get_agent_skill_objs(Orvane& self, const py::str& agent, const py::str& skill) {
    if (!self.agents.contains(agent)) raise(PyExc_ValueError, cat("Unknown agent: ", shown_text(agent)));
    py::object agent_obj = self.agents[agent];
    py::object skill_obj = agent_obj.attr("get_skill")(skill);
    return py::make_tuple(agent_obj, skill_obj);
}

py::list get_skills(Orvane& self) {
    py::list rows;
    // The skills' code runs in the loop: it walks the agents as they were.
    for (const auto& [agent_name, agent_obj] : dict_entries(self.agents)) {
        for (auto skill_obj : agent_obj.attr("skills")) {
            py::dict row;
            row["agent"] = agent_name;
            row["skill"] = skill_obj.attr("name");
            row["description"] = skill_obj.attr("description");
            row["prereq_skill"] = skill_obj.attr("get_prereq_skill")();
            // Agent and skill names are the plug-ins' own values.
            py::str agent_text = typed_arg<py::str>(agent_name, "agent");
            py::str skill_text = typed_arg<py::str>(skill_obj.attr("name"), "skill");
            row["has_pre_context"] = has_skill_context(self, agent_text, skill_text, py::str("precontext"));
            rows.append(row);
        }
    }
    return rows;
}

py::dict get_skill_input_info(Orvane& self, const py::str& agent, const py::str& skill) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    // Recorded before the skill answers: a failing answer still counts as read.
    self.skill_input_info_reads.add(py::make_tuple(agent, skill));
    py::dict answer;
    answer["agent"] = agent;
    answer["skill"] = skill;
    answer["prereq_skill"] = skill_obj.attr("get_prereq_skill")();
    answer["input_info"] = skill_obj.attr("get_input_info")();
    return answer;
}

}  // namespace brenvik::orvane

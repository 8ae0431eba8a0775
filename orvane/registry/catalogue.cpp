// Pair lookup, the skill list and a skill's input information.
#include "common/args.h"
#include "common/errors.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

py::tuple Orvane::_get_agent_skill_objs(py::object agent, py::object skill) {
    require_str(agent, "agent");
    require_str(skill, "skill");
    if (!agents.contains(agent)) raise(PyExc_ValueError, cat("Unknown agent: ", agent));
    py::object agent_obj = agents[agent];
    py::object skill_obj = agent_obj.attr("get_skill")(skill);
    return py::make_tuple(agent_obj, skill_obj);
}

py::list Orvane::get_skills() {
    py::list rows;
    for (auto [agent_name, agent_obj] : agents) {
        for (auto skill_obj : agent_obj.attr("skills")) {
            py::dict row;
            row["agent"] = agent_name;
            row["skill"] = skill_obj.attr("name");
            row["description"] = skill_obj.attr("description");
            row["prereq_skill"] = skill_obj.attr("get_prereq_skill")();
            row["has_pre_context"] = has_skill_context(py::reinterpret_borrow<py::object>(agent_name),
                                                       skill_obj.attr("name"), py::str("precontext"));
            rows.append(row);
        }
    }
    return rows;
}

py::dict Orvane::get_skill_input_info(py::object agent, py::object skill) {
    require_str(agent, "agent");
    require_str(skill, "skill");
    py::object skill_obj = _get_agent_skill_objs(agent, skill)[1];
    // Recorded before the skill answers: a failing answer still counts as read.
    skill_input_info_reads.add(py::make_tuple(agent, skill));
    py::dict answer;
    answer["agent"] = agent;
    answer["skill"] = skill;
    answer["prereq_skill"] = skill_obj.attr("get_prereq_skill")();
    answer["input_info"] = skill_obj.attr("get_input_info")();
    return answer;
}

void register_catalogue(OrvaneClass& cls) {
    cls.def("_get_agent_skill_objs", &Orvane::_get_agent_skill_objs, py::arg("agent"), py::arg("skill"));
    cls.def("get_skills", &Orvane::get_skills);
    cls.def("get_skill_input_info", &Orvane::get_skill_input_info, py::arg("agent"), py::arg("skill"));
}

}  // namespace brenvik::orvane

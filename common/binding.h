// Binding typed operations. A subsystem's registration file binds each
// operation with its Python name and keyword names:
//
//     def_checked(cls, "get_skill_input_info", &get_skill_input_info, py::arg("agent"), py::arg("skill"),
//                 py::doc("The skill's input information and prerequisite skill; ..."));
//
// The py::doc, last among the extras, is the one-line docstring that help()
// shows under the signature pybind11 writes.
//
// The bound function takes the state first (for methods) and then typed
// parameters, each of a kind that typed_arg knows (common/args.h). Each is
// tested left to right, before the function runs, with the exact error
// naming the py::arg: py::str, py::dict and py::list for that exact host
// type; py::int_ for an int that is no bool; Nullable<py::str> (and dict,
// list) for None or that type; long long for an int that is no bool
// (OverflowError beyond its range), and std::optional<long long> for None
// or such an int; double and bool as pybind11 converts them; Truth for any
// value, by its truth; py::object and py::handle take any value. pybind11
// itself receives every argument as a plain object, so it never refuses one
// with an error of its own, and runs no host code before the call starts (a
// conversion may run a __float__ or a __bool__); the signature help() shows
// names each parameter by the type its test asks for ("str", "dict | None"). A method of a state that
// has a `call_lock` (common/call_lock.h) runs holding it, once its arguments
// have passed their checks; the lock's refusals name it "<class>.<method>".
//
// Every bound operation runs under ParkOnThreadExit (common/gil.h), its
// argument tests included, and so do the replacement of a read-write
// attribute's value and the destruction of an instance of a bound class:
// a thread the host's exit ends inside one is parked, not unwound.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/args.h"
#include "common/call_lock.h"
#include "common/gil.h"
#include "common/py.h"

namespace brenvik {
namespace binding_detail {

// What help() names a parameter of kind P: the type its test asks for.
// pybind11 writes it into the signature; it decides nothing.
template <typename P>
constexpr auto hint() {
    using py::detail::const_name;
    if constexpr (std::is_same_v<P, py::str>) {
        return const_name("str");
    } else if constexpr (std::is_same_v<P, py::dict>) {
        return const_name("dict");
    } else if constexpr (std::is_same_v<P, py::list>) {
        return const_name("list");
    } else if constexpr (std::is_same_v<P, py::int_> || std::is_same_v<P, long long>) {
        return const_name("int");
    } else if constexpr (std::is_same_v<P, std::optional<long long>>) {
        return const_name("int | None");
    } else if constexpr (std::is_same_v<P, double>) {
        return const_name("float");
    } else if constexpr (std::is_same_v<P, bool>) {
        return const_name("bool");
    } else if constexpr (is_nullable_kind<P>) {
        return hint<typename P::value_type>() + const_name(" | None");
    } else {
        return const_name("object");
    }
}

// Every argument reaches the bound function as a plain object: pybind11
// takes any value, None included, and only names it by its hint.
template <typename P>
struct Boundary {
    py::object value;
};
template <typename P>
using boundary_t = Boundary<std::decay_t<P>>;

// py::arg_v (a py::arg with its default) is a py::arg too.
template <typename Extra>
inline constexpr bool is_arg = std::is_base_of_v<py::arg, Extra>;

// The names of the py::args among the extras, in order; the one other extra
// allowed is the operation's py::doc, which pybind11 takes as it is.
template <std::size_t N, typename... Args>
std::array<const char*, N> names_of(const Args&... args) {
    static_assert(((is_arg<Args> || std::is_same_v<Args, py::doc>) && ...), "extras are py::arg and py::doc only");
    static_assert((std::size_t{0} + ... + (is_arg<Args> ? 1 : 0)) == N,
                  "one py::arg for every parameter after the state");
    std::array<const char*, N> names{};
    [[maybe_unused]] std::size_t next = 0;
    (
        [&] {
            if constexpr (is_arg<Args>) names[next++] = args.name;
        }(),
        ...);
    return names;
}

// The typed values, tested left to right: a braced list is evaluated in order.
template <typename... Params, std::size_t... I>
std::tuple<std::decay_t<Params>...> typed_values(const std::array<const char*, sizeof...(Params)>& names,
                                                 std::index_sequence<I...>, boundary_t<Params>&... values) {
    return std::tuple<std::decay_t<Params>...>{typed_arg<std::decay_t<Params>>(values.value, names[I])...};
}

// The state's call lock, held for the call, where the state has one.
template <typename State>
auto hold_call(State& self, [[maybe_unused]] const std::string& call) {
    if constexpr (requires { self.call_lock; }) {
        return CallLock::Hold(self.call_lock, call);
    } else {
        return 0;
    }
}

// pybind11's deallocation of the instances of State's class, which runs
// State's destructor: that drops the host values the instance holds (skill
// objects, agents, records), whose finalizers are host code.
template <typename State>
inline destructor pybind11_dealloc = nullptr;

template <typename State>
void parked_dealloc(PyObject* instance) {
    ParkOnThreadExit parking;
    pybind11_dealloc<State>(instance);
}

// A host subclass's deallocation ends in its nearest native base's, this one.
template <typename State>
void park_destruction(py::class_<State>& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_dealloc == &parked_dealloc<State>) return;
    pybind11_dealloc<State> = type->tp_dealloc;
    type->tp_dealloc = &parked_dealloc<State>;
}

template <typename State, typename Result, typename... Params, typename... Args>
void def_method(py::class_<State>& cls, const char* name, Result (*fn)(State&, Params...), const Args&... args) {
    auto names = names_of<sizeof...(Params)>(args...);
    std::string call = py::str(cls.attr("__name__")).cast<std::string>() + "." + name;
    cls.def(
        name,
        [fn, names, call](State& self, boundary_t<Params>... values) -> Result {
            ParkOnThreadExit parking;
            auto typed = typed_values<Params...>(names, std::index_sequence_for<Params...>{}, values...);
            [[maybe_unused]] auto hold = hold_call(self, call);
            return std::apply([&](auto&... arguments) -> Result { return fn(self, arguments...); }, typed);
        },
        args...);
}

}  // namespace binding_detail
}  // namespace brenvik

namespace pybind11::detail {

template <typename P>
struct type_caster<brenvik::binding_detail::Boundary<P>> {
    PYBIND11_TYPE_CASTER(brenvik::binding_detail::Boundary<P>, brenvik::binding_detail::hint<P>());

    bool load(handle source, bool) {
        value.value = reinterpret_borrow<object>(source);
        return true;
    }

    static handle cast(const brenvik::binding_detail::Boundary<P>& source, return_value_policy, handle) {
        return source.value.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace brenvik {

// A method: `fn` takes the state, then one parameter per py::arg.
template <typename State, typename Result, typename... Params, typename... Args>
void def_checked(py::class_<State>& cls, const char* name, Result (*fn)(State&, Params...), const Args&... args) {
    binding_detail::def_method(cls, name, fn, args...);
}

// A module-level operation.
template <typename Result, typename... Params, typename... Args>
void def_checked(py::module_& module, const char* name, Result (*fn)(Params...), const Args&... args) {
    auto names = binding_detail::names_of<sizeof...(Params)>(args...);
    module.def(
        name,
        [fn, names](binding_detail::boundary_t<Params>... values) -> Result {
            ParkOnThreadExit parking;
            auto typed =
                binding_detail::typed_values<Params...>(names, std::index_sequence_for<Params...>{}, values...);
            return std::apply([&](auto&... arguments) -> Result { return fn(arguments...); }, typed);
        },
        args...);
}

// The constructor: `factory` builds the state from typed parameters. An
// instance's destruction runs under ParkOnThreadExit as well.
template <typename State, typename... Params, typename... Args>
void def_checked_init(py::class_<State>& cls, State (*factory)(Params...), const Args&... args) {
    auto names = binding_detail::names_of<sizeof...(Params)>(args...);
    cls.def(py::init([factory, names](binding_detail::boundary_t<Params>... values) {
                ParkOnThreadExit parking;
                auto typed =
                    binding_detail::typed_values<Params...>(names, std::index_sequence_for<Params...>{}, values...);
                return std::apply([&](auto&... arguments) { return factory(arguments...); }, typed);
            }),
            args...);
    binding_detail::park_destruction(cls);
}

// A read-write attribute of a host value held by the state. Replacing the
// value drops the one before, whose finalizers are host code: the setter
// runs under ParkOnThreadExit. pybind11 tests the new value's type, which
// runs no host code for a host value's type.
template <typename State, typename Value>
void def_attribute(py::class_<State>& cls, const char* name, Value State::* member, const py::doc& doc) {
    static_assert(std::is_base_of_v<py::object, Value>, "an attribute holds a host value");
    cls.def_property(
        name, [member](const State& self) -> Value { return self.*member; },
        [member](State& self, const Value& value) {
            ParkOnThreadExit parking;
            self.*member = value;
        },
        doc);
}

}  // namespace brenvik

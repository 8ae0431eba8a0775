"""The type stubs the package ships with the two modules: the package says
it is typed (py.typed); every operation, attribute and constant each module binds
has a stub, whose parameters are the binding's by name, order and default;
a constant's stub type holds its value; and help() names each argument by
the type its check demands, the one the stub gives it."""

from __future__ import annotations

import ast
import importlib.resources
import re
import types
import typing

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module

MODULES = [orvane_module, travenor_module]
# What pybind11 adds to every class it binds, no operation of ours.
BINDING_INTERNALS = {"_pybind11_conduit_v1_"}
SIGNATURE = re.compile(r"^(?P<name>\w+)\((?P<parameters>.*)\) -> (?P<result>.+)$")
# The kinds an argument's check demands exactly; help() names them.
CHECKED_KINDS = {"str", "list", "dict"}


def package_file(name: str):
    """A file of the package brenvik, found as its resources are: beside the
    modules in an install, in the checkout's package in an editable one."""
    return importlib.resources.files("brenvik") / name


def stub_of(module) -> ast.Module:
    """The stub the package ships for the module."""
    path = package_file(f"{module.__name__.rpartition('.')[2]}.pyi")
    return ast.parse(path.read_text(encoding="utf-8"), filename=str(path))


def aliases(stub: ast.Module) -> dict[str, ast.expr]:
    """The stub's own type aliases (`Record: TypeAlias = ...`), which name no
    binding."""
    return {
        node.target.id: node.value
        for node in stub.body
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias"
    }


def stub_members(body: list[ast.stmt], skip: set[str]) -> dict[str, ast.stmt]:
    """The names a stub body declares: functions (properties among them),
    annotated names and classes."""
    found: dict[str, ast.stmt] = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            found[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            found[node.target.id] = node
    return {name: node for name, node in found.items() if name not in skip}


def bound_members(namespace) -> dict[str, object]:
    members = {
        name: value
        for name, value in vars(namespace).items()
        if not name.startswith("__") and name not in BINDING_INTERNALS
    }
    if isinstance(namespace, type):
        members["__init__"] = namespace.__init__
    return members


def bound_parameters(function) -> list[tuple[str, str, str | None]]:
    """(name, type named in help(), default) of each parameter pybind11's
    signature line gives, `self` left out."""
    match = SIGNATURE.match(function.__doc__.splitlines()[0])
    assert match, function.__doc__
    parameters = []
    for part in filter(None, (text.strip() for text in match["parameters"].split(", "))):
        name, _, rest = part.partition(": ")
        hint, _, default = rest.partition(" = ")
        if name != "self":
            parameters.append((name, hint, default or None))
    return parameters


def stub_parameters(node: ast.FunctionDef) -> list[tuple[str, ast.expr | None, ast.expr | None]]:
    """(name, annotation, default) of each stub parameter, `self` left out."""
    arguments = node.args
    assert not (arguments.vararg or arguments.kwarg or arguments.kwonlyargs or arguments.posonlyargs), node.name
    defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + list(arguments.defaults)
    return [
        (argument.arg, argument.annotation, default)
        for argument, default in zip(arguments.args, defaults)
        if argument.arg != "self"
    ]


def base_type(annotation: ast.expr, known: dict[str, ast.expr]) -> str:
    """The annotation as help() would name it: aliases resolved, the
    parameters of a generic type dropped ("list[str] | None" -> "list | None")."""
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return f"{base_type(annotation.left, known)} | {base_type(annotation.right, known)}"
    if isinstance(annotation, ast.Subscript):
        return base_type(annotation.value, known)
    if isinstance(annotation, ast.Name) and annotation.id in known:
        return base_type(known[annotation.id], known)
    return ast.unparse(annotation)


def declared_operations() -> list[tuple[object, str, object, ast.FunctionDef, dict[str, ast.expr]]]:
    """Every bound operation with its stub: (namespace, name, function, stub, aliases)."""
    found = []
    for module in MODULES:
        stub = stub_of(module)
        known = aliases(stub)
        namespaces = [(module, stub_members(stub.body, set(known)))]
        namespaces += [
            (value, stub_members(namespaces[0][1][name].body, set()))
            for name, value in vars(module).items()
            if isinstance(value, type)
        ]
        for namespace, declared in namespaces:
            for name, value in bound_members(namespace).items():
                # A name without a stub fails the test of every bound name's stub.
                if callable(value) and not isinstance(value, type) and name in declared:
                    found.append((namespace, name, value, declared[name], known))
    return found


OPERATIONS = declared_operations()


def operation_id(row) -> str:
    namespace, name = row[0], row[1]
    return f"{namespace.__name__}.{name}"


@pytest.mark.parametrize("module", MODULES, ids=lambda module: module.__name__)
def test_the_package_says_it_is_typed_and_every_bound_name_has_a_stub(module):
    assert package_file("py.typed").is_file()
    stub = stub_of(module)
    declared = stub_members(stub.body, set(aliases(stub)))
    assert set(declared) == set(bound_members(module))
    for cls in (value for value in vars(module).values() if isinstance(value, type)):
        assert isinstance(declared[cls.__name__], ast.ClassDef)
        assert set(stub_members(declared[cls.__name__].body, set())) == set(bound_members(cls)), cls.__name__


@pytest.mark.parametrize("module", MODULES, ids=lambda module: module.__name__)
def test_an_attribute_is_declared_as_it_can_be_used_and_a_constant_holds_its_stub_type(module):
    stub = stub_of(module)
    known = aliases(stub)
    declared = stub_members(stub.body, set(known))
    namespace = dict(vars(typing)) | {name: eval(ast.unparse(value), vars(typing)) for name, value in known.items()}
    for name, value in bound_members(module).items():
        if callable(value):
            continue
        annotation = eval(ast.unparse(declared[name].annotation), namespace)
        accepted = {float: (int, float)}.get(annotation, typing.get_origin(annotation) or annotation)
        assert isinstance(value, accepted), (name, ast.unparse(declared[name].annotation))
    for cls in (value for value in vars(module).values() if isinstance(value, type)):
        members = stub_members(declared[cls.__name__].body, set())
        for name, attribute in vars(cls).items():
            if not isinstance(attribute, property):
                continue
            node = members[name]
            # A read-only attribute is a property; one the host may set, a plain annotation.
            if attribute.fset is None:
                assert isinstance(node, ast.FunctionDef) and ast.unparse(node.decorator_list[0]) == "property", name
            else:
                assert isinstance(node, ast.AnnAssign), name


@pytest.mark.parametrize("row", OPERATIONS, ids=operation_id)
def test_a_stub_takes_the_parameters_of_its_binding(row):
    _, name, function, node, _ = row
    bound = bound_parameters(function)
    stubbed = stub_parameters(node)
    assert [parameter[0] for parameter in stubbed] == [parameter[0] for parameter in bound], name
    for (parameter, _, bound_default), (_, annotation, stub_default) in zip(bound, stubbed):
        assert annotation is not None, (name, parameter)
        if bound_default is None:
            assert stub_default is None, (name, parameter)
        else:
            assert stub_default is not None, (name, parameter)
            assert ast.literal_eval(stub_default) == ast.literal_eval(bound_default), (name, parameter)


@pytest.mark.parametrize("row", OPERATIONS, ids=operation_id)
def test_help_names_each_argument_by_the_type_its_check_demands(row):
    """Where the binding checks a type, help() names it and the stub agrees;
    an argument of a public operation that the stub types as text, a list or
    a record is checked as one, so help() names it too."""
    _, name, function, node, known = row
    for (parameter, hint, _), (_, annotation, _) in zip(bound_parameters(function), stub_parameters(node)):
        stubbed = base_type(annotation, known)
        if hint != "object":
            assert hint == stubbed, (name, parameter)
        if stubbed in CHECKED_KINDS and not name.startswith("_"):
            assert hint == stubbed, (name, parameter)


@pytest.mark.parametrize(
    "row",
    [row for row in OPERATIONS if any(hint != "object" for _, hint, _ in bound_parameters(row[2]))],
    ids=operation_id,
)
def test_a_value_of_another_type_is_refused_with_the_type_help_names(row, tmp_path):
    """Each argument help() names a type for is refused, before the
    operation runs, when given a value of no such type; the others are given
    a value of the type help() names for them."""
    namespace, name, function, _, _ = row
    made = {orvane_module.Orvane: lambda: orvane_module.Orvane(str(tmp_path))}
    made[travenor_module.Travenor] = lambda: travenor_module.Travenor(made[orvane_module.Orvane](), str(tmp_path))

    def operation():
        if not isinstance(namespace, type):
            return function
        return namespace if name == "__init__" else getattr(made[namespace](), name)

    bound = bound_parameters(function)
    fitting = {"str": "", "list": [], "dict": {}, "int": 0, "float": 0.0, "bool": False, "object": None}
    for index, (parameter, hint, _) in enumerate(bound):
        if hint == "object":
            continue
        values = [fitting[kind.split(" | ")[0]] for _, kind, _ in bound]
        values[index] = types.SimpleNamespace()
        with pytest.raises(TypeError) as refused:
            operation()(*values)
        expected = hint.split(" | ")[0]
        assert str(refused.value) == (
            f"Argument '{parameter}' has incorrect type (expected {expected}, got SimpleNamespace)"
        ), (name, parameter)

"""The shipped type stubs describe the module as built (regenerate them with `make stubs`)."""
import ast
import importlib.resources
import pathlib

import c_kestrix_core as kc
import kestrix

STUB = pathlib.Path(kc.__file__).with_name("c_kestrix_core.pyi")


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
            for node in tree.body if isinstance(node, ast.ClassDef)}


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_covers_every_class_and_method():
    classes = stub_classes()
    for name, obj in vars(kc).items():
        if isinstance(obj, type):
            assert name in classes, name
            public = {a for a in vars(obj) if not a.startswith("_") and callable(getattr(obj, a))}
            public -= set(getattr(obj, "__members__", {}))
            assert public <= classes[name], (name, public - classes[name])
            if "__setstate__" in vars(obj):
                assert {"__getstate__", "__setstate__"} <= classes[name], name


def test_package_is_typed():
    assert importlib.resources.files(kestrix).joinpath("py.typed").is_file()



# Values for required parameters, by annotation (by name for the few that
# need a particular one).
SAMPLE_BY_NAME = {"kernel": "rbf"}
SAMPLE_BY_ANNOTATION = {"float": 0.5, "int": 2, "bool": False, "str": "x"}


def value_of(parameter, default):
    if default is not None:
        text = ast.unparse(default)
        try:
            return ast.literal_eval(text)
        except ValueError:  # an enumeration member, e.g. LassoSolverMode.FISTA
            enum, member = text.split(".")
            return getattr(getattr(kc, enum), member)
    if parameter.arg in SAMPLE_BY_NAME:
        return SAMPLE_BY_NAME[parameter.arg]
    annotation = ast.unparse(parameter.annotation)
    if annotation in SAMPLE_BY_ANNOTATION:
        return SAMPLE_BY_ANNOTATION[annotation]
    return next(iter(getattr(kc, annotation).__members__.values()))


def test_every_class_constructs_from_its_stub_signature():
    # The stub's keyword names are the runtime's: every parameter the stub
    # lets a caller pass by keyword is passed by keyword (pybind11-stubgen's
    # argN stand for unnamed parameters, which only go by position).
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, ast.ClassDef) or hasattr(getattr(kc, node.name), "__members__"):
            continue
        init = next((f for f in node.body if isinstance(f, ast.FunctionDef)
                     and f.name == "__init__"), None)
        if init is None:
            continue
        a = init.args
        positional = a.posonlyargs + a.args
        defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
        args, kwargs = [], {}
        for p, default in list(zip(positional, defaults))[1:]:
            if p in a.posonlyargs or p.arg.startswith("arg"):
                args.append(value_of(p, default))
            else:
                kwargs[p.arg] = value_of(p, default)
        for p, default in zip(a.kwonlyargs, a.kw_defaults):
            kwargs[p.arg] = value_of(p, default)
        getattr(kc, node.name)(*args, **kwargs)

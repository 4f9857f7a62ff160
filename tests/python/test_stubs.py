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

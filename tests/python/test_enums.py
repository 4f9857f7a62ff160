"""Behaviour shared by every enumeration of the module."""
import pickle

import pytest

import c_kestrix_core as kc

# (enumeration, members in value order) for those registered so far.
ENUMS = [
    ("LinearDecompositionMode", ["LU", "QR", "SVD"]),
    ("LassoSolverMode", ["FISTA", "ADMM"]),
    ("ElasticNetSolverMode", ["FISTA", "ADMM"]),
    ("LogisticRegressionSolverType", ["LBFGS", "NEWTON", "CD"]),
    ("Criterion", ["Entropy", "Gini", "Logloss"]),
    ("SplitAlgorithm", ["Standard", "Histogram"]),
    ("KMeansAlgorithm", ["STANDARD", "ELKAN", "HAMERLY"]),
]
PRESENT = [(name, members) for name, members in ENUMS if hasattr(kc, name)]


@pytest.mark.parametrize("name,members", PRESENT)
def test_members_values_and_text(name, members):
    E = getattr(kc, name)
    assert list(E.__members__) == members
    for value, member in enumerate(members):
        e = getattr(E, member)
        assert E.__members__[member] is e
        assert e.value == value == int(e) == e.__index__() == hash(e)
        assert e.name == member
        assert str(e) == f"{name}.{member}"
        assert repr(e) == f"<{name}.{member}: {value}>"
        assert E(value) == e
    assert "Members:" in E.__doc__
    stray = E(7)
    assert stray.name == "???" and int(stray) == 7


def test_exported_members():
    assert kc.LU is kc.LinearDecompositionMode.LU
    assert int(kc.SVD) == 2
    assert kc.LinearDecompositionMode(1) == kc.QR
    if hasattr(kc, "ElasticNetSolverMode"):
        # Exported later, so the module-level names are the elastic-net members.
        assert kc.FISTA is kc.ElasticNetSolverMode.FISTA
        assert kc.ADMM is kc.ElasticNetSolverMode.ADMM
        assert kc.FISTA != kc.LassoSolverMode.FISTA


@pytest.mark.parametrize("name,members", PRESENT)
def test_equality_is_per_type(name, members):
    E = getattr(kc, name)
    first = getattr(E, members[0])
    assert first == E(0) and not first != E(0)
    assert first != 0 and not first == 0
    assert first != getattr(E, members[1])
    others = [getattr(kc, other) for other, _ in PRESENT if other != name]
    for other in others:
        assert first != other(0)


@pytest.mark.parametrize("name,members", PRESENT)
def test_no_ordering_or_bitwise(name, members):
    E = getattr(kc, name)
    a, b = E(0), E(1)
    for op in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a & b, lambda: a | b,
               lambda: a ^ b, lambda: ~a):
        with pytest.raises(TypeError):
            op()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name,members", PRESENT)
def test_pickle_round_trip(name, members, protocol):
    E = getattr(kc, name)
    for value in list(range(len(members))) + [7]:
        back = pickle.loads(pickle.dumps(E(value), protocol))
        assert type(back) is E and int(back) == value and back == E(value)
    assert E.__getstate__(E(1)) == 1


def test_constructor_rejects_non_members():
    with pytest.raises(TypeError):
        kc.LinearRegression(1)
    with pytest.raises(TypeError):
        kc.LinearRegression(mode="QR")
    # pybind11 2.13 turns the failed None conversion into its overload TypeError.
    with pytest.raises((TypeError, RuntimeError)):
        kc.LinearRegression(None)

"""pickle.dumps at every protocol, for every bound class and enumeration, fitted or not:
the object round-trips or a Python exception is raised; the interpreter never aborts."""
import pickle

import numpy as np
import pytest

import estimators

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def test_every_class_has_a_configuration():
    assert sorted(estimators.CLASSES) == estimators.concrete_classes()


def round_trip(obj, protocol):
    """The copy, or None when pickling refuses with a Python exception."""
    try:
        data = pickle.dumps(obj, protocol)
    except Exception:  # noqa: BLE001 - refusing is allowed, aborting is not
        return None
    back = pickle.loads(data)
    assert type(back) is type(obj)
    return back


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", estimators.CLASSES)
@pytest.mark.parametrize("fitted", [False, True])
def test_estimators(name, fitted, protocol):
    model = estimators.make(name)
    X, labels = estimators.data()
    if fitted:
        estimators.fit(model, name, X, labels)
    back = round_trip(model, protocol)
    if back is not None and fitted:
        expected = estimators.outputs(model, X)
        for key, value in estimators.outputs(back, X).items():
            np.testing.assert_array_equal(value, expected[key], err_msg=key)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_enumerations(protocol):
    values = estimators.enumeration_values()
    assert len(values) >= 16
    for value in values:
        back = round_trip(value, protocol)
        assert back is None or (back == value and back.name == value.name)

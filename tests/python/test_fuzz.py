"""A seeded fuzz budget over the whole module (run under the sanitizers by make test)."""
import os

import numpy as np
import pytest

import c_kestrix_core as kc
import estimators
import fuzzing

# Calls per seed; make test sets a budget that fits a few minutes under the sanitizers.
CALLS = int(os.environ.get("KESTRIX_FUZZ_CALLS", "1500"))


def test_every_class_and_method_is_reached():
    classes = fuzzing.surface()
    assert sorted(c.__name__ for c in classes) == estimators.concrete_classes()
    for cls, (params, methods) in classes.items():
        assert "fit" in methods and "predict" in methods, cls
        for name, (_, result) in methods.items():
            assert result in ("None", fuzzing.ARRAY, fuzzing.IN_PLACE_ARRAY, "list[float]", "float", "int", "bool",
                              "str", "dict", "tuple") or result.startswith(
                                  ("c_kestrix_core.", "list[c_kestrix_core.")), (
                cls, name, result)


@pytest.mark.parametrize("seed", [1, 2])
def test_seeded_budget(seed):
    assert fuzzing.run(seed, CALLS) >= CALLS


def test_failed_fit_that_changes_the_model_is_caught():
    class Drifting:
        """A model whose fit fails after changing its weights."""
        weights = [1.0]

        def get_weights(self):
            return self.weights

        def get_bias(self):
            return 0.0

        def fit(self, X, y):
            self.weights = [2.0]
            raise RuntimeError("failed")

    episode = fuzzing.Episode(0, {}, open(os.devnull, "w"))
    methods = {"get_weights": None, "get_bias": None}
    model = Drifting()
    before = episode.model_state(model, methods)
    _, error = episode.call("fit", model.fit, np.ones((2, 1)), np.ones(2))
    assert isinstance(error, RuntimeError)
    assert episode.model_state(model, methods) != before


@pytest.mark.skipif(not os.environ.get("KESTRIX_SANITIZED"), reason="sanitizer build only")
def test_module_is_the_sanitizer_build():
    assert "asan" in kc.__file__

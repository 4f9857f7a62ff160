"""Seeded random calls over every class, enumeration and bound method of c_kestrix_core.

The driver reads the classes and their method signatures from the module itself,
so a newly registered class is fuzzed without changes here. An episode builds one
object with random hyper-parameters (valid, edge and absurd) and calls its methods
in random order on random arrays. Every call must return a result of the
documented shape or raise a Python exception, within a time bound; under the
sanitizer build any memory error or undefined behaviour ends the process.

    python fuzzing.py --seed 1 --calls 100000      # a budget of calls
    python fuzzing.py --replay 1000123 --verbose   # one episode again

Positive work counts (iterations, trees, clusters, bins, class labels, tree depth)
are kept small: large ones are legitimate requests for long runs or large
allocations (a tree with min_samples_leaf = 0 on a constant feature, for one,
grows a chain of nodes as deep as max_depth allows).
"""
import argparse
import faulthandler
import math
import os
import pickle
import re
import sys
import tempfile
import time

import numpy as np

import c_kestrix_core as kc

ARRAY = "numpy.ndarray[numpy.float64]"
BASES = (kc.EstimatorBase, kc.RegressionBase, kc.ClassificationBase,
         kc.UnsupervisedEstimatorBase)
SIGNATURE = re.compile(r"^(\w+)\((.*)\) -> (.+)$")
PARAMETER = re.compile(r"^(\w+): ([\w.\[\], |]+?)(?: = (.+))?$")

# Parameters whose positive values are amounts of work or memory.
WORK_COUNTS = {"max_iter", "maxIter", "max_passes", "n_trees", "n_clusters", "n_components",
               "max_depth", "max_bins", "history_size", "lbfgs_k", "degree",
               "n_features", "n_classes"}
# Text that LAPACK's or LAPACKE's error handler prints (on standard output) when
# it is called with an argument it rejects. Standard error stays untouched, so
# that sanitizer reports and the timeout's traceback reach the console.
LAPACK_COMPLAINTS = ("On entry to", "Wrong parameter", "illegal value")

CALL_SECONDS = 30.0
# "Optional[T]" or "T | None": None or a value of T.
OPTIONAL = re.compile(r"^(?:Optional\[(.+)\]|(.+) \| None)$")


class Failure(AssertionError):
    pass


def signature(function):
    """(name, [(parameter, type, default text)], return type) from the first doc line."""
    match = SIGNATURE.match(function.__doc__.splitlines()[0])
    name, params, result = match.groups()
    parsed = []
    keyword_only = False
    for text in split_parameters(params):
        if text == "*":  # the parameters after it are keyword-only
            keyword_only = True
            continue
        p = PARAMETER.match(text)
        parsed.append(p.groups() + (keyword_only,))
    return name, parsed[1:], result  # parsed[0] is self


def split_parameters(text):
    """The parameter texts of a signature, split at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c == "["
        depth -= c == "]"
        if c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text.strip():
        parts.append(text[start:].strip())
    return parts


def surface():
    """{class: (constructor parameters, {method name: (parameters, result type)})}."""
    classes = {}
    for name, value in vars(kc).items():
        if not (isinstance(value, type) and issubclass(value, kc.EstimatorBase)):
            continue
        if value in BASES:
            continue
        methods = {}
        for attr, function in vars(value).items():
            # Static methods take no object, so the episodes do not drive them.
            if (attr.startswith("_") or not callable(function)
                    or isinstance(function, staticmethod)):
                continue
            _, params, result = signature(function)
            methods[attr] = (params, result)
        classes[value] = (signature(value.__init__)[1], methods)
    return classes


def enumerations():
    return [v for v in vars(kc).values() if isinstance(v, type) and hasattr(v, "__members__")]


class Episode:
    """One object and a random sequence of calls on it, reproducible from its seed."""

    def __init__(self, seed, classes, log):
        self.seed = seed
        self.rng = np.random.default_rng(seed)
        self.classes = classes
        self.log = log
        self.calls = 0
        self.fit_shape = None  # (n, m) of the last fit that returned

    # --- random values ------------------------------------------------------------

    def pick(self, options):
        return options[int(self.rng.integers(len(options)))]

    def chance(self, p):
        return self.rng.random() < p

    def float_value(self):
        return self.pick([0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 10.0, 1e-3, 1e-8, 1e-300, 5e-324,
                          1e300, -1e300, math.inf, -math.inf, math.nan, 1e6,
                          float(self.rng.normal()), float(self.rng.uniform(0, 5))])

    def int_value(self, name):
        small = [0, 1, 1, 2, 2, 3, 3, 5, 10, -1, -7, int(self.rng.integers(0, 20))]
        if name in WORK_COUNTS:
            return self.pick(small + [50, 200, -(2 ** 31), -(2 ** 31) + 1])
        return self.pick(small + [100, 2 ** 31 - 1, -(2 ** 31), 2 ** 30])

    def string_value(self):
        if self.chance(0.8):
            return self.pick(["linear", "poly", "rbf"])
        return self.pick(["sigmoid", "", "RBF", "rbf ", "unknown", "\u00e9", "x" * 300,
                          "linear\0poly"])

    def value_for(self, name, kind):
        if self.chance(0.02):  # the wrong type altogether
            return self.pick([None, "1", [1.0], object(), 2 ** 70, 1.5j])
        optional = OPTIONAL.match(kind)
        if optional:
            return None if self.chance(0.3) else self.value_for(name, optional.group(1) or optional.group(2))
        if kind == "float":
            return self.float_value()
        if kind == "int":
            return self.int_value(name)
        if kind == "bool":
            return self.pick([True, False, True, False, np.bool_(True), 0, 1, None])
        if kind == "str":
            return self.string_value()
        if kind == "Callable":
            return self.callback()
        if kind.startswith("c_kestrix_core."):
            enum = getattr(kc, kind.split(".", 1)[1])
            members = list(enum.__members__.values())
            return self.pick(members + members + [enum(len(members)), enum(7), enum(-1)])
        raise Failure(f"no generator for parameter {name}: {kind}")

    def callback(self):
        """An objective's callback: (value, gradient), or given v a product,
        sized like the coefficients or not; or one that raises."""
        value, extra, fails = self.float_value(), self.pick([0, 0, 0, 1, -1]), self.chance(0.1)

        def callback(coef, *v):
            if fails:
                raise ArithmeticError("the callback failed")
            out = np.full(max(len(coef) + extra, 0), value)
            return out if v else (value, out)
        return callback

    # --- random arrays --------------------------------------------------------------

    def values(self, shape):
        size = int(np.prod(shape))
        style = self.pick(["normal", "normal", "normal", "integers", "constant", "wide"])
        if style == "normal":
            a = self.rng.normal(size=size) * self.pick([1.0, 1.0, 1e-3, 1e3])
        elif style == "integers":
            a = self.rng.integers(-3, 4, size=size).astype(float)
        elif style == "constant":
            a = np.full(size, self.float_value())
        else:
            a = self.rng.normal(size=size) * 10.0 ** self.rng.integers(-300, 300, size=size)
        if size and self.chance(0.25):
            specials = [math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -0.0, 2.2e-308]
            for _ in range(int(self.rng.integers(1, 4))):
                a[int(self.rng.integers(size))] = self.pick(specials)
        return a.reshape(shape)

    def layout(self, a):
        """The same values as a differently stored array, view or Python object."""
        kind = self.pick(["F", "F", "F", "C", "C", "strided", "reversed", "broadcast",
                          "int", "bool", "float32", "list", "unaligned", "readonly"])
        if kind == "F":
            return np.asfortranarray(a)
        if kind == "C":
            return np.ascontiguousarray(a)
        if kind == "strided":
            big = np.zeros(tuple(2 * s for s in a.shape) or (1,))
            view = big[tuple(slice(None, None, 2) for _ in a.shape)]
            view[...] = a
            return view
        if kind == "reversed":
            return np.asfortranarray(a[::-1])[::-1] if a.ndim else a
        if kind == "broadcast" and a.ndim >= 1 and a.shape[0] > 0:
            return np.broadcast_to(a[:1], a.shape)
        if kind == "int":
            with np.errstate(all="ignore"):
                return np.nan_to_num(a).clip(-1000, 1000).astype(np.int64)  # labels stay small
        if kind == "bool":
            return a != 0
        if kind == "float32":
            with np.errstate(all="ignore"):
                return a.astype(np.float32)
        if kind == "list":
            return a.tolist()
        if kind == "unaligned":
            raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)
            out = raw[1:].view(np.float64).reshape(a.shape)
            out[...] = a
            return out
        if kind == "readonly":
            out = np.array(a)
            out.flags.writeable = False
            return out
        return a

    def matrix(self):
        """A feature matrix: mostly 2-D with the fitted feature count, sometimes not."""
        shape_kind = self.pick(["fitted"] * 10 + ["random"] * 5 + ["1d", "3d", "0d"])
        if shape_kind == "1d":
            return self.layout(self.values((int(self.rng.integers(0, 6)),)))
        if shape_kind == "3d":
            return self.layout(self.values((2, 2, int(self.rng.integers(0, 3)))))
        if shape_kind == "0d":
            return np.float64(self.float_value())
        n = self.pick([0, 1, 1, 2, 3, 4, 5, 8, 13, 20, 40])
        if shape_kind == "fitted" and self.fit_shape is not None:
            m = self.fit_shape[1]
        else:
            m = self.pick([0, 1, 1, 2, 3, 4, 6])
        return self.layout(self.values((n, m)))

    def target(self, n, cls):
        """Labels that suit the class most of the time, anything at other times."""
        kind = self.pick(["labels"] * 5 + ["floats", "specials", "short", "long", "2d", "list"])
        classifier = issubclass(cls, kc.ClassificationBase)
        if kind == "labels":
            if cls.__name__ == "SVMClassification":
                y = self.rng.choice([-1.0, 1.0], size=n)
            elif classifier:
                y = self.rng.integers(0, self.pick([1, 2, 2, 3, 5]), size=n).astype(float)
            else:
                y = self.rng.normal(size=n)
        elif kind == "floats":
            y = self.rng.normal(size=n) * self.pick([1.0, 3.0, 40.0])
        elif kind == "specials":
            y = self.rng.integers(-2, 3, size=n).astype(float)
            if n:
                y[int(self.rng.integers(n))] = self.pick(
                    [math.nan, math.inf, -math.inf, -1.0, 1e300, -1e300, 2.5, -0.5, 60.0])
        elif kind == "short":
            y = self.rng.integers(0, 2, size=max(n - int(self.rng.integers(1, 3)), 0))
        elif kind == "long":
            y = self.rng.integers(0, 2, size=n + 3).astype(float)
        elif kind == "2d":
            y = self.rng.integers(0, 2, size=(n, 1)).astype(float)
        else:
            y = [int(v) for v in self.rng.integers(0, 2, size=n)]
        return y if isinstance(y, list) else self.layout(np.asarray(y))

    # --- calls -----------------------------------------------------------------------

    def record(self, text):
        self.log.write(f"{self.seed} {self.calls} {text}\n")
        self.log.flush()

    def call(self, what, function, *args):
        """Runs one call under the time bound; returns (result, exception)."""
        self.calls += 1
        self.record(what)
        faulthandler.dump_traceback_later(CALL_SECONDS, exit=True)
        try:
            return function(*args), None
        except SystemError as e:  # a binding fault, not an ordinary refusal
            raise Failure(f"{what}: SystemError {e}") from e
        except Exception as e:  # noqa: BLE001 - any Python exception is an allowed outcome
            return None, e
        finally:
            faulthandler.cancel_dump_traceback_later()

    def construct(self, cls, params):
        args, kwargs = [], {}
        keywords = False  # once a parameter is skipped or named, the rest are named
        for name, kind, default, keyword_only in params:
            if default is not None and self.chance(0.3):
                keywords = True
                continue
            value = self.value_for(name, kind)
            keywords = keywords or keyword_only or (
                self.chance(0.2) and not name.startswith("arg"))
            if keywords:
                kwargs[name] = value
            else:
                args.append(value)
        obj, error = self.call(f"{cls.__name__}(*{args!r}, **{kwargs!r})",
                               lambda: cls(*args, **kwargs))
        if error is None and not isinstance(obj, cls):
            raise Failure(f"constructor of {cls.__name__} returned {obj!r}")
        return obj

    def arguments(self, cls, name, params):
        args = []
        for pname, kind, *_ in params:
            optional = OPTIONAL.match(kind)
            if optional and self.chance(0.3):
                args.append(None)
                continue
            kind = (optional.group(1) or optional.group(2)) if optional else kind
            # The in-place methods take X as any array (its own dtype and order).
            if kind == ARRAY or (pname == "X" and kind == "object"):
                args.append(self.matrix() if not args else self.target(rows(args[0]) or 3, cls))
            elif kind == "list[float]":
                n, m = self.fit_shape or (3, 2)
                n = self.pick([0, 1, n, n, 5])
                values = self.values((max(n * m + self.pick([0, 0, 0, -1, 1]), 0),)).tolist()
                args.append(values if self.chance(0.9) else tuple(values))
            elif kind == "int":
                n, m = self.fit_shape or (3, 2)
                args.append(self.pick([n, m, n, m, 0, 1, -1, 2 ** 40, 7]))
            else:
                args.append(self.value_for(pname, kind))
        # list-taking predict_proba: (values, n, m) should mostly agree. A huge
        # n with m = 0 is a real request for n rows of answers, so huge row
        # counts come with at least one feature (and then a short list).
        if [p[1] for p in params] == ["list[float]", "int", "int"]:
            if self.chance(0.7):
                n, m = self.fit_shape or (3, 2)
                n = self.pick([0, 1, 2, 5, 9])
                args = [self.values((n * m,)).ravel().tolist(), n, m]
            elif args[1] == 2 ** 40 and args[2] == 0:
                args[2] = 1
        return args

    def check_result(self, obj, name, result_type, args, result):
        where = f"{type(obj).__name__}.{name}"
        if result_type == "None":
            ok = result is None
        elif result_type == ARRAY:
            ok = check_array(obj, name, args, result)
        elif result_type == "list[float]":
            ok = isinstance(result, list) and all(type(v) is float for v in result)
            if ok and len(args) == 3:  # predict_proba(values, n, m)
                ok = args[1] == 0 or len(result) % args[1] == 0
        elif result_type in ("float", "int", "bool", "str"):
            ok = type(result) is {"float": float, "int": int, "bool": bool, "str": str}[result_type]
        elif result_type in ("dict", "tuple"):
            ok = type(result) is {"dict": dict, "tuple": tuple}[result_type]
        elif result_type.startswith("c_kestrix_core."):
            ok = isinstance(result, getattr(kc, result_type.split(".", 1)[1]))
        elif result_type.startswith("list[c_kestrix_core.") and result_type.endswith("]"):
            cls = getattr(kc, result_type[len("list[c_kestrix_core."):-1])
            ok = isinstance(result, list) and all(type(v) is cls for v in result)
        else:
            raise Failure(f"{where}: no rule for result type {result_type}")
        if not ok:
            raise Failure(f"{where}{tuple(describe(a) for a in args)} returned {describe(result)}"
                          f", not a {result_type} of the documented shape")

    def mutated(self, value):
        """A copy of a saved state with one field changed, in type or in value."""
        if isinstance(value, (tuple, list)):
            items = list(value)
            if not items or self.chance(0.25):
                kind = self.pick(["drop", "extend", "duplicate", "retype"])
                if kind == "drop" and items:
                    del items[int(self.rng.integers(len(items)))]
                elif kind == "extend":
                    items.append(self.pick([0, 1.5, -1, 2 ** 31 - 1, math.nan, None]))
                elif kind == "duplicate" and items:
                    items.extend(items[: int(self.rng.integers(1, len(items) + 1))])
                else:
                    return self.pick([None, 0, [], (), "state", list(items) if
                                      isinstance(value, tuple) else tuple(items)])
            else:
                i = int(self.rng.integers(len(items)))
                items[i] = self.mutated(items[i])
            return tuple(items) if isinstance(value, tuple) else items
        if isinstance(value, bool):
            return not value
        if isinstance(value, int):
            # No huge positive counts: a restored SVM takes its feature-map
            # size from the state, and a later fit would allocate by it.
            return self.pick([value + 1, value - 1, 0, -1, -(2 ** 31), 2 * value + 1, 2 ** 63])
        if isinstance(value, float):
            return self.float_value()
        if hasattr(type(value), "__members__"):  # an enumeration value
            return type(value)(self.pick([-1, 3, 7, 2 ** 31 - 1]))
        if isinstance(value, str):
            return self.pick([value[: len(value) // 2], value + " 7", "", value.replace("1", "9")])
        return self.pick([value, None, 0.5])

    def restore_mutated(self, cls, obj):
        """Saves obj's state, changes it and restores it into a new object (or obj itself);
        returns the object the episode continues with."""
        state, error = self.call(f"{cls.__name__}.__getstate__", obj.__getstate__)
        if error is not None:
            return obj
        for _ in range(int(self.rng.integers(1, 4))):
            state = self.mutated(state)
        target = obj if self.chance(0.2) else cls.__new__(cls)
        text = repr(state)
        _, error = self.call(f"{cls.__name__}.__setstate__({text[:3000]})",
                             target.__setstate__, state)
        if error is None:
            self.fit_shape = None
            return target
        return obj

    def model_state(self, obj, methods):
        """The learned state a failed fit must leave alone, as comparable text."""
        state = []
        for getter in ("get_weights", "get_bias"):
            if getter in methods:
                state.append(repr(getattr(obj, getter)()))
        return state

    def run(self, max_calls):
        cls = self.pick(sorted(self.classes, key=lambda c: c.__name__))
        params, methods = self.classes[cls]
        obj = self.construct(cls, params)
        if obj is None:
            return
        keeps_model = "get_weights" in methods and "get_bias" in methods
        names = sorted(methods)
        fitting = [n for n in names if n.startswith("fit")]
        while self.calls < max_calls:
            name = self.pick(fitting if self.fit_shape is None and self.chance(0.6) else names)
            if self.chance(0.03):
                protocol = int(self.rng.integers(0, pickle.HIGHEST_PROTOCOL + 1))
                check_pickle(self, obj, protocol)
                continue
            if self.chance(0.06) and hasattr(cls, "__setstate__"):
                obj = self.restore_mutated(cls, obj)
                continue
            mparams, result_type = methods[name]
            args = self.arguments(cls, name, mparams)
            before = self.model_state(obj, methods) if keeps_model and name == "fit" else None
            result, error = self.call(f"{cls.__name__}.{name}{tuple(describe(a) for a in args)}",
                                      getattr(obj, name), *args)
            if error is None:
                self.check_result(obj, name, result_type, args, result)
                if name.startswith("fit") and args and rows(args[0]) is not None:
                    self.fit_shape = (rows(args[0]), columns(args[0]))
            elif before is not None and self.model_state(obj, methods) != before:
                raise Failure(f"{cls.__name__}.fit raised {error!r} and changed the model")
            if self.chance(0.12):
                break


def rows(a):
    shape = np.shape(a) if not isinstance(a, (list, tuple)) else np.asarray(a, dtype=object).shape
    return shape[0] if len(shape) == 2 else None


def columns(a):
    shape = np.shape(a)
    return shape[1] if len(shape) == 2 else None


def describe(a):
    if isinstance(a, np.ndarray):
        order = "F" if a.flags.f_contiguous else "C" if a.flags.c_contiguous else "strided"
        return f"array{a.shape}:{a.dtype}:{order}"
    if isinstance(a, list) and len(a) > 6:
        return f"list[{len(a)}]"
    return repr(a)


def check_array(obj, name, args, result):
    if not (isinstance(result, np.ndarray) and result.dtype == np.float64):
        return False
    if not args:  # a getter's per-sample values (KMeans.get_labels)
        return result.ndim == 1
    n = rows(args[0])
    if n is None:
        return False
    # The trees' array forms of predict_proba and their leaf indices.
    name = {"predict_proba_matrix": "predict_proba", "apply": "predict"}.get(name, name)
    if name in ("predict", "fit_predict", "predict_score"):
        return result.shape == (n,)
    if name in ("predict_proba", "transform", "fit_transform"):
        if result.ndim != 2 or result.shape[0] != n:
            return False
        if n and result.shape[1] < 1:
            return False
        if name == "predict_proba" and n and type(obj).__name__ in (
                "LogisticRegression", "SVMClassification"):
            # A multinomial logistic model answers one column per class.
            classes = obj.get_n_classes() if hasattr(obj, "get_n_classes") else 2
            return result.shape[1] == classes
        if name != "predict_proba" and n == 0:
            return result.shape == (0, columns(args[0]))
        if name != "predict_proba" and hasattr(obj, "get_n_components"):
            return result.shape[1] == obj.get_n_components()
        return True
    raise Failure(f"no shape rule for the array method {name}")


def check_pickle(episode, obj, protocol):
    """Round-trips or raises a Python exception; never aborts."""
    data, error = episode.call(f"pickle.dumps({type(obj).__name__}, {protocol})",
                               pickle.dumps, obj, protocol)
    if error is None:
        back, error = episode.call("pickle.loads", pickle.loads, data)
        if error is None and type(back) is not type(obj):
            raise Failure(f"pickle of {type(obj).__name__} came back as {type(back).__name__}")


def enumeration_calls(seed, log):
    """Values of every enumeration: members, foreign integers, pickling, operators."""
    episode = Episode(seed, {}, log)
    for enum in enumerations():
        for value in list(enum.__members__.values()) + [enum(-1), enum(7), enum(2 ** 31 - 1)]:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                check_pickle(episode, value, protocol)
            for op in (str, repr, hash, int, lambda v: v.name, lambda v: v == 1,
                       lambda v: v < v, lambda v: v | v, lambda v: ~v):
                episode.call(f"{enum.__name__} op", op, value)
        for bad in (2 ** 31, -(2 ** 31) - 1, 1.5, "LU", None):
            episode.call(f"{enum.__name__}({bad!r})", enum, bad)
    return episode.calls


def run(seed, calls, seconds=None, log=None, verbose=False):
    """Runs episodes until `calls` calls or `seconds` have passed; returns the call count."""
    classes = surface()
    log = log or open(os.devnull, "w")
    lapack = tempfile.TemporaryFile(mode="w+")
    saved = os.dup(1)
    sys.stdout.flush()
    os.dup2(lapack.fileno(), 1)
    start = time.monotonic()
    total = 0
    try:
        total += enumeration_calls(seed, log)
        episode_index = 0
        while total < calls and (seconds is None or time.monotonic() - start < seconds):
            episode = Episode(seed * 1_000_000 + episode_index, classes, log)
            episode.run(min(40, calls - total))
            total += episode.calls
            episode_index += 1
            if verbose and episode_index % 1000 == 0:
                print(f"{total} calls, {time.monotonic() - start:.0f} s", file=sys.stderr)
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)
    lapack.seek(0)
    printed = lapack.read()
    for complaint in LAPACK_COMPLAINTS:
        if complaint in printed:
            raise Failure(f"a LAPACK routine rejected an argument:\n{printed[:2000]}")
    return total


def replay(seed, calls):
    episode = Episode(seed, surface(), sys.stdout)
    episode.run(calls)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--replay", type=int, default=None, help="run one episode seed, logged")
    parser.add_argument("--log", default=None, help="file that records every call before it runs")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    if options.replay is not None:
        replay(options.replay, options.calls)
        return
    log = open(options.log, "w") if options.log else None
    start = time.monotonic()
    total = run(options.seed, options.calls, options.seconds, log, options.verbose)
    print(f"fuzz: seed {options.seed}, {total} calls in {time.monotonic() - start:.1f} s, "
          f"module {kc.__file__}")


if __name__ == "__main__":
    main()

# make demo: install what is missing, build, run the tour on bundled data.
# make bench: the benchmark suite against scikit-learn (SUITE=peer: the public
#             peer suite against scikit-learn and scikit-learn-intelex;
#             bench-quick: every suite at a tenth of the size, a smoke test).
# make test: install what is missing, build, run the native suite (against the
#            optimised library and the sanitizer build), the Python suite, and
#            the robustness tests (a short seeded fuzz budget, threads,
#            pickling) against a sanitizer build of the module.
# make fuzz: the seeded fuzz driver and the property-based tests with a long
#            budget against that build.
SHELL := /bin/bash
PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
DEBS := g++ ccache libopenblas-dev liblapacke-dev libgtest-dev
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
# oneTBB from PyPI (headers and CMake package; the runtime wheel comes with it),
# the same libtbb that the environment's other oneTBB users load.
TBB_DEVEL := "tbb-devel==2023.2.0"

MODULE_INPUTS := CMakeLists.txt pyproject.toml $(shell find src python -type f 2>/dev/null)
# The optimised build tree of the installed module; its library is also the one
# the native tests check in their optimised run.
RELEASE := build/release
# ccache (when present) keeps compiled objects across build trees and clones.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# The library and the native tests each start from a precompiled header, which
# ccache caches only when told to rely on its contents rather than its timestamps.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: bench-dask test-pythons demo test deps native-build native-test sanitize-test python-test sanitized-module sanitize-python-test \
	fuzz install clean stubs bench bench-quick

demo: install
	$(PY) demo/tour.py

# PEER=intelex: the kestrix rows against scikit-learn-intelex. SUITE: product,
# floors (the default: both), peer, or all, comma-separated.
bench: install $(VENV)/.bench
	$(PY) bench/bench.py $(if $(PEER),--peer $(PEER)) $(if $(SUITE),--suite $(SUITE))

bench-quick: install $(VENV)/.bench
	$(PY) bench/bench.py --quick --suite $(or $(SUITE),all)

# kestrix.dask on 1 and 2 local workers; QUICK=1 for a smoke test.
bench-dask: install
	$(PY) bench/bench_dask.py $(if $(QUICK),--quick)

# The Python suite runs while the sanitizer build compiles, on two processes:
# with the compiler cache warm that build takes seconds and the suite is the
# longer of the two; from scratch both share the cores either way. The two
# native runs go side by side (a dozen seconds each), then the Python suite
# under the sanitizers.
test:
	$(MAKE) install
	$(MAKE) -j2 -Oline python-test native-build
	$(MAKE) -j2 -Oline native-test sanitize-test
	$(MAKE) sanitize-python-test

# Debian packages: only the missing ones are installed. A Debian python3.11
# also needs its venv and headers packages.
deps:
	@missing=""; \
	for p in $(DEBS); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; done; \
	if command -v $(PYTHON) >/dev/null; then \
	  $(PYTHON) -c 'import ensurepip' 2>/dev/null || missing="$$missing $(PYTHON)-venv"; \
	  $(PYTHON) -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' || missing="$$missing $(PYTHON)-dev"; \
	else missing="$$missing $(PYTHON) $(PYTHON)-venv $(PYTHON)-dev"; fi; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -q && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi

# The virtual environment with the build tools (pybind11 pinned to 2.13).
$(VENV)/.tools: Makefile | deps
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.13.6,<3" cmake ninja $(TBB_DEVEL)
	touch $@

# The package (with the extras that follow) built in $(RELEASE).
# The library leaves one job to the bindings (see CMakeLists.txt).
LIBRARY_JOBS := $(shell n=$(JOBS); echo $$(( n > 1 ? n - 1 : 1 )))
INSTALL_PACKAGE = CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
  -C build-dir=$(RELEASE) -C build.targets=c_kestrix_core \
  -C cmake.define.KESTRIX_LIBRARY_JOBS=$(LIBRARY_JOBS)

# The requirements of the package and of the extras named after it, one a line.
REQUIREMENTS = $(PY) -c 'import sys, tomllib; p = tomllib.load(open("pyproject.toml", "rb"))["project"]; \
  print("\n".join(p["dependencies"] + [r for e in sys.argv[1:] for r in p["optional-dependencies"][e]]))'

# The package with its test and demo extras; rebuilt only when a source changes.
# Its requirements install while the module compiles. (They stay byte-compiled
# at install: where PYTHONDONTWRITEBYTECODE is set, nothing compiled later is
# kept, and every process of the suites would compile every import again.)
$(VENV)/.installed: $(VENV)/.tools $(MODULE_INPUTS)
	@echo "== Building the optimised library and module in $(RELEASE), then installing" \
	  "kestrix into $(VENV), its requirements alongside (a few minutes from scratch)"
	@mkdir -p build
	$(REQUIREMENTS) test demo dask > build/requirements.txt
	$(PY) -m pip install -q -r build/requirements.txt & requirements=$$!; \
	$(INSTALL_PACKAGE) --no-deps ".[test,demo,dask]"; built=$$?; \
	wait $$requirements && exit $$built
	touch $@

install: deps $(VENV)/.installed

# The benchmark's extras (the package itself comes from .installed).
$(VENV)/.bench: $(VENV)/.installed pyproject.toml
	$(INSTALL_PACKAGE) ".[test,demo,dask,bench]"
	touch $@

# One sanitizer build for the native tests and the Python module, so the
# library is compiled with the sanitizers once. -O1 keeps asserts and runs the
# Python suite at a usable speed; -g1 (line tables) keeps file and line in every
# report and compiles about a third faster than full debug information.
# The native tests compile once, here, and link twice: against this tree's
# library and against the optimised one of $(RELEASE).
ASAN_CONFIGURED := build/asan/.configured
$(ASAN_CONFIGURED): Makefile | $(VENV)/.tools
	cmake -S . -B build/asan -G Ninja -DKESTRIX_BUILD_PYTHON=ON -DKESTRIX_BUILD_TESTS=ON \
	  -DKESTRIX_SANITIZE=ON -DKESTRIX_LIBRARY_JOBS=$(LIBRARY_JOBS) \
	  -DKESTRIX_OPTIMISED_LIBRARY=$(CURDIR)/$(RELEASE)/libkestrix_native.a \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	touch $@

native-build: install $(ASAN_CONFIGURED)
	@echo "== Building the library, module and native tests with AddressSanitizer and" \
	  "UndefinedBehaviorSanitizer in build/asan, and the tests against the optimised" \
	  "library too (a few minutes from scratch)"
	cmake --build build/asan -j $(JOBS)

# Reports are fatal in both runs; the optimised run carries the sanitizers in
# the tests' own code only.
NATIVE_CHECKS := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

native-test: native-build
	@echo "== Native test suite (optimised library)"
	cd build/asan && $(NATIVE_CHECKS) ctest -j $(JOBS) -L optimised --no-tests=error --output-on-failure

sanitize-test: native-build
	@echo "== Native test suite under the sanitizers"
	cd build/asan && $(NATIVE_CHECKS) ctest -j $(JOBS) -LE optimised --no-tests=error --output-on-failure

PYTHON_TEST_WORKERS ?= $(shell n=$(JOBS); echo $$(( n < 2 ? n : 2 )))

python-test: install
	@echo "== Python test suite, $(PYTHON_TEST_WORKERS) processes"
	$(PY) -m pytest -q -n $(PYTHON_TEST_WORKERS) --dist worksteal tests/python

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own tree; the module installed in $(VENV) stays the normal one. Python
# itself is not instrumented, so the ASan runtime is preloaded (with the C++
# runtime, whose __cxa_throw ASan must find at start-up); CPython keeps memory
# until exit, so leaks are checked by the resident-memory test and the native
# suite instead. Every report is fatal.
SAN_MODULE := build/asan
PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)
SANITIZED := env LD_PRELOAD="$(PRELOAD)" PYTHONPATH=$(CURDIR)/$(SAN_MODULE) PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 KESTRIX_SANITIZED=1
# The whole Python suite runs against it, the fuzz budget raised to a couple of
# minutes in all.
FUZZ_BUDGET ?= 25000
FUZZ_SEED ?= 1
FUZZ_CALLS ?= 200000
PROPERTY_EXAMPLES ?= 2000

# The type stubs go beside it, as the install puts them beside the normal one.
sanitized-module: install $(ASAN_CONFIGURED)
	cmake --build $(SAN_MODULE) -j $(JOBS) --target c_kestrix_core
	cp python/c_kestrix_core.pyi $(SAN_MODULE)/
	$(SANITIZED) $(PY) -c 'import c_kestrix_core as m, sys; sys.exit(not m.__file__.startswith("$(CURDIR)/$(SAN_MODULE)/"))'

# The sanitizer build runs the suite several times slower, so it is spread
# over up to four pytest processes; idle ones take tests queued for the busy
# ones (work stealing), so a few long tests do not hold the run back. (Dealing
# tests out one by one instead splits modules between processes, and each
# restarts the module's Dask cluster every time it comes back to it.)
PYTEST_WORKERS ?= $(shell n=$(JOBS); echo $$(( n < 4 ? n : 4 )))

sanitize-python-test: sanitized-module
	@echo "== Python test suite against the sanitizer build (with the fuzz budget)," \
	  "$(PYTEST_WORKERS) processes"
	$(SANITIZED) KESTRIX_FUZZ_CALLS=$(FUZZ_BUDGET) $(PY) -m pytest -q -p no:cacheprovider \
	  -n $(PYTEST_WORKERS) --dist worksteal --durations=15 tests/python

# Every call is logged to build/fuzz.log before it runs, so the last line names
# the call that stopped the process; replay its episode with --replay.
# Then the property-based tests of the kestrix estimators, with a long budget.
fuzz: sanitized-module
	$(SANITIZED) $(PY) tests/python/fuzzing.py --seed $(FUZZ_SEED) \
	  --calls $(FUZZ_CALLS) --log build/fuzz.log --verbose \
	  2> >(grep -v "^Warning: Line search did not converge" >&2)
	$(SANITIZED) KESTRIX_PROPERTY_EXAMPLES=$(PROPERTY_EXAMPLES) $(PY) -m pytest -q \
	  -p no:cacheprovider tests/python/test_properties.py

# The Python suite under every other CPython 3.11+ on this machine (on PATH
# or in pyenv), each in its own virtual environment with the package
# installed by pip.
PYTHON_CANDIDATES = $(wildcard /usr/bin/python3.1[1-9] /usr/local/bin/python3.1[1-9] \
  $(HOME)/.pyenv/versions/3.1[1-9].*/bin/python3.1[1-9])

test-pythons:
	@main=$$($(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])'); seen=" $$main "; \
	for py in $(PYTHON_CANDIDATES); do \
	  v=$$($$py -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue; \
	  case "$$seen" in *" $$v "*) continue;; esac; seen="$$seen$$v "; \
	  echo "== Python $$v ($$py)"; \
	  $$py -m venv build/py$$v && build/py$$v/bin/python -m pip install -q --upgrade pip && \
	  build/py$$v/bin/python -m pip install -q ".[test,dask]" && \
	  build/py$$v/bin/python -m pytest -q -p no:cacheprovider tests/python || exit 1; \
	done

# Regenerates the checked-in type stubs of c_kestrix_core from the installed
# module. "lambda" is a Python keyword: it can only be passed by position, so
# the stub names it lambda_ and makes it (and what precedes it) positional-only.
stubs: install
	$(PY) -m pip install -q pybind11-stubgen
	$(PY) -m pybind11_stubgen -o build/stubs --numpy-array-wrap-with-annotated \
	  --enum-class-locations '.*:c_kestrix_core' --exit-code c_kestrix_core
	{ echo '# Generated by `make stubs`; do not edit.'; \
	  sed -E 's/\blambda: float( = [0-9.e+-]+)?, /lambda_: float\1, \/, /' \
	    build/stubs/c_kestrix_core.pyi; } > python/c_kestrix_core.pyi

clean:
	rm -rf build $(VENV)

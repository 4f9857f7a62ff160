# make demo: install what is missing, build, run the tour on bundled data.
# make bench: the benchmark suite against scikit-learn (bench-quick: a tenth
#             of the size, a smoke test).
# make test: install what is missing, build, run the native suite (normal and
#            sanitizer builds) and the Python suite.
SHELL := /bin/bash
PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
DEBS := g++ libopenblas-dev liblapacke-dev libtbb-dev libgtest-dev
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

MODULE_INPUTS := CMakeLists.txt pyproject.toml $(shell find src -type f 2>/dev/null)

.PHONY: demo bench bench-quick test deps native-test sanitize-test python-test install clean

demo: install
	$(PY) demo/tour.py

bench: install $(VENV)/.bench
	$(PY) bench/bench.py

bench-quick: install $(VENV)/.bench
	$(PY) bench/bench.py --quick

test: native-test sanitize-test python-test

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
$(VENV)/.tools: | deps
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.13.6,<3" cmake ninja
	touch $@

# The package with its test and demo extras; rebuilt only when a source changes.
$(VENV)/.installed: $(VENV)/.tools $(MODULE_INPUTS)
	$(PY) -m pip install -q --no-build-isolation ".[test,demo]"
	touch $@

install: deps $(VENV)/.installed

# The benchmark's extras (the package itself comes from .installed).
$(VENV)/.bench: $(VENV)/.installed pyproject.toml
	$(PY) -m pip install -q --no-build-isolation ".[test,demo,bench]"
	touch $@

build/%/build.ninja: | $(VENV)/.tools
	cmake -S . -B build/$* -G Ninja -DKESTRIX_BUILD_PYTHON=OFF -DKESTRIX_BUILD_TESTS=ON \
	  $(if $(filter asan,$*),-DKESTRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug,-DCMAKE_BUILD_TYPE=RelWithDebInfo)

native-test: deps build/native/build.ninja
	cmake --build build/native -j $(JOBS)
	cd build/native && ctest -j $(JOBS) --output-on-failure

sanitize-test: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

python-test: install
	$(PY) -m pytest -q tests/python

clean:
	rm -rf build $(VENV)

"""The tour that `make demo` runs completes and prints its table."""
import pathlib
import subprocess
import sys

import pytest

TOUR = pathlib.Path(__file__).resolve().parents[2] / "demo" / "tour.py"


def test_tour_runs():
    pytest.importorskip("sklearn")
    # One timed fit per estimator: the same code as the default five.
    done = subprocess.run([sys.executable, str(TOUR), "--repeats", "1"], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert "scikit-learn" in done.stdout

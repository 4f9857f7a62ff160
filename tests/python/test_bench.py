"""Each suite of the benchmark (`make bench`) runs at its quick size and writes
its results: one cheap workload per suite, one timed fit per side."""
import json
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench.py"
INPUTS = {"C f64", "F f64", "C f32"}


@pytest.mark.parametrize("suite, only, results, inputs, summary", [
    ("product", "kestrix.Ridge", "results.json", INPUTS, "below 1.5× scikit-learn"),
    ("floors", "Ridge", "results_floors.json", INPUTS, "Kestrix time / floor"),
    ("peer", "peer.Ridge", "results_peer.json", {"C f64"}, "below 1.5× scikit-learn"),
])
def test_quick_suite_runs(tmp_path, suite, only, results, inputs, summary):
    pytest.importorskip("sklearn")
    pytest.importorskip("matplotlib")
    done = subprocess.run([sys.executable, str(BENCH), "--quick", "--repeats", "1",
                           "--suite", suite, "--only", only, "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    assert summary in done.stdout
    rows = json.loads((tmp_path / results).read_text())["rows"]
    assert {r["input"] for r in rows} == inputs
    for r in rows:
        timed = r["floor_s"] if suite == "floors" else r["peer_fit_s"]
        assert timed > 0
        if suite != "floors":
            # The peak memory of one fit, where the kernel can reset its mark.
            assert r["kestrix_peak_mb"] is None or r["kestrix_peak_mb"] >= 0

"""How much memory a call adds to a process at its peak, measured in a fresh
interpreter: the kernel's high-water mark of resident memory is reset after
the setup, so the peak counts the call's own allocations (NumPy's and the
native code's alike), not the setup's temporaries. It runs on two threads:
each thread's block scratch is bounded, but their number grows with the
machine, and the tests are after copies of X."""
import os
import subprocess
import sys
import textwrap

_PROBE = """
import gc, os
import c_kestrix_core
c_kestrix_core.set_num_threads(2)
def _resident(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
{setup}
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
_before = _resident("VmRSS:")
{call}
print(_resident("VmHWM:") - _before)
"""


def peak_memory_supported():
    """The high-water mark can be reset (Linux), and no sanitizer runtime
    holds freed memory in quarantine."""
    if os.environ.get("KESTRIX_SANITIZED") or not sys.platform.startswith("linux"):
        return False
    return os.access("/proc/self/clear_refs", os.W_OK)


def extra_peak_bytes(setup, call):
    """Bytes by which running `call` (Python source) raised the resident peak
    above the resident size after `setup`, in a new interpreter."""
    code = _PROBE.format(setup=textwrap.dedent(setup), call=textwrap.dedent(call))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="2", OMP_NUM_THREADS="2")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, timeout=600, env=env)
    return int(out.stdout.strip().splitlines()[-1])

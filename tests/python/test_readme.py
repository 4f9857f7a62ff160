"""Every Python example in the README runs as printed, each on its own."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).parents[2] / "README.md"


def examples():
    """(section heading, code) of every ```python block."""
    found, heading = [], "top"
    for part in re.split(r"(```python\n.*?```)", README.read_text(), flags=re.S):
        if part.startswith("```python"):
            found.append((heading, part[len("```python\n"):-3]))
            continue
        headings = re.findall(r"^#+ (.+)$", part, re.M)
        heading = headings[-1] if headings else heading
    return found


EXAMPLES = examples()


def test_the_readme_has_examples():
    assert len(EXAMPLES) >= 5


@pytest.mark.parametrize("heading, code", EXAMPLES,
                         ids=[f"{i}-{h[:30]}" for i, (h, _) in enumerate(EXAMPLES)])
def test_readme_example_runs(heading, code, capsys):
    if "import dask" in code:
        pytest.importorskip("distributed", reason="the kestrix[dask] extra is not installed")
    try:
        # As a script: examples guarded by `if __name__ == "__main__"` run too.
        exec(compile(code, f"README example under {heading!r}", "exec"), {"__name__": "__main__"})
    finally:
        import c_kestrix_core
        c_kestrix_core.set_num_threads(0)

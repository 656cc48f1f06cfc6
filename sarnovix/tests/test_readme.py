"""The Python examples of the README and of docs/python.md run as written."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def python_blocks(path):
    return re.findall(r"```python\n(.*?)```", (ROOT / path).read_text(), flags=re.S)


def run(code):
    return subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                          text=True, timeout=120, env=dict(os.environ))


def test_readme_python_example_runs():
    blocks = python_blocks("README.md")
    assert blocks, "the README has no Python example"
    r = run(blocks[0])
    assert r.returncode == 0, r.stderr
    assert "(297, 378) float32" in r.stdout


@pytest.mark.parametrize("index", range(len(python_blocks("docs/python.md"))))
def test_python_api_examples_run(index):
    r = run(python_blocks("docs/python.md")[index])
    assert r.returncode == 0, r.stderr


def test_the_docs_have_python_examples():
    assert python_blocks("docs/python.md"), "docs/python.md has no Python example"


def test_relative_links_lead_to_files():
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", page.read_text()):
            if "://" in target:
                continue
            assert (page.parent / target).exists(), f"{page.relative_to(ROOT)} links to a missing {target}"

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


# The README's row of thin and colour maps: each picture and the options that make it.
PICTURES = [("chelsea-edges.png", []), ("chelsea-thin.png", ["--thin"]),
            ("chelsea-color-thin.png", ["--color", "--thin"])]


@pytest.mark.parametrize("name, options", PICTURES, ids=[p[0] for p in PICTURES])
def test_the_readme_pictures_are_what_the_command_line_makes(tmp_path, name, options):
    from sarnovix.reading import read_gray8

    assert f"(docs/pipeline/{name})" in (ROOT / "README.md").read_text()
    out = tmp_path / name
    r = subprocess.run([sys.executable, "-m", "sarnovix", str(ROOT / "data" / "chelsea.png"), *options,
                        "--output", str(out), "--quiet"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert read_gray8(str(out)).tobytes() == read_gray8(str(ROOT / "docs" / "pipeline" / name)).tobytes()

"""`import sarnovix` loads no module of its own but the package: each public name
is loaded on first use (type checkers import them instead, see __init__.py)."""
import ast
import subprocess
import sys
from pathlib import Path

import pytest

import sarnovix

HEAVY = ["_sarnovix", "sarnovix._engine", "sarnovix._codecs", "sarnovix.arrays", "sarnovix.pipeline",
         "sarnovix.image_files", "numpy", "cv2"]
PROBE = """\
import sys
import sarnovix
print(sorted(m for m in {heavy!r} if m in sys.modules))
{use}
print(sorted(m for m in {heavy!r} if m in sys.modules))
"""


def loaded_before_and_after(use):
    r = subprocess.run([sys.executable, "-c", PROBE.format(heavy=HEAVY, use=use)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    before, after = r.stdout.splitlines()
    return before, after


def test_import_loads_none_of_the_native_modules():
    before, after = loaded_before_and_after("sarnovix.__all__")
    assert before == after == "[]"


def test_a_name_is_loaded_from_its_home_on_first_use():
    before, after = loaded_before_and_after("sarnovix.edges")
    assert before == "[]"
    assert "'_sarnovix'" in after and "'sarnovix._engine'" in after and "'sarnovix.arrays'" in after


@pytest.mark.parametrize("name", [n for n in sarnovix.__all__ if n != "__version__"])
def test_each_public_name_is_the_one_of_its_home(name):
    value = getattr(sarnovix, name)
    home = sys.modules[sarnovix._HOMES[name]]
    assert value is getattr(home, name)


def test_a_misspelt_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="has no attribute 'edgez'"):
        sarnovix.edgez  # noqa: B018


def type_checking_block():
    tree = ast.parse(Path(sarnovix.__file__).read_text())
    (block,) = [node for node in tree.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING"]
    return block.body


def test_type_checkers_see_the_names_and_homes_the_package_loads():
    imported = {}
    for node in type_checking_block():
        if isinstance(node, ast.ImportFrom):
            for alias in node.names:
                assert alias.asname == alias.name  # an explicit re-export
                imported[alias.name] = node.module
    assert imported == sarnovix._HOMES
    (spelt,) = [node for node in type_checking_block() if isinstance(node, ast.Assign)]
    assert ast.unparse(spelt.targets[0]) == "__all__"
    assert ast.literal_eval(spelt.value) == sarnovix.__all__

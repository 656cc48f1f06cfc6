"""Importing the native modules in a sub-interpreter is refused at once.

The modules work in the main interpreter only. Before CPython 3.12 such an
import waited for ever, and Ctrl-C could not end it; it must raise ImportError
at once, by every way of making a sub-interpreter that the running CPython
offers. Each attempt runs in a child with a deadline; the main interpreter of
the child imports the module afterwards as usual.
"""
import importlib.util
import sys
import textwrap

import pytest

import child_script

MODULES = ["_sarnovix", "sarnovix._engine", "sarnovix._codecs"]
REFUSED = "ImportError: {} cannot be imported in a sub-interpreter: it works in the main interpreter only"
# CPython's own refusal, from 3.12 on, in a sub-interpreter that checks the module's slots.
REFUSED_BY_CPYTHON = "ImportError: module {} does not support loading in subinterpreters"


def _available(module):
    try:
        return importlib.util.find_spec(module) is not None
    except ImportError:
        return False


# How each way runs `code` in a new sub-interpreter, where the running CPython has it.
WAYS = {
    "_testcapi.run_in_subinterp": "import _testcapi\n_testcapi.run_in_subinterp(code)",
    "_xxsubinterpreters": "import _xxsubinterpreters as i\ni.run_string(i.create(), code)",
    "test.support.interpreters": (
        "from test.support import interpreters as i\n"
        "sub = i.create()\n"
        "(getattr(sub, 'exec', None) or sub.run)(code)"),  # run() in 3.12, exec() from 3.13
}
WAY_MODULES = {"_testcapi.run_in_subinterp": "_testcapi", "_xxsubinterpreters": "_xxsubinterpreters",
               "test.support.interpreters": "test.support.interpreters"}

PROGRAM = textwrap.dedent("""
    import sys
    module, way = sys.argv[1], sys.argv[2]
    code = (
        "import sys\\n"
        "try:\\n"
        "    __import__(%r)\\n"
        "    print('imported', flush=True)\\n"
        "except ImportError as error:\\n"
        "    print('ImportError:', error, flush=True)\\n" % module)
    exec(way)
    __import__(module)
    print('main interpreter: imported', flush=True)
""")


@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("module", MODULES)
def test_sub_interpreter_import_is_refused(module, way):
    if not _available(WAY_MODULES[way]):
        pytest.skip(f"CPython {sys.version_info[0]}.{sys.version_info[1]} has no {WAY_MODULES[way]}")
    ended = child_script.run(PROGRAM, args=(module, WAYS[way]), timeout=60.0)
    assert not ended.hung, "the import did not end within 60 s"
    assert ended.returncode == 0, ended.stderr
    lines = ended.stdout.splitlines()
    assert lines[0] in (REFUSED.format(module.rsplit(".", 1)[-1]), REFUSED_BY_CPYTHON.format(module))
    assert lines[1:] == ["main interpreter: imported"]

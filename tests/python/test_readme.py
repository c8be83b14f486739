"""The README's Python examples hold on the interpreter running the tests.

Every ```python block of README.md runs, in the README's order and in one namespace, as a reader
going through it would: a block with `>>>` prompts as a doctest (its shown output must match,
with `...` as a wildcard), any other block as a script that must not raise. A block preceded by
`<!-- example: not run: REASON -->` is left out everywhere, one preceded by
`<!-- example: CPython only: REASON -->` on PyPy.
"""

import doctest
import io
import re
import sys
from contextlib import redirect_stdout
from pathlib import Path

import pytest
from conftest import PYPY

README = Path(__file__).resolve().parent.parent.parent / "README.md"

MARK = re.compile(r"<!-- example: (not run|CPython only): (.+?) -->$")


def python_blocks(text):
    """(line number of the first code line, code, mark or None) of each ```python block."""
    lines = text.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            mark = MARK.match(lines[i - 1].strip()) if i else None
            start = i + 1
            end = lines.index("```", start)
            blocks.append((start + 1, "\n".join(lines[start:end]) + "\n", mark and mark.group(1)))
            i = end
        i += 1
    return blocks


@pytest.fixture
def interpreter_state():
    """The examples set the integer digit limit and may install an excepthook: put both back."""
    hook = sys.excepthook
    limit = sys.get_int_max_str_digits() if hasattr(sys, "get_int_max_str_digits") else None
    yield
    sys.excepthook = hook
    if limit is not None:
        sys.set_int_max_str_digits(limit)


def test_readme_examples(interpreter_state):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    namespace = {"__name__": "readme"}
    parser = doctest.DocTestParser()
    failures = []
    examples = scripts = 0
    for line, code, mark in blocks:
        if mark == "not run" or (mark == "CPython only" and PYPY):
            continue
        where = "README.md, block at line %d" % line
        if ">>> " in code:
            test = parser.get_doctest(code, namespace, where, str(README), line - 1)
            runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
            report = []
            result = runner.run(test, out=report.append, clear_globs=False)
            namespace.update(test.globs)
            examples += result.attempted
            if result.failed:
                failures.append("".join(report))
        else:
            scripts += 1
            try:
                with redirect_stdout(io.StringIO()):
                    exec(compile(code, where, "exec"), namespace)
            except Exception as e:
                failures.append("%s raised %r" % (where, e))
    assert not failures, "\n".join(failures)
    # The README holds examples of both kinds; finding none means the blocks were not found.
    assert examples >= 20 and scripts >= 1, (examples, scripts)

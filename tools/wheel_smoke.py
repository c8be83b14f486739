"""Checks an installed tarnix from outside the source tree: run with `python -I` in a fresh virtual
environment. Prints "ok", the interpreter and the module's file name."""
import os
import subprocess
import sys
import sysconfig

import tarnix
from tarnix import Fragment, dumps, loads

site = sysconfig.get_paths()["platlib"]
assert sys.prefix != sys.base_prefix, "not in a virtual environment"
assert os.path.samefile(os.path.dirname(tarnix.__file__), site), (tarnix.__file__, site)
for stub in ("tarnix.pyi", os.path.join("tarnix-stubs", "__init__.pyi")):
    assert os.path.isfile(os.path.join(site, stub)), f"{stub} not installed"
assert tarnix.__all__ == ["loads", "dumps", "Fragment"]

doc = '{"a":[1,-2.5,1e+100,"\\u00e9\\n",null,true,false],"big":123456789012345678901234567890}'
value = loads(doc)
assert value == {"a": [1, -2.5, 1e100, "é\n", None, True, False], "big": 123456789012345678901234567890}
encoded = dumps(value)
assert encoded == b'{"a":[1,-2.5,1e+100,"\xc3\xa9\\u000a",null,true,false],"big":123456789012345678901234567890}'
assert loads(encoded) == value
assert dumps([Fragment(b' {"k": [1, 2]} '), 0.1]) == b'[ {"k": [1, 2]} ,0.1]'
try:
    loads(b'{"a": [1, 2}')
except ValueError as e:
    assert str(e) == "expected list item" and e.__notes__[-1] == "at input location 12", (e, e.__notes__)
else:
    raise AssertionError("malformed JSON was accepted")

# The entry point is the module's only exported symbol, whichever toolchain built it.
nm = subprocess.run(["nm", "-D", "--defined-only", tarnix.__file__], capture_output=True, text=True, check=True)
exported = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
assert exported == ["PyInit_tarnix"], exported

print("ok", sys.implementation.name, "%d.%d.%d" % sys.version_info[:3], os.path.basename(tarnix.__file__))

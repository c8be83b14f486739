# Type information for the tarnix extension module. Installed twice by the build: beside the
# module as tarnix.pyi, and as the stub-only package tarnix-stubs, where mypy looks for the types
# of a single-file module.
from collections.abc import Callable
from typing import Any, final

__all__ = ["loads", "dumps", "Fragment"]

def loads(json: str | bytes, /, object_hook: Callable[[dict[str, Any]], Any] | None = None) -> Any:
    """Deserialize a JSON-encoded value.

    `json` is a str or bytes holding exactly one JSON value (RFC 8259), UTF-8 if bytes.
    `object_hook`, a plain function, receives every decoded object (innermost first) and its
    result takes the object's place.

    Raises:
        ValueError: malformed JSON ("unexpected EOF", "expected list item", ...), a number too
            large for a float ("invalid number"), or an integer longer than the interpreter
            converts. Errors in the input carry the note "at input location N", N being a byte
            offset into the UTF-8 input, as the last entry of `__notes__`.
        UnicodeDecodeError: a string in bytes input is not valid UTF-8 (with the note).
        TypeError: `json` is not str or bytes ("expected a str or bytes"), `object_hook` is not
            a plain function, or the arguments do not fit the signature.
        Exception: whatever `object_hook` raises, unchanged, with the note.
    """

def dumps(
    value: Any, /, object_hook: Callable[[Any], Any] | None = None, check_circular: bool = True
) -> bytes:
    """Serialize a value as JSON: compact UTF-8 bytes.

    Writes None, bool, str, int, float, list, tuple, dict (str, bool, None or int keys) and
    Fragment. `object_hook`, a plain function, receives each value of another type and returns
    what is written in its place (not passed to the hook again). `check_circular` reports a
    container met inside itself.

    Raises:
        ValueError: a value of an unsupported type and no hook ("cannot serialize type as JSON:
            ..."), a key of an unsupported type ("cannot serialize key type: ..."), NaN or an
            infinity ("non-finite floating point number"), or a cycle ("cycle detected").
        TypeError: `object_hook` is not a plain function, `check_circular` is not a bool, or the
            arguments do not fit the signature.
        Exception: whatever `object_hook` raises, unchanged.
    """

@final
class Fragment:
    """Already-encoded JSON that `dumps` copies into its output unchanged.

    `Fragment(bytes, /, validate=True)` keeps a reference to the bytes object itself. With
    `validate` true they must hold exactly one JSON value, checked as `loads` checks its input.

    Raises:
        ValueError: malformed JSON, with the note "at input location N" in `__notes__`.
        UnicodeDecodeError: a string in the bytes is not valid UTF-8 (with the note).
        TypeError: `bytes` is not a bytes object, `validate` is not a bool, or the arguments do
            not fit the signature.
    """

    def __new__(cls, bytes: bytes, /, validate: bool = True) -> Fragment: ...

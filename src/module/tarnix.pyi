# Type information for the tarnix extension module. Installed twice by the build: beside the
# module as tarnix.pyi, and as the stub-only package tarnix-stubs, where mypy looks for the types
# of a single-file module.
from collections.abc import Callable
from typing import Any, final

__all__ = ["loads", "dumps", "Fragment"]

def loads(json: str | bytes, /, object_hook: Callable[[dict[str, Any]], Any] | None = None) -> Any:
    """Deserialize a JSON-encoded value.

    `object_hook`, a plain function, receives every decoded object (innermost first) and its
    result takes the object's place.
    """

def dumps(
    value: Any, /, object_hook: Callable[[Any], Any] | None = None, check_circular: bool = True
) -> bytes:
    """Serialize a value as JSON: compact UTF-8 bytes.

    `object_hook`, a plain function, receives each value of an unsupported type and returns
    what is written in its place.  `check_circular` reports a container met inside itself.
    """

@final
class Fragment:
    """Already-encoded JSON that `dumps` copies into its output unchanged."""

    def __new__(cls, bytes: bytes, /, validate: bool = True) -> Fragment: ...

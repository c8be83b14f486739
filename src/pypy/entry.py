"""PyPy's entries: loads and dumps as Python functions, which the JIT compiles with the builder
(builder.py) and the writer (writer.py) that they call.

On PyPy a C function's every argument and result crosses the C-API layer, and so does every call
from C into Python code: a copy each way, a str beyond Latin-1 kept for good, a subclass read
through its overrides. Here the common calls are taken in Python: loads hands the input's bytes to
the native reading through cffi (pypy/bridge.h), which passes memory and numbers only, and the
builder makes the objects from the tape; dumps has the writer write the value. Whatever else a
call needs (arguments bound otherwise, a wrong argument, a malformed document, a type that only
the encoder reports) goes to the module's C entries, native_loads and native_dumps, which give
the very results and errors of the C functions they are.
"""

from types import FunctionType

from _cffi_backend import FFI
from _pypyjson import loads as interpreter_loads

# Set by setup(), which the module calls once this code has run.
native_loads = native_dumps = build = Failed = write = None
ffi = read_tape = plain_document = release = None
# kPlainLength of pypy/bridge.h: longer documents are not asked whether they are plain.
PLAIN_LENGTH = 0


def setup(builder, writer, names, addresses):
    """Binds the module's parts: the builder's and the writer's modules; the C entries and
    helpers (names); the bridge's functions as addresses."""
    global native_loads, native_dumps, build, Failed, write, ffi, read_tape, plain_document, release
    global PLAIN_LENGTH
    native_loads, native_dumps = names["loads"], names["dumps"]
    PLAIN_LENGTH = names["plain_length"]
    build, Failed, write = builder.build, builder.Failed, writer.write
    ffi = FFI()
    read_tape = ffi.cast("int64_t *(*)(char *, size_t, int)", addresses["read_tape"])
    plain_document = ffi.cast("int (*)(char *, size_t)", addresses["plain_document"])
    release = ffi.cast("void (*)(int64_t *)", addresses["release"])
    writer.Fragment = names["Fragment"]
    writer.contents = names["contents"]
    writer.type_error = names["type_error"]
    writer.ffi = ffi
    writer.place_numbers = ffi.cast(
        "int64_t *(*)(char *, size_t, double *, size_t, int64_t *, size_t)",
        addresses["place_numbers"])
    writer.escape_text = ffi.cast("int64_t *(*)(char *, size_t)", addresses["escape_text"])
    writer.release = release
    writer.memory_error = memory_error


def memory_error(record, noted=False):
    """Raises the MemoryError of a fault record (pypy/bridge.h), as the C entries raise it: for
    loads (noted), with the note of the input location reached."""
    size = record[1]
    error = MemoryError(
        "capacity overflow" if size == -2 else f"memory allocation of {size} bytes failed")
    if noted:
        error.__notes__ = [f"at input location {record[2]}"]  # what add_note() makes of it
    raise error


def plain_loads(text, json):
    """The value of a plain document (pypy/bridge.h), read by the interpreter's own JSON reader.

    For such a document its objects are those the builder makes: the same grammar accepted (the
    interpreter's reads more, NaN, infinities and lone surrogates, which a plain document has
    not), floats correctly rounded, big ints by the int type, the last of equal keys kept in the
    place of the first. Made in RPython, they cost less than made here (a 40-byte object: 100 ns
    against 180), and a dict of keys that other dicts of the call have too takes its compact
    layout of them."""
    try:
        return interpreter_loads(text)
    except MemoryError:
        # It does not say where it stopped: the decoder reads the (small) document again, and
        # reports its own MemoryError, with the location, if memory is still short.
        return native_loads(json)


def loads(*args, **kwargs):
    if len(args) == 1:
        if kwargs:
            if len(kwargs) != 1 or "object_hook" not in kwargs:
                return native_loads(*args, **kwargs)
            hook = kwargs["object_hook"]
        else:
            hook = None
    elif len(args) == 2 and not kwargs:
        hook = args[1]
    else:
        return native_loads(*args, **kwargs)
    if hook is not None and type(hook) is not FunctionType:
        return native_loads(*args, **kwargs)
    json = args[0]
    t = type(json)
    # The input's bytes, read through its base type: PyPy keeps a str as UTF-8, so that encoding
    # it is a copy. A lone surrogate passes as the three bytes PyPy keeps, which the reading
    # refuses, and the C entry raises the error of the str's encoding. What the C entry reads on
    # a failure is the same text, in an object of the base type (a bytes subclass is copied).
    try:
        if t is bytes:
            data = json
        elif t is str:
            data = json.encode("utf-8", "surrogatepass")
        elif issubclass(t, str):
            json = str.__str__(json)
            data = json.encode("utf-8", "surrogatepass")
        elif issubclass(t, bytes):
            json = data = bytes(memoryview(json))
        else:
            return native_loads(json, hook)
        # A bytes object is handed over as it is: ffi.from_buffer() of a new one (a str's
        # encoding) cost 30 ns more on PyPy 7.3.11 and 220 ns more on PyPy 8.
        length = len(data)
        if hook is None and length <= PLAIN_LENGTH and plain_document(data, length):
            return plain_loads(data.decode("utf-8") if data is json else json, json)
        block = read_tape(data, length, hook is not None)
    except MemoryError as e:
        # Before any of the document is read: every MemoryError of loads says where it stopped.
        if not getattr(e, "__notes__", None):
            e.__notes__ = ["at input location 0"]
        raise
    if not block:
        # Not one well-formed value: the decoder reports it, with the hook calls before it.
        return native_loads(json, hook)
    # The tape is copied and its block released before any object is made.
    try:
        if block[0] < 0:
            memory_error(block, True)
        tape = ffi.unpack(ffi.cast("char *", block + 1), block[0])
    except MemoryError as e:
        if not getattr(e, "__notes__", None):
            e.__notes__ = [f"at input location {length}"]
        raise
    finally:
        release(block)
    value = build(tape, hook, length)
    tape = None
    if type(value) is Failed:
        # Raised as the decoder raises it: with the note "at input location N" (by add_note()
        # where the exception has it, else added to its __notes__, made when missing; whatever
        # fails there is passed over), and without the builder's frame in its traceback. Done
        # here, not by the C entry: an exception that crosses the C-API layer takes its whole
        # traceback along, frame by frame on the native stack. Nothing here calls Python code of
        # its own, which near the recursion limit could fail again.
        error = value.error
        note = f"at input location {value.location}"
        value = None
        try:
            add = error.add_note
        except AttributeError:
            try:
                notes = error.__notes__
            except AttributeError:
                try:
                    error.__notes__ = [note]
                except Exception:
                    pass
            except Exception:
                pass
            else:
                if issubclass(type(notes), list):
                    try:
                        list.append(notes, note)
                    except Exception:
                        pass
        except Exception:
            pass
        else:
            try:
                add(note)
            except Exception:
                pass
        traceback = error.__traceback__
        raise BaseException.with_traceback(
            error, None if traceback is None else traceback.tb_next)
    return value


def dumps(*args, **kwargs):
    n = len(args)
    if n == 1 and not kwargs:
        hook = None
        check_circular = True
    else:
        if n == 0 or n > 3:
            return native_dumps(*args, **kwargs)
        hook = args[1] if n > 1 else None
        check_circular = args[2] if n > 2 else True
        for name in kwargs:
            if name == "object_hook" and n == 1:
                hook = kwargs[name]
            elif name == "check_circular" and n < 3:
                check_circular = kwargs[name]
            else:
                return native_dumps(*args, **kwargs)
        if hook is not None and type(hook) is not FunctionType:
            return native_dumps(*args, **kwargs)
        if check_circular is not True and check_circular is not False:
            return native_dumps(*args, **kwargs)
    value = args[0]
    data = write(value, hook, check_circular)
    if data is None:
        return native_dumps(value, hook, check_circular)
    return data

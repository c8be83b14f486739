"""The objects of a JSON document, made from its tape (src/de/tape.h) by Python code.

On PyPy every object made in C costs a crossing of the C-API layer; made here, by a loop that
the JIT compiles, they cost far less. The module compiles this file once and calls build()
through the C API. Nothing here outlives a call: a hook may call loads again, and threads may
build at the same time.

build(address, hook): where the module's block that holds the tape is (valid during the call,
which copies it at once: one int crosses the C-API layer, where a bytes object made in C would be
copied and hashed whole on its way in), and the object hook or None. The tape holds, one after
another:
  head      four int64s: the size of the block, the counts of strings, operands and codes
  ends      int64s: where each of the distinct strings ends in `text` (in bytes, from its start)
  operands  int64s, in the order of the codes that take one: a string index, an int's value, a
            float's bits (for a value in a dict, its key's string index first)
  codes     one per token, in document order
  text      the distinct strings as UTF-8 (well formed), one after another
The operands are read where they lie, with struct (which the JIT turns into a plain load), not
copied into arrays: an array costs an allocation with a finalizer, more than a small document's
reading.

Returns the value; or, when Python code that it runs raised (the hook, the int type), a Failed
holding the index of the failing code and the exception, for the module to report at that code's
input location. (The value itself is returned, not a list holding it: on PyPy 7.3.11 an item
that C code takes out of a list made here keeps its whole tree alive for good.)
"""

from struct import unpack_from

from _cffi_backend import FFI

_ffi = FFI()

# The codes of src/de/tape.h (op::).
STRING, INT, FLOAT, TRUE, FALSE, NULL, BIG_INT = 0, 1, 2, 3, 4, 5, 6
EMPTY_LIST, EMPTY_DICT, OPEN_LIST, OPEN_DICT = 7, 8, 9, 10
IN_OBJECT, CLOSE_LIST = 16, 32


class Failed:
    __slots__ = ("index", "error")

    def __init__(self, index, error):
        self.index = index
        self.error = error


def build(address, hook):
    # No cdata is kept in a local: nothing here can reach the block once the call is over.
    tape = _ffi.unpack(_ffi.cast("char *", address), _ffi.cast("int64_t *", address)[0])
    strings, operands, codes = unpack_from("<qqq", tape, 8)
    k = 32 + 8 * strings  # where the operands start: the next operand
    first = k + 8 * operands  # where the codes start
    n = first + codes  # where they end and the text starts
    # Each distinct string is decoded once and its str serves every occurrence (the json module
    # shares equal keys the same way): a new str per occurrence cost three times the whole build.
    # Decoded one by one from their bytes: slicing one decoded text by characters is slower once
    # it holds any non-ASCII character, and was no quicker for ASCII text.
    strs = [None] * strings
    start = n
    for i in range(strings):
        end = n + unpack_from("<q", tape, 32 + 8 * i)[0]
        strs[i] = tape[start:end].decode("utf-8")
        start = end
    p = first
    root = []
    container = root  # the container being filled: the root list holds the top-level value
    outer = []  # the containers around it
    keys = []  # the keys under which containers opened in a dict will be stored
    try:
        while p < n:
            code = tape[p]
            p += 1
            if code < IN_OBJECT:
                if code == STRING:
                    container.append(strs[unpack_from("<q", tape, k)[0]])
                    k += 8
                elif code == INT:
                    container.append(unpack_from("<q", tape, k)[0])
                    k += 8
                elif code == FLOAT:
                    container.append(unpack_from("<d", tape, k)[0])
                    k += 8
                elif code == TRUE:
                    container.append(True)
                elif code == FALSE:
                    container.append(False)
                elif code == NULL:
                    container.append(None)
                elif code == OPEN_DICT:
                    outer.append(container)
                    container = {}
                elif code == OPEN_LIST:
                    outer.append(container)
                    container = []
                elif code == EMPTY_LIST:
                    container.append([])
                elif code == EMPTY_DICT:
                    container.append({} if hook is None else hook({}))
                else:  # BIG_INT
                    container.append(int(strs[unpack_from("<q", tape, k)[0]]))
                    k += 8
            elif code < CLOSE_LIST:
                key = strs[unpack_from("<q", tape, k)[0]]
                k += 8
                code -= IN_OBJECT
                if code == STRING:
                    container[key] = strs[unpack_from("<q", tape, k)[0]]
                    k += 8
                elif code == INT:
                    container[key] = unpack_from("<q", tape, k)[0]
                    k += 8
                elif code == FLOAT:
                    container[key] = unpack_from("<d", tape, k)[0]
                    k += 8
                elif code == TRUE:
                    container[key] = True
                elif code == FALSE:
                    container[key] = False
                elif code == NULL:
                    container[key] = None
                elif code == OPEN_DICT:
                    outer.append(container)
                    keys.append(key)
                    container = {}
                elif code == OPEN_LIST:
                    outer.append(container)
                    keys.append(key)
                    container = []
                elif code == EMPTY_LIST:
                    container[key] = []
                elif code == EMPTY_DICT:
                    container[key] = {} if hook is None else hook({})
                else:  # BIG_INT
                    container[key] = int(strs[unpack_from("<q", tape, k)[0]])
                    k += 8
            else:
                # A container is finished: a dict goes through the hook, then it is stored in
                # the one around it.
                value = container
                container = outer.pop()
                if code & 1 and hook is not None:
                    value = hook(value)
                if code < CLOSE_LIST + IN_OBJECT:
                    container.append(value)
                else:
                    container[keys.pop()] = value
            # Nothing of one step is left in a local for the next: the JIT's compiled loop carries
            # every local from step to step, and what one kind of step left there made the others
            # dearer (twitter's build: a sixth fewer instructions without it).
            code = key = value = None
    except BaseException as e:  # whatever it is, the module reports it with its location
        # The exception's traceback holds this frame (through the hook's, say) for as long as the
        # caller keeps it: it should not hold the tape and the half-built value too.
        tape = strs = root = container = outer = keys = value = None
        return Failed(p - 1 - first, e)
    return root[0]

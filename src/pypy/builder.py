"""The objects of a JSON document, made from its tape (src/de/tape.h) by Python code, for loads
on PyPy.

Made here, by a loop that the JIT compiles, objects cost far less than made in C, where each
would cross the C-API layer. Nothing here outlives a call: a hook may call loads again, and
threads may build at the same time.

build(tape, hook, length): the tape, as a cffi pointer to the int64s of the native block of
pypy/bridge.h after its size, read in place (a copy of a large tape would be a large block freed
again, which keeps the C library's allocator from giving the thread's memory back); the object
hook or None; and the length of the input. The tape holds, one after another:
  head       four int64s: the counts of strings, operands, locations and codes
  ends       int64s: where each of the distinct strings ends in `text` (in bytes, from its start)
  operands   int64s, in the order of the codes that take one: a string index, an int's value, a
             float's bits (for a value in a dict, its key's string index first)
  locations  int64s: the input offset after each code that runs Python code (a big int; with a
             hook, every finished dict), where its failure is reported
  codes      one per token, in document order
  text       the distinct strings as UTF-8 (well formed), one after another
The JIT turns each read through the pointers into a plain load.

Returns the value; or, when Python code that it runs raised (the hook, the int type), a Failed
holding the exception and the input location to report it at.
"""

# Set by the module once this code has run: cffi's FFI object.
ffi = None

# The codes of src/de/tape.h (op::).
STRING, INT, FLOAT, TRUE, FALSE, NULL, BIG_INT = 0, 1, 2, 3, 4, 5, 6
EMPTY_LIST, EMPTY_DICT, OPEN_LIST, OPEN_DICT = 7, 8, 9, 10
IN_OBJECT, CLOSE_LIST, CLOSE_DICT = 16, 32, 33


class Failed:
    __slots__ = ("error", "location")


def build(tape, hook, length):
    strings, operands, locations, codes = tape[0], tape[1], tape[2], tape[3]
    ends = tape + 4  # where each string ends
    ints = ends + strings  # the operands
    doubles = ffi.cast("double *", ints)
    ops = ffi.cast("unsigned char *", ints + operands + locations)  # the codes
    text = ffi.cast("char *", ops + codes)
    k = 0  # the next operand
    n = codes
    p = 0  # the next code
    root = []
    container = root  # the container being filled: the root list holds the top-level value
    # The containers around it, and the keys under which those opened in a dict will be stored,
    # as chains of pairs (the innermost first): a list as deep as the document would be a block
    # of its own, reallocated as it grows, and blocks that large freed by a thread keep the C
    # library's allocator from giving that thread's memory back.
    outer = None
    keys = None
    try:
        # Each distinct string is decoded once and its str serves every occurrence (the json
        # module shares equal keys the same way): a new str per occurrence cost three times the
        # whole build. Decoded one by one from their bytes: slicing one decoded text by
        # characters is slower once it holds any non-ASCII character, and was no quicker for
        # ASCII text.
        strs = [None] * strings
        start = 0
        for i in range(strings):
            end = ends[i]
            strs[i] = ffi.unpack(text + start, end - start).decode("utf-8")
            start = end
        while p < n:
            code = ops[p]
            p += 1
            if code < IN_OBJECT:
                if code == STRING:
                    container.append(strs[ints[k]])
                    k += 1
                elif code == INT:
                    container.append(ints[k])
                    k += 1
                elif code == FLOAT:
                    container.append(doubles[k])
                    k += 1
                elif code == TRUE:
                    container.append(True)
                elif code == FALSE:
                    container.append(False)
                elif code == NULL:
                    container.append(None)
                elif code == OPEN_DICT:
                    outer = (container, outer)
                    container = {}
                elif code == OPEN_LIST:
                    outer = (container, outer)
                    container = []
                elif code == EMPTY_LIST:
                    container.append([])
                elif code == EMPTY_DICT:
                    container.append({} if hook is None else hook({}))
                else:  # BIG_INT
                    container.append(int(strs[ints[k]]))
                    k += 1
            elif code < CLOSE_LIST:
                key = strs[ints[k]]
                k += 1
                code -= IN_OBJECT
                if code == STRING:
                    container[key] = strs[ints[k]]
                    k += 1
                elif code == INT:
                    container[key] = ints[k]
                    k += 1
                elif code == FLOAT:
                    container[key] = doubles[k]
                    k += 1
                elif code == TRUE:
                    container[key] = True
                elif code == FALSE:
                    container[key] = False
                elif code == NULL:
                    container[key] = None
                elif code == OPEN_DICT:
                    outer = (container, outer)
                    keys = (key, keys)
                    container = {}
                elif code == OPEN_LIST:
                    outer = (container, outer)
                    keys = (key, keys)
                    container = []
                elif code == EMPTY_LIST:
                    container[key] = []
                elif code == EMPTY_DICT:
                    container[key] = {} if hook is None else hook({})
                else:  # BIG_INT
                    container[key] = int(strs[ints[k]])
                    k += 1
            else:
                # A container is finished: a dict goes through the hook, then it is stored in
                # the one around it.
                value = container
                container, outer = outer
                if code & 1 and hook is not None:
                    value = hook(value)
                if code < CLOSE_LIST + IN_OBJECT:
                    container.append(value)
                else:
                    key, keys = keys
                    container[key] = value
            # Nothing of one step is left in a local for the next: the JIT's compiled loop carries
            # every local from step to step, and what one kind of step left there made the others
            # dearer (twitter's build: a sixth fewer instructions without it).
            code = key = value = None
    except RecursionError:
        # Met at the edge of the stack (a hook that calls loads again without end, say), where
        # PyPy could not raise it again: it goes on at once, without the location note.
        raise
    except BaseException as e:  # whatever it is, the entry reports it with its location
        # Nothing below calls Python code, which near the recursion limit could fail again. The
        # exception's traceback holds this frame (through the hook's, say) for as long as the
        # caller keeps it: it should not hold the half-built value too.
        strs = root = container = outer = keys = value = None
        # The location recorded for the failing code when it is a step that runs Python code;
        # otherwise (only memory exhaustion or an asynchronous exception stops another code) that
        # of the next such step, or the end of the input.
        located = 0
        hooked = hook is not None
        for i in range(p - 1):
            base = ops[i] & ~IN_OBJECT
            if base == BIG_INT or (hooked and (base == EMPTY_DICT or base == CLOSE_DICT)):
                located += 1
        failed = object.__new__(Failed)
        failed.error = e
        failed.location = ints[operands + located] if located < locations else length
        tape = ends = ints = doubles = ops = text = None
        return failed
    return root[0]

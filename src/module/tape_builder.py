"""The objects of a JSON document, made from its tape (src/de/tape.h) by Python code.

On PyPy every object made in C costs a crossing of the C-API layer; made here, by a loop that
the JIT compiles, they cost far less. The module compiles this file once and calls build()
through the C API. Nothing here outlives a call: a hook may call loads again, and threads may
build at the same time.

build(tape, hook): the tape as one bytearray whose storage the module wrote in place (four objects
would each cost a crossing, and a bytes object made in C is copied and hashed whole on its way
in), and the object hook or None. The tape holds, one after another:
  head      four int64s: the counts of strings, operands, floats and codes
  operands  int64s: first where each of the distinct strings ends in `text` (in bytes, from its
            start), then the codes' operands in order: string indexes and ints
  floats    doubles: the floats in order
  codes     one per token, in document order
  text      the distinct strings as UTF-8 (well formed), one after another
(Not arrays filled by the module: on PyPy 7.3.11 an array whose buffer C code has written stays
in memory for good once it has been handed to Python code.)

Returns the value; or, when Python code that it runs raised (the hook, the int type), a Failed
holding the index of the failing code and the exception, for the module to report at that code's
input location. (The value itself is returned, not a list holding it: on PyPy 7.3.11 an item
that C code takes out of a list made here keeps its whole tree alive for good.)
"""

from array import array

# The codes of src/de/tape.h (op::).
STRING, INT, FLOAT, TRUE, FALSE, NULL, BIG_INT = 0, 1, 2, 3, 4, 5, 6
EMPTY_LIST, EMPTY_DICT, OPEN_LIST, OPEN_DICT = 7, 8, 9, 10
IN_OBJECT, CLOSE_LIST = 16, 32


class Failed:
    __slots__ = ("index", "error")

    def __init__(self, index, error):
        self.index = index
        self.error = error


def build(tape, hook):
    tape = bytes(tape)  # indexed and sliced faster than the bytearray it comes in
    strings, count, float_count, code_count = array("q", tape[:32])
    at = 32 + 8 * count
    operands = array("q", tape[32:at])
    floats = array("d", tape[at:at + 8 * float_count])
    first = at + 8 * float_count  # where the codes start
    n = first + code_count  # where they end and the text starts
    # Each distinct string is decoded once and its str serves every occurrence (the json module
    # shares equal keys the same way): a new str per occurrence cost three times the whole build.
    # Decoded one by one from their bytes: slicing one decoded text by characters is slower once
    # it holds any non-ASCII character.
    strs = [None] * strings
    start = n
    for i in range(strings):
        end = n + operands[i]
        strs[i] = tape[start:end].decode("utf-8")
        start = end
    k = strings  # the next operand
    f = 0  # the next float
    root = []
    container = root  # the container being filled: the root list holds the top-level value
    outer = []  # the containers around it
    keys = []  # the keys under which containers opened in a dict will be stored
    p = first  # the next code
    try:
        while p < n:
            code = tape[p]
            p += 1
            if code < IN_OBJECT:
                if code == STRING:
                    container.append(strs[operands[k]])
                    k += 1
                elif code == INT:
                    container.append(operands[k])
                    k += 1
                elif code == FLOAT:
                    container.append(floats[f])
                    f += 1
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
                    container.append(int(strs[operands[k]]))
                    k += 1
            elif code < CLOSE_LIST:
                key = strs[operands[k]]
                k += 1
                code -= IN_OBJECT
                if code == STRING:
                    container[key] = strs[operands[k]]
                    k += 1
                elif code == INT:
                    container[key] = operands[k]
                    k += 1
                elif code == FLOAT:
                    container[key] = floats[f]
                    f += 1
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
                    container[key] = int(strs[operands[k]])
                    k += 1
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
    except BaseException as e:  # whatever it is, the module reports it with its location
        # The exception's traceback holds this frame (through the hook's, say) for as long as the
        # caller keeps it: it should not hold the tape and the half-built value too.
        tape = operands = floats = strs = root = container = outer = keys = value = None
        return Failed(p - 1 - first, e)
    return root[0]

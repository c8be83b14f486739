"""The objects of a JSON document, made from its tape (src/de/tape.h) by Python code, for loads
on PyPy.

Made here, by a loop that the JIT compiles, objects cost far less than made in C, where each
would cross the C-API layer. Nothing here outlives a call: a hook may call loads again, and
threads may build at the same time.

build(tape, hook, length): the tape as bytes (a copy of the native block of pypy/bridge.h after
its size, released at once: read from a copy with struct, the numbers of canada's tape cost a
tenth less than read in place through cffi), the object hook or None, and the length of the
input. The tape holds, one after another:
  head       six int64s: the counts of strings, operands, locations, dicts, shape words and
             codes
  ends       int64s: where each of the distinct strings ends in `text` (in bytes, from its start)
  operands   int64s, in the order of the codes that take one: a string index, an int's value, a
             float's bits (for a value in a dict, its key's string index first)
  locations  int64s: the input offset after each code that runs Python code (a big int; with a
             hook, every finished dict), where its failure is reported
  dicts      int64s, one per OPEN_DICT in order (none for a small document): the index of its
             key sequence among the shapes, or -1
  shapes     int64s: the key sequences that several dicts have: their count, where each starts
             in the key list (and where the last ends), then the key list (string indices)
  codes      one per token, in document order
  text       the distinct strings as UTF-8 (well formed), one after another
The operands are read where they lie, with struct (which the JIT turns into a plain load), not
copied into arrays: an array costs an allocation with a finalizer, more than a small document's
reading.

Returns the value; or, when Python code that it runs raised (the hook, the int type), a Failed
holding the exception and the input location to report it at.
"""

from struct import unpack_from

from _pypyjson import loads as shaped_dict, raw_encode_basestring_ascii

# The codes of src/de/tape.h (op::).
STRING, INT, FLOAT, TRUE, FALSE, NULL, BIG_INT = 0, 1, 2, 3, 4, 5, 6
EMPTY_LIST, EMPTY_DICT, OPEN_LIST, OPEN_DICT = 7, 8, 9, 10
IN_OBJECT, CLOSE_LIST, CLOSE_DICT = 16, 32, 33


class Failed:
    __slots__ = ("error", "location")


class Shapes:
    """The dicts' shapes of a large document's tape: each OPEN_DICT takes the next one. Kept in one
    object, so that a document without shapes carries nothing more from step to step of the
    build's loop than None (four more locals there cost gen-numbers 5 %)."""

    __slots__ = ("tape", "next", "at", "layouts", "strs")

    def __init__(self, tape, next_shape, shapes_at, strs):
        self.tape = tape
        self.next = next_shape  # offset of the next dict's shape
        self.at = shapes_at
        # The text of an object with the keys of each shape, made at its first dict.
        self.layouts = [None] * unpack_from("<q", tape, shapes_at)[0]
        self.strs = strs

    def new_dict(self):
        """The empty dict for the next dict of the tape. A dict whose keys other dicts of the
        document have too is made by the interpreter's own JSON reader from an object of those
        keys, in its layout for them: one list of values beside the keys that all such dicts
        share (when a member is added or removed later, the dict turns into an ordinary one, in
        the same order). Its members are then stored in that order, each replacing a
        placeholder. A dict that grows member by member takes three times the memory; made so, a
        dict takes a little more time, so only large documents have shapes (pypy/bridge.cpp)."""
        tape = self.tape
        shape = unpack_from("<q", tape, self.next)[0]
        self.next += 8
        if shape < 0:
            return {}
        layouts = self.layouts
        layout = layouts[shape]
        if layout is None:
            keys_at = self.at + 8 * (len(layouts) + 2)  # after the count and the starts
            start, end = unpack_from("<qq", tape, self.at + 8 + 8 * shape)
            strs = self.strs
            members = [
                raw_encode_basestring_ascii(strs[unpack_from("<q", tape, keys_at + 8 * i)[0]])
                for i in range(start, end)]
            layout = layouts[shape] = '{"' + '":0,"'.join(members) + '":0}'
        return shaped_dict(layout)


def build(tape, hook, length):
    strings, operands, locations, dicts, shape_words, codes = unpack_from("<qqqqqq", tape, 0)
    k = 48 + 8 * strings  # where the operands start: the next operand
    shapes_at = k + 8 * (operands + locations + dicts)
    first = shapes_at + 8 * shape_words  # where the codes start
    n = first + codes  # where they end and the text starts
    p = first
    root = []
    container = root  # the container being filled: the root list holds the top-level value
    outer = []  # the containers around it
    keys = []  # the keys under which containers opened in a dict will be stored
    try:
        # Each distinct string is decoded once and its str serves every occurrence (the json
        # module shares equal keys the same way): a new str per occurrence cost three times the
        # whole build. Decoded one by one from their bytes: slicing one decoded text by
        # characters is slower once it holds any non-ASCII character, and was no quicker for
        # ASCII text.
        strs = [None] * strings
        start = n
        for i in range(strings):
            end = n + unpack_from("<q", tape, 48 + 8 * i)[0]
            strs[i] = tape[start:end].decode("utf-8")
            start = end
        shapes = (Shapes(tape, k + 8 * (operands + locations), shapes_at, strs) if shape_words
                  else None)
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
                    container = {} if shapes is None else shapes.new_dict()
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
                    container = {} if shapes is None else shapes.new_dict()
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
    except RecursionError:
        # Met at the edge of the stack (a hook that calls loads again without end, say), where
        # PyPy could not raise it again: it goes on at once, without the location note.
        raise
    except BaseException as e:  # whatever it is, the entry reports it with its location
        # Nothing below calls Python code, which near the recursion limit could fail again. The
        # exception's traceback holds this frame (through the hook's, say) for as long as the
        # caller keeps it: it should not hold the half-built value too.
        strs = root = container = outer = keys = value = shapes = None
        # The location recorded for the failing code when it is a step that runs Python code;
        # otherwise (only memory exhaustion or an asynchronous exception stops another code) that
        # of the next such step, or the end of the input.
        located = 0
        hooked = hook is not None
        for i in range(first, p - 1):
            base = tape[i] & ~IN_OBJECT
            if base == BIG_INT or (hooked and (base == EMPTY_DICT or base == CLOSE_DICT)):
                located += 1
        failed = object.__new__(Failed)
        failed.error = e
        failed.location = (unpack_from("<q", tape, 48 + 8 * (strings + operands + located))[0]
                           if located < locations else length)
        tape = None
        return failed
    return root[0]

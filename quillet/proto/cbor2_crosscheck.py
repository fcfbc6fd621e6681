"""Cross-checks the codec against cbor2, an independent CBOR implementation.

What our writer produces must read back in cbor2 as the expected structure;
what cbor2 (and hand-built forms it accepts: indefinite lengths, wide
integers) writes must read in our reader, which writes it back in its own
form for comparison. Usage: cbor2_crosscheck.py <crosscheck_tool> [checks module]
"""
import importlib.util
import math
import os
import struct
import subprocess
import sys

import cbor2

passed = 0
failed = 0


def report(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {what}: {detail}")


# ---- hand-built CBOR pieces ----

def d(value):
    return cbor2.dumps(value)


def head(major, n, width=None):
    """An item head; `width` forces a wider, non-minimal argument."""
    if width is None:
        width = 0 if n < 24 else 1 if n < 256 else 2 if n < 65536 else 4 if n < 2**32 else 8
    if width == 0:
        return bytes([major << 5 | n])
    info = {1: 24, 2: 25, 4: 26, 8: 27}[width]
    return bytes([major << 5 | info]) + n.to_bytes(width, "big")


def arr(*items):
    return head(4, len(items)) + b"".join(items)


def indef_arr(*items):
    return b"\x9f" + b"".join(items) + b"\xff"


def mp(*pairs):
    return head(5, len(pairs)) + b"".join(k + v for k, v in pairs)


def indef_map(*pairs):
    return b"\xbf" + b"".join(k + v for k, v in pairs) + b"\xff"


def f32(x):
    return b"\xfa" + struct.pack(">f", x)


def f16(x):
    return b"\xf9" + struct.pack(">e", x)


def wide(n, width):
    return head(0, n, width)


INDEF_TEXT = b"\x7f" + d("ab") + d("c") + b"\xff"
INDEF_BYTES = b"\x5f" + d(b"\x01") + d(b"\x02\x03") + b"\xff"
TAGGED = d(cbor2.CBORTag(1, 1700000000))
ODDITIES = [INDEF_TEXT, INDEF_BYTES, TAGGED, d(cbor2.undefined), f16(1.5), d(1.5),
            indef_arr(d(1), indef_map((d("k"), indef_arr()))), d(cbor2.CBORSimpleValue(16))]


def same(a, b):
    """Structural equality that treats floats by value."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and (
            a == b or (math.isnan(a) and math.isnan(b)))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) == type(b) and a == b


def has_float(v):
    if isinstance(v, float):
        return True
    if isinstance(v, list):
        return any(has_float(x) for x in v)
    if isinstance(v, dict):
        return any(has_float(x) for x in v.values())
    return False


def run(tool, mode, text=""):
    out = subprocess.run([tool, mode], input=text, capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def check_encoded(tool, expected):
    """Our writer → cbor2: structure, and the shortest definite form."""
    lines = dict(line.split(" ", 1) for line in run(tool, "encode"))
    for name, want in expected.items():
        if name not in lines:
            report(False, f"encode {name}", "not in the tool's table")
            continue
        ours = bytes.fromhex(lines[name])
        got = cbor2.loads(ours)
        report(same(got, want), f"encode {name}", f"cbor2 read {got!r}, expected {want!r}")
        if not has_float(want):
            report(d(want) == ours, f"encode {name} bytes",
                   f"ours {ours.hex()} cbor2 {d(want).hex()}")
    for name in lines:
        if name not in expected:
            report(False, f"encode {name}", "no expected structure")


def check_decoded(tool, cases):
    """cbor2's bytes → our reader. Each case: (type, bytes, expectation) where the
    expectation is ("ok", structure), ("skip", n) or ("error", text fragment)."""
    text = "".join(f"{t} {b.hex()}\n" for t, b, _ in cases)
    answers = run(tool, "roundtrip", text)
    for (type_name, data, (kind, want)), answer in zip(cases, answers):
        what = f"decode {type_name} {data.hex()}"
        verdict, _, rest = answer.partition(" ")
        if kind == "ok":
            if verdict != "ok":
                report(False, what, answer)
                continue
            got = cbor2.loads(bytes.fromhex(rest))
            report(same(got, want), what, f"wrote back {got!r}, expected {want!r}")
        elif kind == "skip":
            report(verdict == "skip" and rest == str(want), what, answer)
        else:
            report(verdict == "error" and want in rest, what, f"{answer!r}, expected error {want!r}")
    report(len(answers) == len(cases), "roundtrip answers", f"{len(answers)} of {len(cases)}")


# ---- the generic layer ----

ENCODED = {
    "scalars": [255, 65535, 4294967295, 18446744073709551615, -32768, -2147483648, -2**63, True,
                0.5, "h\u00e9", b"\x00\xff", b"\x0a\x00\x00\x01"],
    "scalars_small": [0, 24, 256, 65536, 23, -24, -25, False, -1.5, "", b"", b"\x00" * 4],
    "sample": [7, None, b"ab"],
    "sample_note": [7, b"\x01" + b"\x00" * 15, b"", "n"],
    "flags_default": [300],
    "flags_set": [300, 2, True],
    "circle": [1, [5, 9]],
    "empty": [2, []],
    "ip": [3, b"\x0a\x00\x00\x01"],
    "holder": [[2, []], 1, [[0, [0.25]], [1, [[3, b"\x01\x02\x03\x04"]]]], [0, [1.0]]],
    "answer": {0: 4, 1: b"B", 2: b"\x01\x02"},
    "answer_min": {2: b""},
}

SCALARS = [255, 65535, 4294967295, 18446744073709551615, -32768, -2147483648, -2**63, True]


def scalars(*, a8=d(1), f=f32(0.5), text=d("x"), fixed=d(b"\x01\x02\x03\x04")):
    return arr(a8, d(2), d(3), d(4), d(-5), d(-6), d(-7), d(False), f, text, d(b""), fixed)


SCALARS_BACK = [1, 2, 3, 4, -5, -6, -7, False, 0.5, "x", b"", b"\x01\x02\x03\x04"]

DECODED = [
    # The worked example of the mapping, and its tolerant readings.
    ("Sample", bytes.fromhex("8307F6426162"), ("ok", [7, None, b"ab"])),
    ("Sample", d([7, None, b"ab"]), ("ok", [7, None, b"ab"])),
    ("Sample", indef_arr(d(7), d(None), d(b"ab")), ("ok", [7, None, b"ab"])),
    ("Sample", arr(wide(7, 8), d(None), d(b"ab")), ("ok", [7, None, b"ab"])),
    ("Sample", arr(wide(7, 4), d(cbor2.undefined), d(b"ab"), d(None), *ODDITIES),
     ("ok", [7, None, b"ab"])),
    ("Sample", d([7, None, b"ab", "note", [1, {2: 3}]]), ("ok", [7, None, b"ab", "note"])),
    ("Sample", d([7]), ("error", "missing value at index 2 (Sample::data) in map or array starting at position 0")),
    ("Sample", d([]), ("error", "missing value at index 0 (Sample::id)")),
    ("Sample", d([7, b"\x00" * 15, b""]), ("error", "byte slice length does not match expected array length")),
    ("Sample", d([None, None, b""]), ("error", "unexpected type null at position 1: expected u32")),
    ("Sample", d([4294967296, None, b""]), ("error", "4294967296 overflows target type at position 1: when converting u64 to u32")),
    ("Sample", arr(d(7), d(None), INDEF_BYTES), ("error", "expected bytes (definite length)")),
    ("Sample", d([7, None, b"ab"])[:-1], ("error", "end of input bytes")),
    # Every scalar type at its bounds and in wide forms.
    ("Scalars", arr(*[d(v) for v in SCALARS], f32(0.5), d("h\u00e9"), d(b"\x00\xff"), d(b"\x0a\x00\x00\x01")),
     ("ok", SCALARS + [0.5, "h\u00e9", b"\x00\xff", b"\x0a\x00\x00\x01"])),
    ("Scalars", scalars(a8=wide(1, 8)), ("ok", SCALARS_BACK)),
    ("Scalars", scalars(a8=d(256)), ("error", "256 overflows target type")),
    ("Scalars", scalars(a8=d(-1)), ("error", "unexpected type i8 at position 1: expected u8")),
    ("Scalars", scalars(f=d(0.5)), ("error", "unexpected type f64")),
    ("Scalars", scalars(f=f16(0.5)), ("error", "unexpected type f16")),
    ("Scalars", scalars(text=INDEF_TEXT), ("error", "expected text (definite length)")),
    ("Scalars", scalars(text=b"\x62\xc3\x28"), ("error", "invalid utf-8")),
    ("Scalars", scalars(fixed=d(b"\x01\x02\x03")), ("error", "byte slice length does not match")),
    ("Scalars", arr(d(1), d(2), d(3), d(4), d(-32769)), ("error", "-32769 overflows target type")),
    # Enums: variants, fields, unknown numbers.
    ("Shape", d([1, [5, 0]]), ("ok", [1, [5, 0]])),
    ("Shape", d([1, [5, 4000000000]]), ("ok", [1, [5, 4000000000]])),
    ("Shape", arr(d(1), indef_arr(d(5), d(1), d("new"))), ("ok", [1, [5, 1]])),
    ("Shape", d([2, [1, 2]]), ("ok", [2, []])),
    ("Shape", d([2, "anything"]), ("ok", [2, []])),
    ("Shape", d([3, b"\x01\x02\x03\x04"]), ("ok", [3, b"\x01\x02\x03\x04"])),
    ("Shape", d([9, []]), ("skip", 9)),
    ("Shape", d([0, [1]]), ("skip", 0)),
    ("Shape", indef_arr(d(1), d([5, 0])), ("error", "decode error at position 0: expected enum (2-element array)")),
    ("Shape", d([1]), ("error", "expected enum (2-element array)")),
    ("Shape", d([1, [5, 0], 3]), ("error", "expected enum (2-element array)")),
    ("Shape", d([1, [5]]), ("error", "missing value at index 1 (Shape::Circle::colour)")),
    ("Shape", d([-3, []]), ("skip", -3)),
    # Optional fields and skippable enums.
    ("Holder", d([[7, [1, 2]], 5, []]), ("ok", [None, 5, []])),
    ("Holder", arr(d(None), d(1), indef_arr(arr(d(0), arr(f32(0.5))), d([99, [1, [2]]]), arr(d(0), arr(f32(0.25))))),
     ("ok", [None, 1, [[0, [0.5]], [0, [0.25]]]])),
    ("Holder", d([None, 1, [[1, [[9, []]]]]]), ("error", "unknown enum variant 9 at position 4: an unknown variant where the protocol doesn't allow skipping (see quillet_proto::cbor)")),
    ("Holder", d([None, 1, [], [8, {"x": 1}], "later"]), ("ok", [None, 1, []])),
    # Map records.
    ("Answer", d({7: "x", 2: b"\x01"}), ("ok", {2: b"\x01"})),
    ("Answer", d({1: None, 2: b"\x01"}), ("ok", {2: b"\x01"})),
    ("Answer", indef_map((d(2), d(b"\x01")), (d(0), wide(3, 2)), (d(9), indef_arr(INDEF_TEXT))), ("ok", {0: 3, 2: b"\x01"})),
    ("Answer", mp((d(2), d(b"A")), (d(2), d(b"B"))), ("ok", {2: b"B"})),
    ("Answer", d({0: 1}), ("error", "missing value at index 2 (Answer::noise)")),
    ("Answer", d({"k": 1, 2: b""}), ("error", "unexpected type string at position 1: expected u64")),
    ("Answer", d([1]), ("error", "expected map")),
]


def main():
    tool = sys.argv[1]
    encoded, decoded = dict(ENCODED), list(DECODED)
    # Further tables (the message catalogue) live beside this file.
    extra = os.path.join(os.path.dirname(os.path.abspath(__file__)), "messages_crosscheck.py")
    if os.path.exists(extra):
        spec = importlib.util.spec_from_file_location("messages_crosscheck", extra)
        module = importlib.util.module_from_spec(spec)
        sys.modules["messages_crosscheck"] = module
        spec.loader.exec_module(module)
        encoded.update(module.ENCODED)
        decoded += module.DECODED
    check_encoded(tool, encoded)
    check_decoded(tool, decoded)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

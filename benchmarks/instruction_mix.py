"""The instruction mix of the vector targets' hot loops, read from their object files.

Disassembles each x86-64 target object of a build (objdump -d) and, for each
stage kernel named in KERNELS, finds its main loop: of the innermost loops of
the function (a backward jump that encloses no other), the one with the most
vector float arithmetic. It counts, per pass of that loop and per output
element (the loop's full-width float stores times the lanes of a vector, each
output being stored once):

  arithmetic   float additions, subtractions, multiplications, square roots,
               maxima (the operations each output is made of; a fused
               multiply-add would show as such and must never appear)
  other vector compares, logic, blends, shuffles, conversions, packs, moves
               between registers
  loads        instructions that read memory (a separate load, or an
               arithmetic instruction with a memory operand, counted in both)
  stores       instructions that write memory
  stack        of those, the loads and stores of the stack (values that did not
               fit in the registers: weights, sums)

    python benchmarks/instruction_mix.py [--build build/tests] [--json PATH]
"""
import argparse
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
OBJECTS = "simd/CMakeFiles/sarnovix_simd_targets.dir/targets/x86_64"
LANES = {"avx2": ("ymm", 8), "avx512": ("zmm", 16)}

# (row name, text the function's demangled name contains).
KERNELS = [
    ("gaussian_blur: correlate 5x5, 4 rows", "correlate_row_block<{lanes}, 5, 5, 4>"),
    ("sobel_operator: gradient magnitude", "magnitude_rows<{lanes}, simd::{target}::(anonymous namespace)::NoDirections>"),
    ("non_max_suppression: suppress", "suppress<{suppress_lanes}>"),
    ("double_threshold: threshold", "threshold<{lanes}>"),
]
LANE_TYPES = {"avx2": "simd::avx2::(anonymous namespace)::Avx2Lanes",
              "avx512": "simd::avx512::(anonymous namespace)::Avx512Lanes"}
# The suppression's lanes where a target gives it lanes of its own.
SUPPRESS_LANE_TYPES = {"avx512": "simd::avx512::(anonymous namespace)::Avx512SeparateLoads"}

ARITHMETIC = re.compile(r"^v(add|sub|mul|sqrt|max|min|div)[ps]s$")
FUSED = re.compile(r"^vf(n?)m(add|sub)")
LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
JUMP = re.compile(r"^j[a-z]+$")


def disassemble(path):
    """{function name: [(address, mnemonic, operands)]} of an object file."""
    text = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", str(path)], check=True,
                          capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in text.splitlines():
        head = FUNCTION.match(line)
        if head:
            current = functions.setdefault(head.group(1), [])
            continue
        body = LINE.match(line)
        if body and current is not None:
            current.append((int(body.group(1), 16), body.group(2), body.group(3).split("#")[0].strip()))
    return functions


def operands(text):
    """The operands of an AT&T instruction, split at the commas outside parentheses."""
    parts, depth, start = [], 0, 0
    for k, c in enumerate(text):
        depth += c == "("
        depth -= c == ")"
        if c == "," and depth == 0:
            parts.append(text[start:k].strip())
            start = k + 1
    if text.strip():
        parts.append(text[start:].strip())
    return parts


# Instructions that read their last operand instead of writing it.
READ_ONLY = re.compile(r"^(cmp|test|v?u?comis[sd]|v?ptest|bt)[a-z]*$")


def classify(mnemonic, args):
    if JUMP.match(mnemonic) or mnemonic.startswith("call"):
        args = []  # a jump's target (a name with parentheses) is no memory operand
    memory = [k for k, a in enumerate(args) if "(" in a]
    store = bool(memory) and memory[-1] == len(args) - 1 and len(args) > 1 and not READ_ONLY.match(mnemonic)
    load = bool(memory) and not store or any(k < len(args) - 1 for k in memory)
    vector = mnemonic.startswith("v") or mnemonic.startswith("k")
    return {"arithmetic": bool(ARITHMETIC.match(mnemonic)), "fused": bool(FUSED.match(mnemonic)),
            "other": vector and not ARITHMETIC.match(mnemonic) and not FUSED.match(mnemonic)
            and not store and not (load and mnemonic.startswith("vmov")),
            "load": load, "store": store}


def main_loop(instructions):
    """The innermost loop with the most vector float arithmetic, as its instructions."""
    loops = []
    for index, (address, mnemonic, text) in enumerate(instructions):
        if not JUMP.match(mnemonic):
            continue
        target = text.split()[0] if text else ""
        try:
            target_address = int(target, 16)
        except ValueError:
            continue
        if target_address <= address:
            start = next(k for k, ins in enumerate(instructions) if ins[0] >= target_address)
            loops.append((start, index))
    innermost = [(s, e) for s, e in loops if not any(s <= s2 and e2 <= e and (s2, e2) != (s, e) for s2, e2 in loops)]
    best, best_count = None, -1
    for s, e in innermost:
        body = instructions[s:e + 1]
        count = sum(classify(m, operands(t))["arithmetic"] for _, m, t in body)
        if count > best_count:
            best, best_count = body, count
    return best or []


def mix(body, register, lanes):
    counts = {"instructions": len(body), "arithmetic": 0, "fused": 0, "other": 0, "loads": 0, "stores": 0,
              "stack_loads": 0, "stack_stores": 0}
    outputs = 0
    for _, mnemonic, text in body:
        args = operands(text)
        kind = classify(mnemonic, args)
        stack = any("(%rsp" in a or "(%rbp" in a for a in args)
        counts["arithmetic"] += kind["arithmetic"]
        counts["fused"] += kind["fused"]
        counts["other"] += kind["other"]
        counts["loads"] += kind["load"]
        counts["stores"] += kind["store"]
        counts["stack_loads"] += kind["load"] and stack
        counts["stack_stores"] += kind["store"] and stack
        # An output vector: a full-width float store into the image (not the stack).
        if kind["store"] and not stack and mnemonic in ("vmovups", "vmovaps") and args[0].startswith(f"%{register}"):
            outputs += lanes
    counts["outputs"] = outputs
    return counts


def object_dir(build):
    return Path(build) / OBJECTS


def mixes(build):
    rows = []
    for target, (register, lanes) in LANES.items():
        path = object_dir(build) / f"{target}.cpp.o"
        if not path.exists():
            continue
        functions = disassemble(path)
        for row, pattern in KERNELS:
            needle = pattern.format(lanes=LANE_TYPES[target], target=target,
                                    suppress_lanes=SUPPRESS_LANE_TYPES.get(target, LANE_TYPES[target]))
            names = sorted((n for n in functions if needle in n), key=len)
            if not names:
                continue
            counts = mix(main_loop(functions[names[0]]), register, lanes)
            rows.append(dict(counts, target=target, kernel=row, function=names[0]))
    return rows


def per_output(row, key):
    return row[key] / row["outputs"] if row["outputs"] else float("nan")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "tests"), help="the CMake build folder")
    parser.add_argument("--json", help="also write the counts as JSON to this file")
    args = parser.parse_args(argv)
    if shutil.which("objdump") is None:
        print("objdump is not installed (binutils)", file=sys.stderr)
        return 1
    rows = mixes(args.build)
    if not rows:
        print(f"no x86-64 target objects in {object_dir(args.build)}", file=sys.stderr)
        return 1
    print("| kernel | target | outputs / pass | arithmetic / output | other vector / output | loads / output "
          "| of the stack | stores / output | of the stack | fused |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['kernel']} | {r['target']} | {r['outputs']} | {per_output(r, 'arithmetic'):.3f} | "
              f"{per_output(r, 'other'):.3f} | {per_output(r, 'loads'):.3f} | {per_output(r, 'stack_loads'):.3f} | "
              f"{per_output(r, 'stores'):.3f} | {per_output(r, 'stack_stores'):.3f} | {r['fused']} |")
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

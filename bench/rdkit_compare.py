#!/usr/bin/python3
"""Side by side with RDKit: best Tanimoto match per candidate, one thread.

Reads two Unity fingerprint text files (reference and candidate) into RDKit ExplicitBitVects
and times, in one thread, max(BulkTanimotoSimilarity(fp, refs)) for every candidate. Prints
Tc/s, ns per pair and the 100-bin histogram of the best values, binned as tavrin bins them:
v = float32(c) / float32(a + b - c) (0 when both fingerprints are empty), bin =
floor(float32(v * float32(99.0001))), counted for bins 0..99.

With --tavrin build/tavrin it also indexes the same compounds into .ifp libraries, runs
`tavrin compare --json --threads 1` on them, checks that the histograms agree bin for bin and
prints the speed ratio. If that program or its commands are not there yet, it says so and
reports the RDKit side alone.

    /usr/bin/python3 bench/rdkit_compare.py                      # the sample, halves
    /usr/bin/python3 bench/rdkit_compare.py REF.txt CAND.txt --candidates 1000
    /usr/bin/python3 bench/rdkit_compare.py --tavrin build/tavrin

Needs python3-rdkit and python3-numpy (Debian), run with /usr/bin/python3.
"""

import argparse
import importlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

FP_BITS = 992
NUM_BINS = 100
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, "data", "sample.txt")
BIT_LINE = re.compile(rb"[01]{2,}")


class UserError(Exception):
    pass


def read_unity(path):
    """Fingerprint bit strings (992 characters '0'/'1') of a Unity text file, in file order.

    The rules tavrin's reader follows: LF ends a line; a line of two or more '0'/'1'
    characters is a bit line, any other line separates records; consecutive bit lines form one
    record; only its first 992 characters count, missing ones are 0; a record still open at the
    end of the file is kept, and a last line without LF counts as a line.
    """
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise UserError(f"{path}: cannot read: {e.strerror}")
    records = []
    current = []
    for line in data.split(b"\n"):
        if BIT_LINE.fullmatch(line):
            current.append(line)
        elif current:
            records.append(current)
            current = []
    if current:
        records.append(current)
    out = []
    for lines in records:
        bits = b"".join(lines)[:FP_BITS].decode("ascii")
        out.append(bits.ljust(FP_BITS, "0"))
    if not out:
        raise UserError(f"{path}: no fingerprint found (not Unity fingerprint text, "
                        "or CR LF line ends)")
    return out


def library_order(bits):
    # Library files hold compounds by ascending magnitude, ties in file order; self-matches
    # are blanked by index in that order.
    return sorted(bits, key=lambda b: b.count("1"))


def bin_of(values):
    """Histogram of best values with the float32 bin rule."""
    import numpy as np
    v = np.asarray(values, dtype=np.float64).astype(np.float32)
    k = np.floor(v * np.float32(99.0001)).astype(np.int64)  # float32 product, then floor
    hist = [0] * NUM_BINS
    for b in k[(k >= 0) & (k < NUM_BINS)]:
        hist[int(b)] += 1
    return hist


def rdkit_best(refs_bits, cands_bits, exclude_self, repeat):
    from rdkit import DataStructs
    refs = [DataStructs.CreateFromBitString(b) for b in refs_bits]
    cands = [DataStructs.CreateFromBitString(b) for b in cands_bits]
    bulk = DataStructs.BulkTanimotoSimilarity
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        if exclude_self:
            best = []
            for i, fp in enumerate(cands):
                sims = bulk(fp, refs)
                if i < len(sims):
                    sims[i] = 0.0
                best.append(max(sims))
        else:
            best = [max(bulk(fp, refs)) for fp in cands]
        times.append(time.perf_counter() - start)
    # RDKit gives 1.0 for two empty fingerprints; the definition gives 0.0. An empty candidate
    # has Tc 0 against everything, so its best is 0.
    for i, fp in enumerate(cands):
        if fp.GetNumOnBits() == 0:
            best[i] = 0.0
    return best, statistics.median(times)


def numpy_best(refs_bits, cands_bits, exclude_self):
    """The same best values computed independently: common bits by a float32 matrix product
    (exact: sums of at most 992 ones), Tc as a float32 division."""
    import numpy as np

    def matrix(bits):
        raw = np.frombuffer("".join(bits).encode("ascii"), dtype=np.uint8)
        return (raw.reshape(len(bits), FP_BITS) - ord("0")).astype(np.float32)

    r = matrix(refs_bits)
    ra = r.sum(axis=1)
    best = []
    chunk = 512
    for s in range(0, len(cands_bits), chunk):
        c = matrix(cands_bits[s:s + chunk])
        common = c @ r.T
        union = c.sum(axis=1)[:, None] + ra[None, :] - common
        with np.errstate(invalid="ignore", divide="ignore"):
            tc = np.where(union > 0, common / np.where(union > 0, union, 1), 0).astype(
                np.float32)
        if exclude_self:
            for i in range(tc.shape[0]):
                if s + i < tc.shape[1]:
                    tc[i, s + i] = 0
        best.extend(tc.max(axis=1).tolist())
    return best


def write_unity(path, bits):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        for i, b in enumerate(bits):
            f.write(f"cmpd {i}\n{b}\n")
        f.write("\n")


def run(cmd):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, str(e)
    if p.returncode != 0:
        first = (p.stderr.strip().splitlines() or ["(no message)"])[0]
        return None, f"exit {p.returncode}: {first}"
    return p.stdout, None


def tavrin_side(tavrin, refs_bits, cands_bits, exclude_self, repeat, min_pairs, rdkit_hist,
                rdkit_rate):
    """Runs tavrin on the same compounds; returns False only when its histogram differs."""

    def skip(why):
        print(f"tavrin: {why}; reporting the RDKit side only")
        return True

    if not (os.path.isfile(tavrin) and os.access(tavrin, os.X_OK)):
        return skip(f"{tavrin} is not an executable program (build it first)")
    with tempfile.TemporaryDirectory(prefix="tavrin-rdkit-") as tmp:
        ref_txt = os.path.join(tmp, "ref.txt")
        cand_txt = os.path.join(tmp, "cand.txt")
        write_unity(ref_txt, refs_bits)
        write_unity(cand_txt, cands_bits)
        libs = {}
        for name, txt, role in (("ref", ref_txt, "reference"), ("cand", cand_txt, "candidate")):
            libs[name] = os.path.join(tmp, name + ".ifp")
            _, err = run([tavrin, "index", "--format", "ifp", "--role", role, txt, libs[name]])
            if err:
                return skip(f"'tavrin index' failed ({err})")
        self_flag = ["--exclude-self"] if exclude_self else []

        def compare(cand_lib):
            out, err = run([tavrin, "compare", libs["ref"], cand_lib, "--format", "ifp",
                            "--json", "--threads", "1"] + self_flag)
            if err:
                return None, f"'tavrin compare' failed ({err})"
            try:
                result = json.loads(out)
                result["histogram"] = [int(x) for x in result["histogram"]]
                float(result["elapsed_ms"])
            except (ValueError, KeyError, TypeError) as e:
                return None, f"'tavrin compare --json' gave no usable result ({e})"
            return result, None

        result, err = compare(libs["cand"])
        if err:
            return skip(err)
        same = result["histogram"] == rdkit_hist
        if same:
            print("tavrin histogram: identical to RDKit's, bin for bin")
        else:
            diff = [(k, rdkit_hist[k], result["histogram"][k]) for k in range(NUM_BINS)
                    if rdkit_hist[k] != result["histogram"][k]]
            print("tavrin histogram DIFFERS (bin: RDKit, tavrin): "
                  + ", ".join(f"{k}: {a}, {b}" for k, a, b in diff))

        # The comparison above takes milliseconds, below the timer's resolution: time a
        # candidate library of the same compounds repeated until it holds min_pairs pairs.
        pairs_once = len(refs_bits) * len(cands_bits)
        times = max(1, -(-min_pairs // pairs_once))
        big_lib = libs["cand"]
        if times > 1 and not exclude_self:
            big_txt = os.path.join(tmp, "cand_big.txt")
            write_unity(big_txt, cands_bits * times)
            big_lib = os.path.join(tmp, "cand_big.ifp")
            _, err = run([tavrin, "index", "--format", "ifp", "--role", "candidate", big_txt,
                          big_lib])
            if err:
                return skip(f"'tavrin index' failed on the timing library ({err})")
        else:
            times = 1  # self-comparison needs the library as it is
        runs = []
        for _ in range(repeat):
            r, err = compare(big_lib)
            if err:
                return skip(err)
            runs.append(r)
        if any(r["histogram"] != [x * times for x in rdkit_hist] for r in runs):
            print(f"tavrin histogram of the timing run is not {times} x RDKit's")
            same = False
        elapsed_ms = statistics.median(float(r["elapsed_ms"]) for r in runs)
        pairs = pairs_once * times
        rate = pairs / (max(elapsed_ms, 1.0) / 1000.0)
        info = ", ".join(f"{k} {runs[0][k]}" for k in ("engine", "kernel", "threads")
                         if k in runs[0])
        print(f"tavrin compare ({info}): {len(cands_bits) * times} candidates "
              f"({times} x {len(cands_bits)}), median {elapsed_ms:.0f} ms of {repeat}: "
              f"{rate / 1e6:.1f} M Tc/s, {1e9 / rate:.3f} ns per pair")
        ratio = rate / rdkit_rate
        print(f"tavrin / RDKit: {ratio:.0f} x" if ratio >= 10 else f"tavrin / RDKit: {ratio:.2f} x"
              + (" (coarse: under 100 ms)" if elapsed_ms < 100 else ""))
        return same


def main(argv=None):
    p = argparse.ArgumentParser(
        description="Best Tanimoto match per candidate with RDKit, one thread, beside tavrin.",
        epilog="Without files: the bundled sample, first half as reference, second half as "
        "candidate (related chemistry, different compounds).")
    p.add_argument("reference", nargs="?", help="Unity text of the reference library")
    p.add_argument("candidate", nargs="?", help="Unity text of the candidate library")
    p.add_argument("--references", type=int, default=None, metavar="N",
                   help="use only the first N reference compounds")
    p.add_argument("--candidates", type=int, default=None, metavar="N",
                   help="use only the first N candidate compounds (keeps a run short)")
    p.add_argument("--exclude-self", action="store_true",
                   help="blank Tc(i, i) in library order (both files the same library)")
    p.add_argument("--repeat", type=int, default=3, metavar="R",
                   help="timed runs; the median counts (default 3)")
    p.add_argument("--no-check", action="store_true",
                   help="skip the independent numpy float32 recomputation")
    p.add_argument("--tavrin", metavar="PATH", help="also run this tavrin program")
    p.add_argument("--tavrin-pairs", type=float, default=5e8, metavar="P",
                   help="repeat the candidates for the tavrin timing run until it holds at "
                   "least P pairs (default 5e8; about 1 KB of temporary text per candidate)")
    args = p.parse_args(argv)
    if (args.reference is None) != (args.candidate is None):
        p.error("give both REFERENCE and CANDIDATE, or neither")
    if args.repeat < 1:
        p.error("--repeat must be at least 1")

    try:
        try:
            from rdkit import rdBase
            importlib.import_module("numpy")
        except ImportError as e:
            raise UserError(f"{e.name} is not available to {sys.executable}: install "
                            "python3-rdkit and python3-numpy, run with /usr/bin/python3")
        if args.reference is None:
            bits = read_unity(SAMPLE)
            half = len(bits) // 2
            refs, cands = bits[:half], bits[half:]
            ref_name = f"{SAMPLE} [0, {half})"
            cand_name = f"{SAMPLE} [{half}, {len(bits)})"
        else:
            refs = read_unity(args.reference)
            cands = read_unity(args.candidate)
            ref_name, cand_name = args.reference, args.candidate
        refs = refs[:args.references]
        cands = cands[:args.candidates]
        if not refs or not cands:
            raise UserError("nothing to compare: --references and --candidates must be "
                            "at least 1")
        if args.exclude_self and len(refs) != len(cands):
            raise UserError("--exclude-self needs as many references as candidates "
                            f"({len(refs)} and {len(cands)})")
        refs = library_order(refs)
        cands = library_order(cands)
    except UserError as e:
        print(e, file=sys.stderr)
        return 1

    density = sum(b.count("1") for b in refs + cands) / ((len(refs) + len(cands)) * FP_BITS)
    print(f"reference: {ref_name}: {len(refs)} compounds")
    print(f"candidate: {cand_name}: {len(cands)} compounds")
    print(f"bits set: {100 * density:.1f} %" + (", self-matches blanked"
                                               if args.exclude_self else ""))
    best, seconds = rdkit_best(refs, cands, args.exclude_self, args.repeat)
    pairs = len(refs) * len(cands)
    rate = pairs / seconds
    print(f"RDKit {rdBase.rdkitVersion}, max(BulkTanimotoSimilarity) per candidate, 1 thread: "
          f"median {seconds:.3f} s of {args.repeat}: {rate / 1e6:.2f} M Tc/s, "
          f"{1e9 / rate:.1f} ns per pair")
    hist = bin_of(best)
    print("histogram (bin k counts best Tc in [k/100, (k+1)/100)):")
    print(" ".join(str(x) for x in hist))
    counted = sum(hist)
    print(f"counted: {counted} of {len(cands)} candidates")

    ok = True
    if not args.no_check:
        check = bin_of(numpy_best(refs, cands, args.exclude_self))
        if check == hist:
            print("numpy float32 recomputation: identical histogram")
        else:
            ok = False
            print("numpy float32 recomputation DIFFERS: " + " ".join(str(x) for x in check))
    if args.tavrin:
        ok = tavrin_side(args.tavrin, refs, cands, args.exclude_self, args.repeat,
                         int(args.tavrin_pairs), hist, rate) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

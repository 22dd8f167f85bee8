#!/usr/bin/python3
"""Searches side by side with FPSim2 and chemfp 1.6.1, on the same bits.

Reads a reference and a candidate Unity fingerprint text file, gives the same 992-bit
fingerprints to each program (an FPS file for chemfp, an FPSim2 HDF5 file, .ifp libraries for
tavrin), runs the k-nearest and threshold searches on 1 and more threads and measures the CPU
time of each (user + system, all threads; the least of --repeat runs, as other load on the
machine only ever adds time): for the peers their search calls alone; for tavrin both the whole `tavrin search` process (start, loading and
writing its TSV included) and the call of its Python module on libraries already loaded. Checks
that every result holds the same pairs and the same float Tc as tavrin's (at k: the same Tc
values per candidate and the same pairs above the k-th value; references tied at the k-th value
may differ), and that the module's rows are the command's.
Also times `tavrin cluster` on the candidates and `tavrin compare` (best match) on the same
files.

    /usr/bin/python3 bench/search_peers.py REF.txt CAND.txt --tavrin build/tavrin
    /usr/bin/python3 bench/search_peers.py REF.txt CAND.txt --tavrin build/tavrin \\
        --threads 1,2 --searches k10,t0.7,t0.5 --peers-dir build/peers

The peers are installed on first use into --peers-dir (outside the repository): FPSim2 from
PyPI into a venv of its own (Python 3), chemfp 1.6.1 from PyPI with pip into a folder for a
Python 2.7 interpreter (--python2, else `python2.7` on PATH, e.g. pyenv's); without one, chemfp
is left out with a note. Needs python3-numpy (Debian), run with /usr/bin/python3.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rdkit_compare import UserError, read_unity  # noqa: E402  (the same reader rules)

FP_BITS = 992
FPSIM2_VERSION = "0.7.4"
CHEMFP_VERSION = "1.6.1"

# Run with tavrin's Python module on the path: argv = work dir, searches, thread counts, repeat,
# cluster threshold. The calls alone on libraries already loaded, as the peers are timed.
TAVRIN_WORKER = r'''
import json, os, statistics, sys, time
import numpy as np
import tavrin

work, searches, threads = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
repeat, cluster = int(sys.argv[4]), float(sys.argv[5])
ref = tavrin.load(os.path.join(work, "ref.ifp"))
cand = tavrin.load(os.path.join(work, "cand.ifp"))

def timed(call):
    cpu = []
    for _ in range(repeat):
        start = time.process_time()
        out = call()
        cpu.append(time.process_time() - start)
    return out, cpu

report = []
for n in threads:
    _, cpu = timed(lambda: tavrin.compare(ref, cand, engine="host", threads=n))
    report.append({"search": "best match", "threads": n, "cpu": cpu, "pairs": len(cand)})
    for search in searches:
        result, cpu = timed(lambda: tavrin.search(ref, cand, k=search["k"] or None,
                                                  threshold=search["threshold"], threads=n,
                                                  engine="host"))
        out = os.path.join(work, "module_%s_%d.npz" % (search["name"], n))
        counts = np.diff(result.offsets)
        np.savez(out, cand=np.repeat(result.candidate_records, counts),
                 ref=result.reference_records, tc=result.tc)
        report.append({"search": search["name"], "threads": n, "cpu": cpu, "pairs": out})
    if cluster:
        _, cpu = timed(lambda: tavrin.cluster(cand, cluster, threads=n, engine="host"))
        report.append({"search": "cluster t%g" % cluster, "threads": n, "cpu": cpu,
                       "pairs": len(cand)})
print(json.dumps(report))
'''

# Run by FPSim2's interpreter: argv = work dir, searches (JSON), thread counts (JSON).
FPSIM2_WORKER = r'''
import json, os, sys, time
import numpy as np
import tables as tb
import rdkit
from rdkit import DataStructs
from FPSim2 import FPSim2Engine
from FPSim2.io.backends.pytables import create_schema, sort_db_file
from FPSim2.io.chem import FP_FUNC_DEFAULTS
from FPSim2.FPSim2lib.utils import BitStrToIntList, PyPopcount
from importlib.metadata import version

work, searches, threads = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
repeat = int(sys.argv[4])

def bit_strings(name):
    rows = np.load(os.path.join(work, name)) + ord("0")
    return [row.tobytes().decode("ascii") for row in rows]

# The reference bits in FPSim2's own file layout: its schema, its bit packing, sorted by its
# own sort; the parameters only describe them (RDKit path fingerprints at 992 bits).
h5 = os.path.join(work, "ref.h5")
if not os.path.exists(h5):
    params = dict(FP_FUNC_DEFAULTS["RDKit"], fpSize=992, maxPath=6)
    with tb.open_file(h5, mode="w") as f:
        table = f.create_table(f.root, "fps", create_schema(992), "fps",
                               filters=tb.Filters(complib="blosc2", complevel=9))
        config = f.create_vlarray(f.root, "config", atom=tb.ObjectAtom())
        for value in ("RDKit", params, rdkit.__version__, version("FPSim2")):
            config.append(value)
        rows = []
        for i, bits in enumerate(bit_strings("ref.npy")):
            words = BitStrToIntList(bits)
            rows.append((i, *words, PyPopcount(np.array(words, dtype=np.uint64))))
        table.append(rows)
        table.cols.popcnt.create_index(kind="full")
    sort_db_file(h5)
engine = FPSim2Engine(h5)
queries = [DataStructs.CreateFromBitString(b) for b in bit_strings("cand.npy")]

report = []
for search in searches:
    for n in threads:
        cpu = []
        for _ in range(repeat):
            start = time.process_time()
            if search["k"]:
                hits = [engine.top_k(q, k=search["k"], threshold=0.0, n_workers=n)
                        for q in queries]
            else:
                hits = [engine.similarity(q, search["threshold"], n_workers=n) for q in queries]
            cpu.append(time.process_time() - start)
        cand = [np.full(len(h), i, dtype=np.int64) for i, h in enumerate(hits)]
        ref = [h["mol_id"].astype(np.int64) for h in hits]
        tc = [h["coeff"].astype(np.float32) for h in hits]
        out = os.path.join(work, "fpsim2_%s_%d.npz" % (search["name"], n))
        np.savez(out, cand=np.concatenate(cand), ref=np.concatenate(ref), tc=np.concatenate(tc))
        report.append({"search": search["name"], "threads": n, "cpu": cpu, "pairs": out})
print(json.dumps(report))
'''

# Run by Python 2.7 with chemfp 1.6.1 on its path: argv = work dir, searches, thread counts.
CHEMFP_WORKER = r'''
import array, json, os, sys, time
import chemfp
from chemfp import search as cs

work, searches, threads = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
repeat = int(sys.argv[4])
targets = chemfp.load_fingerprints(os.path.join(work, "ref.fps"))
queries = chemfp.load_fingerprints(os.path.join(work, "cand.fps"), reorder=False)
report = []
for search in searches:
    for n in threads:
        chemfp.set_num_threads(n)
        cpu = []
        for _ in range(repeat):
            start = time.clock()
            if search["k"]:
                results = cs.knearest_tanimoto_search_arena(queries, targets, k=search["k"],
                                                            threshold=0.0)
            else:
                results = cs.threshold_tanimoto_search_arena(queries, targets,
                                                             threshold=search["threshold"])
            cpu.append(time.clock() - start)
        cand, ref, tc = array.array("l"), array.array("l"), array.array("d")
        for i, row in enumerate(results):
            for target_id, score in row.get_ids_and_scores():
                cand.append(i)
                ref.append(int(target_id))
                tc.append(score)
        base = os.path.join(work, "chemfp_%s_%d" % (search["name"], n))
        for name, values in (("cand", cand), ("ref", ref), ("tc", tc)):
            with open(base + "." + name, "wb") as f:
                values.tofile(f)
        report.append({"search": search["name"], "threads": n, "cpu": cpu, "pairs": base})
print(json.dumps(report))
'''


def parse_searches(text):
    out = []
    for item in text.split(","):
        if item.startswith("k"):
            out.append({"name": item, "k": int(item[1:]), "threshold": None})
        elif item.startswith("t"):
            out.append({"name": item, "k": 0, "threshold": float(item[1:])})
        else:
            raise UserError(f"--searches: {item!r} is neither kN nor tT")
    return out


def write_inputs(ref_txt, cand_txt, work, candidates):
    ref = np.frombuffer("".join(read_unity(ref_txt)).encode(), np.uint8).reshape(-1, FP_BITS)
    cand = read_unity(cand_txt)[:candidates]
    cand = np.frombuffer("".join(cand).encode(), np.uint8).reshape(-1, FP_BITS)
    for name, bits in (("ref", ref), ("cand", cand)):
        bits = bits - ord("0")
        np.save(os.path.join(work, name + ".npy"), bits)
        # FPS: bit k in byte k // 8 at value 2**(k % 8), hex; ids are the input record numbers.
        packed = np.packbits(bits, axis=1, bitorder="little")
        with open(os.path.join(work, name + ".fps"), "w") as f:
            f.write("#FPS1\n#num_bits=%d\n" % FP_BITS)
            for i, row in enumerate(packed):
                f.write("%s\t%d\n" % (row.tobytes().hex(), i))
    return len(ref), len(cand)


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


def fpsim2_python(peers):
    venv = os.path.join(peers, "fpsim2")
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        print(f"installing FPSim2 {FPSIM2_VERSION} into {venv}", file=sys.stderr)
        run([sys.executable, "-m", "venv", venv])
        run([python, "-m", "pip", "install", "-q", f"fpsim2=={FPSIM2_VERSION}"])
    return python


def chemfp_python(peers, python2):
    python2 = python2 or shutil.which("python2.7")
    env = dict(os.environ)
    # pyenv's shim runs 2.7 only when asked for it.
    env.setdefault("PYENV_VERSION", "2.7.18")
    if python2 is None or subprocess.run([python2, "-c", "import sys"], env=env,
                                         capture_output=True).returncode != 0:
        return None, env
    target = os.path.join(peers, "chemfp-" + CHEMFP_VERSION)
    env["PYTHONPATH"] = target
    if not os.path.isdir(os.path.join(target, "chemfp")):
        print(f"installing chemfp {CHEMFP_VERSION} into {target}", file=sys.stderr)
        run([python2, "-m", "pip", "install", "-q", "--target", target,
             f"chemfp=={CHEMFP_VERSION}"], env=env)
    return python2, env


def child_cpu(cmd, repeat):
    """Runs cmd `repeat` times; returns the least CPU seconds (user + system) of a run."""
    times = []
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(cmd, check=True, capture_output=True, text=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
    return min(times)


def read_tsv_pairs(path):
    """(candidate record, reference record, tc) arrays of a `tavrin search` TSV."""
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        columns = [[] for _ in header]
        for line in f:
            for column, value in zip(columns, line.rstrip("\n").split("\t")):
                column.append(value)
    table = dict(zip(header, columns))
    return (np.array(table["candidate_record"], dtype=np.int64),
            np.array(table["reference_record"], dtype=np.int64),
            np.array(table["tc"], dtype=np.float32))


def check_pairs(ours, theirs, n_ref, k):
    """'' when both hold the same pairs with the same float Tc (at k: ties at the k-th value
    aside), else what differs."""
    def keyed(pairs):
        cand, ref, tc = pairs
        order = np.lexsort((ref, -tc, cand))
        return cand[order], ref[order], tc[order]

    a, b = keyed(ours), keyed(theirs)
    if len(a[0]) != len(b[0]):
        return f"{len(a[0])} pairs here, {len(b[0])} there"
    if not np.array_equal(a[0], b[0]) or not np.array_equal(a[2], b[2]):
        bad = np.nonzero((a[0] != b[0]) | (a[2] != b[2]))[0]
        return f"{len(bad)} Tc values differ (first: candidate {a[0][bad[0]]})"
    keep = np.ones(len(a[0]), dtype=bool)
    if k:
        # The k-th (lowest kept) Tc of each candidate; references tied with it may differ.
        last = np.full(a[0].max() + 1 if len(a[0]) else 0, np.inf, dtype=np.float32)
        np.minimum.at(last, a[0], a[2])
        keep = a[2] > last[a[0]]
    ka = np.sort(a[0][keep] * n_ref + a[1][keep])
    kb = np.sort(b[0][keep] * n_ref + b[1][keep])
    if not np.array_equal(ka, kb):
        return f"{int(np.sum(ka != kb))} pairs differ"
    return ""


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("reference", help="reference Unity fingerprint text")
    p.add_argument("candidate", help="candidate Unity fingerprint text")
    p.add_argument("--tavrin", required=True, help="the tavrin program (build/tavrin)")
    p.add_argument("--threads", default="1,2", help="thread counts, e.g. 1,2")
    p.add_argument("--searches", default="k10,t0.7,t0.5",
                   help="kN (k nearest) and tT (threshold) searches, comma-separated")
    p.add_argument("--cluster", type=float, default=0.6,
                   help="also time `tavrin cluster` on the candidates at this threshold "
                        "(0: not)")
    p.add_argument("--candidates", type=int, default=None, help="only the first N candidates")
    p.add_argument("--peers-dir", default=None,
                   help="where the peers are installed (default: build/peers beside the "
                        "tavrin program)")
    p.add_argument("--python2", default=None, help="a Python 2.7 interpreter for chemfp")
    p.add_argument("--module", default=None,
                   help="where tavrin's Python package is (default: build/python beside the "
                        "tavrin program); its calls are timed as the peers' are")
    p.add_argument("--no-fpsim2", action="store_true")
    p.add_argument("--no-chemfp", action="store_true")
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of each measurement; the least CPU time is reported")
    p.add_argument("--rounds", type=int, default=1,
                   help="the Python calls and the peers run this many times in turn, --repeat "
                        "runs each time; the least CPU time of all is reported")
    p.add_argument("--work", default=None, help="keep the inputs and results here")
    args = p.parse_args()

    tavrin = os.path.abspath(args.tavrin)
    peers = os.path.abspath(args.peers_dir or os.path.join(os.path.dirname(tavrin), "peers"))
    os.makedirs(peers, exist_ok=True)
    threads = [int(t) for t in args.threads.split(",")]
    searches = parse_searches(args.searches)
    work = args.work or tempfile.mkdtemp(prefix="tavrin-peers-")
    os.makedirs(work, exist_ok=True)

    n_ref, n_cand = write_inputs(args.reference, args.candidate, work, args.candidates)
    print(f"{n_ref} references x {n_cand} candidates, work in {work}")
    # tavrin reads the same bits: its own index of the text files.
    ref_ifp, cand_ifp = os.path.join(work, "ref.ifp"), os.path.join(work, "cand.ifp")
    cand_txt = args.candidate
    if args.candidates is not None:
        cand_txt = os.path.join(work, "cand.txt")
        with open(cand_txt, "w") as f:
            for bits in np.load(os.path.join(work, "cand.npy")) + ord("0"):
                f.write("c\n%s\n\n" % bits.tobytes().decode("ascii"))
    run([tavrin, "index", "--format", "ifp", "--role", "reference", "--force", args.reference,
         ref_ifp], capture_output=True)
    run([tavrin, "index", "--format", "ifp", "--role", "candidate", "--force", cand_txt,
         cand_ifp], capture_output=True)

    rows = []  # (program, search, threads, cpu seconds, pairs, check)
    ours = {}
    for n in threads:
        cpu = child_cpu([tavrin, "compare", ref_ifp, cand_ifp, "--engine", "host",
                         "--threads", str(n), "--json"], args.repeat)
        rows.append(("tavrin", "best match", n, cpu, n_cand, ""))
        for search in searches:
            out = os.path.join(work, f"tavrin_{search['name']}_{n}.tsv")
            query = (["--k", str(search["k"])] if search["k"]
                    else ["--threshold", str(search["threshold"])])
            cpu = child_cpu([tavrin, "search", ref_ifp, cand_ifp, *query, "--engine", "host",
                             "--threads", str(n), "--out", out], args.repeat)
            ours[search["name"], n] = read_tsv_pairs(out)
            rows.append(("tavrin", search["name"], n, cpu, len(ours[search["name"], n][0]), ""))
        if args.cluster:
            out = os.path.join(work, f"tavrin_cluster_{n}.tsv")
            cpu = child_cpu([tavrin, "cluster", cand_ifp, "--threshold", str(args.cluster),
                             "--engine", "host", "--threads", str(n), "--out", out], args.repeat)
            rows.append(("tavrin", f"cluster t{args.cluster}", n, cpu, n_cand, ""))
    for search in searches:
        first = ours[search["name"], threads[0]]
        for n in threads[1:]:
            diff = check_pairs(ours[search["name"], n], first, n_ref, 0)
            if diff:
                raise UserError(f"tavrin {search['name']}: {n} threads differ from "
                                f"{threads[0]}: {diff}")

    module = os.path.abspath(args.module or os.path.join(os.path.dirname(tavrin), "python"))
    module_env = dict(os.environ, PYTHONPATH=module)
    have_module = subprocess.run([sys.executable, "-c", "import tavrin"], env=module_env,
                                 capture_output=True).returncode == 0
    if not have_module:
        print(f"note: tavrin's Python module is not in {module}: its calls are not timed",
              file=sys.stderr)

    peer_runs = []
    if not args.no_fpsim2:
        peer_runs.append(("FPSim2 " + FPSIM2_VERSION, [fpsim2_python(peers), "-c", FPSIM2_WORKER],
                          dict(os.environ), "npz"))
    if not args.no_chemfp:
        python2, env = chemfp_python(peers, args.python2)
        if python2 is None:
            print("note: no Python 2.7 interpreter: chemfp 1.6.1 left out (give --python2)",
                  file=sys.stderr)
        else:
            peer_runs.append(("chemfp " + CHEMFP_VERSION, [python2, "-c", CHEMFP_WORKER], env,
                              "raw"))

    # The Python calls and the peers take turns, --rounds times: a burst of other load on the
    # machine then meets one program in one round, and the least time of all runs is kept.
    cpu_of = {}    # (program, search, threads) -> every run's CPU seconds
    result_of = {}  # the same key -> (pairs, check), from the first round
    peer_failures = set()
    for _ in range(args.rounds):
        if have_module:
            out = subprocess.run([sys.executable, "-c", TAVRIN_WORKER, work, json.dumps(searches),
                                  json.dumps(threads), str(args.repeat), str(args.cluster)],
                                 env=module_env, check=True, capture_output=True,
                                 text=True).stdout
            for entry in json.loads(out.strip().splitlines()[-1]):
                key = ("tavrin (Python call)", entry["search"], entry["threads"])
                cpu_of.setdefault(key, []).extend(entry["cpu"])
                if key in result_of:
                    continue
                pairs = entry["pairs"]
                check = ""
                if isinstance(pairs, str):
                    z = np.load(pairs)
                    got = (z["cand"], z["ref"], z["tc"])
                    check = check_pairs(ours[entry["search"], entry["threads"]], got, n_ref, 0)
                    check = check or "same rows as the command"
                    pairs = len(got[0])
                result_of[key] = (pairs, check)
        # One process per search and thread count: a peer that crashes on one (FPSim2 0.7.4
        # dies with SIGSEGV in its searches with 2 workers here) is noted, the others still run.
        for name, cmd, env, kind in peer_runs:
            for search in searches:
                for n in threads:
                    key = (name, search["name"], n)
                    if key in peer_failures:
                        continue
                    done = subprocess.run(cmd + [work, json.dumps([search]), json.dumps([n]),
                                                 str(args.repeat)],
                                          env=env, capture_output=True, text=True)
                    if done.returncode != 0:
                        why = (f"signal {-done.returncode}" if done.returncode < 0
                               else f"exit {done.returncode}")
                        print(f"note: {name} failed on {search['name']} with {n} thread(s) "
                              f"({why}); left out. {done.stderr.strip()[-300:]}",
                              file=sys.stderr)
                        peer_failures.add(key)
                        cpu_of[key] = [float("nan")]
                        result_of[key] = (0, f"failed ({why})")
                        continue
                    for entry in json.loads(done.stdout.strip().splitlines()[-1]):
                        cpu_of.setdefault(key, []).extend(entry["cpu"])
                        if key in result_of:
                            continue
                        if kind == "npz":
                            z = np.load(entry["pairs"])
                            pairs = (z["cand"], z["ref"], z["tc"])
                        else:
                            pairs = tuple(np.fromfile(entry["pairs"] + "." + part, dtype=dtype)
                                          for part, dtype in (("cand", np.int64),
                                                              ("ref", np.int64),
                                                              ("tc", np.float64)))
                            pairs = (pairs[0], pairs[1], pairs[2].astype(np.float32))
                        diff = check_pairs(ours[search["name"], threads[0]], pairs, n_ref,
                                           search["k"])
                        result_of[key] = (len(pairs[0]), diff or "same pairs")
    for key, (pairs, check) in result_of.items():
        rows.append((*key, min(cpu_of[key]), pairs, check))

    print("| program | search | threads | CPU s | pairs | check |")
    print("|---|---|---|---|---|---|")
    for program, search, n, cpu, pairs, check in rows:
        print(f"| {program} | {search} | {n} | {cpu:.3f} | {pairs} | {check} |")
    # A peer's crash is the peer's; a difference in the pairs is a failure.
    if any(row[5] not in ("", "same pairs", "same rows as the command")
           for row in rows if row[:3] not in peer_failures):
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except UserError as e:
        print(f"search_peers.py: {e}", file=sys.stderr)
        sys.exit(1)
    except subprocess.CalledProcessError as e:
        print(f"search_peers.py: {' '.join(map(str, e.cmd[:3]))} ... failed "
              f"(exit {e.returncode}): {(e.stderr or '').strip()[-2000:]}", file=sys.stderr)
        sys.exit(1)

#!/usr/bin/env python3
"""The Python package's overhead against the command line on one comparison.

Runs `tavrin compare REF CAND` (a new process each time) and `tavrin.compare(REF, CAND)` in
this process, each --repeat times, and prints the median wall time and the median CPU time
(user + system, of the child process or of this one) of both, and of the engine call alone.
CPU time is the figure to trust on a busy machine.

    build-python/venv/bin/python bench/python_overhead.py --tavrin build/tavrin REF CAND
"""

import argparse
import resource
import statistics
import subprocess
import time
import warnings

import tavrin


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def cpu_self():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("reference")
    p.add_argument("candidate")
    p.add_argument("--tavrin", default="build/tavrin")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--exclude-self", action="store_true")
    p.add_argument("--threads", type=int, default=1)
    a = p.parse_args()
    flags = ["--exclude-self"] if a.exclude_self else []
    cli_wall, cli_cpu, py_wall, py_cpu, engine_ms = [], [], [], [], []
    for _ in range(a.repeat):
        c0, t0 = cpu_children(), time.perf_counter()
        subprocess.run([a.tavrin, "compare", a.reference, a.candidate, "--threads",
                        str(a.threads), "--engine", "host", *flags], check=True,
                       stdout=subprocess.DEVNULL)
        cli_wall.append(time.perf_counter() - t0)
        cli_cpu.append(cpu_children() - c0)
        c0, t0 = cpu_self(), time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = tavrin.compare(a.reference, a.candidate, exclude_self=a.exclude_self,
                               engine="host", threads=a.threads)
        py_wall.append(time.perf_counter() - t0)
        py_cpu.append(cpu_self() - c0)
        engine_ms.append(r.elapsed_ms)
    med = statistics.median
    print(f"engine call (both):   {med(engine_ms):8.1f} ms")
    print(f"command line:         {med(cli_wall) * 1e3:8.1f} ms wall, {med(cli_cpu) * 1e3:8.1f} ms CPU")
    print(f"tavrin.compare:       {med(py_wall) * 1e3:8.1f} ms wall, {med(py_cpu) * 1e3:8.1f} ms CPU")
    print(f"Python / command line: {med(py_cpu) / med(cli_cpu):.2f} (CPU)")


if __name__ == "__main__":
    main()

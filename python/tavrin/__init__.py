"""Compare libraries of chemical compounds by the Tanimoto similarity of their 992-bit
fingerprints, from Python.

    >>> import tavrin
    >>> ref = tavrin.load("build/sample/sample.reference.ifp")
    >>> cand = tavrin.load("build/sample/sample.candidate.ifp")
    >>> result = tavrin.compare(ref, cand, exclude_self=True)
    >>> result.histogram.sum() == len(cand)
    True

The same core as the ``tavrin`` command: the same checks, messages and results to the bit.
Long calls release the GIL; Ctrl-C (KeyboardInterrupt) cancels them.
"""

from __future__ import annotations

import os
import signal
import threading
import warnings
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence, Union

import numpy as np

from . import _tavrin

# Kept equal to pyproject.toml's version (a test checks).
__version__ = "0.8.0"

__all__ = [
    "Library",
    "CompareResult",
    "IndexReport",
    "TavrinError",
    "LoadError",
    "IndexError_",
    "CompareRefused",
    "CompareFailed",
    "load",
    "index",
    "compare",
    "SearchResult",
    "search",
    "ClusterResult",
    "cluster",
    "fingerprint",
    "FP_BITS",
    "FP_WORDS",
    "FINGERPRINT_KINDS",
]

FP_BITS: int = _tavrin.FP_BITS
FP_WORDS: int = _tavrin.FP_WORDS
# The fingerprints molecules can be given: "path", "morgan2", ... (RDKit's, at 992 bits).
FINGERPRINT_KINDS: tuple = tuple(_tavrin.fingerprint_kinds())

# How often the waiting thread looks at progress and at Ctrl-C, in seconds.
_POLL = 0.05


class TavrinError(Exception):
    """A problem the command line would report; the text is its message ("FILE: text")."""


class LoadError(TavrinError):
    """A library file did not load (the loader's messages, one per line)."""


class IndexError_(TavrinError):
    """Indexing wrote no library (its messages, one per line)."""


class CompareRefused(TavrinError, ValueError):
    """The libraries or options make no comparison (the command line's exit code 2)."""


class CompareFailed(TavrinError):
    """The engine failed (the command line's exit code 3)."""


PathLike = Union[str, "os.PathLike[str]"]


class Library:
    """One library of fingerprints, loaded from a file or built from arrays.

    Compounds stand in library order (ascending magnitude, ties in input order), as every
    library file holds them; ``records[i]`` is compound i's record number in the input
    (0-based) and ``names[i]`` its name, when known.
    """

    __slots__ = ("_native",)

    def __init__(self, native: "_tavrin.NativeLibrary") -> None:
        self._native = native

    def __len__(self) -> int:
        return self._native.count

    def __repr__(self) -> str:
        where = f" from {self._native.path!r}" if self._native.path else ""
        return (f"<tavrin.Library {len(self)} compounds, {self.format} {self.role}, "
                f"dimension {self.dimension}{where}>")

    @property
    def format(self) -> str:
        """'spa' (sparse arrays of set-bit numbers) or 'ifp' (31 packed words)."""
        return self._native.format

    @property
    def role(self) -> str:
        """'reference' (dimension-major) or 'candidate' (compound-major)."""
        return self._native.role

    @property
    def dimension(self) -> int:
        """Entries per compound: 31 words (.ifp) or the largest magnitude (.spa)."""
        return self._native.dimension

    @property
    def path(self) -> Optional[str]:
        """The file it was loaded from, or None for a library built in memory."""
        return self._native.path or None

    @property
    def magnitudes(self) -> np.ndarray:
        """Set bits per compound (int32, ascending), a read-only view without a copy."""
        return self._native.magnitudes()

    @property
    def matrix(self) -> np.ndarray:
        """The library's matrix as loaded, a read-only int32 view without a copy: reference
        (dimension x padded count), candidate (count x padded dimension)."""
        return self._native.matrix()

    @property
    def fingerprints(self) -> np.ndarray:
        """The fingerprints as packed words (count x 31 uint32, bit k in word k // 32 at
        2**(k % 32)), in library order; a copy."""
        return self._native.words()

    @property
    def names(self) -> Optional[list]:
        """Compound names by library position, or None when the library has none (a file
        without a matching .names file beside it). Bytes of a name that are not UTF-8 (an
        input in Latin-1, say) read as U+FFFD."""
        return list(self._native.names) if self._native.has_names else None

    @property
    def records(self) -> Optional[np.ndarray]:
        """Input record number (0-based, in input order) by library position, or None."""
        if not self._native.has_names:
            return None
        return np.asarray(self._native.records, dtype=np.uint64)

    @property
    def fingerprint_kind(self) -> Optional[str]:
        """Which fingerprint the library holds, as its names file records it: a kind of
        ``tavrin.FINGERPRINT_KINDS``, 'unity' (Unity text, made elsewhere), 'fps' (an FPS file
        of another program's type), or None when nothing is recorded."""
        return self._native.fingerprint_kind

    def to_fps(self, path: Optional[PathLike] = None, *, force: bool = False) -> Optional[str]:
        """The library in FPS, the field's exchange format ('#FPS1', '#num_bits=992', then
        hex TAB id per compound), as ``tavrin export --fps`` writes it: ids from the names, in
        input order; without names, the library positions in library order. A library
        indexed from FPS gives back its fingerprints, ids and header lines.

        Without ``path`` returns the text; with it writes the file (atomically) and returns
        None. A file already there that is not FPS is kept unless ``force=True``; raises
        TavrinError with the message when the file cannot be written."""
        out = _tavrin.to_fps(self._native, None if path is None else os.fspath(path), force)
        if not out["ok"]:
            raise TavrinError("\n".join(out["messages"]) or "cannot write FPS")
        return out["text"]

    def save(self, path: PathLike, *, force: bool = False) -> None:
        """Writes the library as a library file (its format and role), and its names, when it
        has them, to ``PATH.names``: the files ``tavrin index`` would write for the same
        fingerprints, so the command line and ``tavrin.load`` take them. Written atomically; a
        file already there that is not a library (or names file) is kept unless
        ``force=True``, and the file the library was loaded from is refused. Raises TavrinError
        with the message when the file cannot be written."""
        out = _tavrin.save_library(self._native, os.fspath(path), force)
        if not out["ok"]:
            raise TavrinError("\n".join(out["messages"]) or "cannot write the library")

    @staticmethod
    def from_fingerprints(fingerprints, *, format: str = "ifp", role: str = "reference",
                          names: Optional[Sequence[str]] = None) -> "Library":
        """Build a library in memory, with no file between.

        ``fingerprints`` is one of:
          - a 2-D array of 0/1 bits, one row of 992 per compound (any integer or bool dtype);
          - a 2-D array of packed words, one row of 31 uint32 per compound (bit k in word
            k // 32 at value 2**(k % 32));
          - a sequence of RDKit ``ExplicitBitVect`` of 992 bits.
        The compounds are put into library order (ascending magnitude); ``records`` gives
        each one's row in the input and ``names`` (one per input row) follow them.
        """
        names_list = None if names is None else [str(n) for n in names]
        if _is_bitvect_sequence(fingerprints):
            offsets, positions = _bitvect_positions(fingerprints)
            native = _tavrin.from_positions(offsets, positions, format, role, names_list)
            return Library(native)
        array = np.asarray(fingerprints)
        if array.ndim != 2:
            raise ValueError("fingerprints must be a 2-D array (one row per compound) or a "
                             "list of RDKit ExplicitBitVect")
        if array.shape[1] == FP_BITS:
            if array.dtype != np.bool_ and not np.issubdtype(array.dtype, np.integer):
                raise ValueError("a bit array must hold integers or booleans (0 or 1)")
            bits = np.ascontiguousarray(array, dtype=np.uint8) if array.dtype != np.uint8 \
                else np.ascontiguousarray(array)
            if array.dtype != np.bool_ and array.size and (array.min() < 0 or array.max() > 1):
                raise ValueError("a bit array must hold only 0 and 1")
            return Library(_tavrin.from_bits(bits, format, role, names_list))
        if array.shape[1] == FP_WORDS:
            if not np.issubdtype(array.dtype, np.integer):
                raise ValueError("packed words must be integers (uint32)")
            # A cast would wrap 2**32 to 0 and -1 to 32 set bits: refuse what is no word.
            if array.size and array.dtype != np.uint32 and (
                    array.min() < 0 or array.max() > 0xFFFFFFFF):
                raise ValueError("packed words must lie in 0 .. 2**32 - 1 (32 bits each); "
                                 f"found {array.min()} .. {array.max()}")
            words = np.ascontiguousarray(array.astype(np.uint32, copy=False))
            return Library(_tavrin.from_words(words, format, role, names_list))
        raise ValueError(f"fingerprints must have {FP_BITS} bit columns or {FP_WORDS} word "
                         f"columns, not {array.shape[1]}")


def _is_bitvect_sequence(obj) -> bool:
    if isinstance(obj, np.ndarray) or not isinstance(obj, Sequence) or len(obj) == 0:
        return False
    first = obj[0]
    return hasattr(first, "GetOnBits") and hasattr(first, "GetNumBits")


def _bitvect_positions(bitvects):
    offsets = np.zeros(len(bitvects) + 1, dtype=np.int64)
    chunks = []
    for i, fp in enumerate(bitvects):
        if fp.GetNumBits() != FP_BITS:
            raise ValueError(f"fingerprint {i} has {fp.GetNumBits()} bits, not {FP_BITS}")
        on = np.asarray(list(fp.GetOnBits()), dtype=np.int32)
        chunks.append(on)
        offsets[i + 1] = offsets[i] + len(on)
    positions = np.concatenate(chunks) if chunks else np.zeros(0, dtype=np.int32)
    return offsets, np.ascontiguousarray(positions, dtype=np.int32)


def load(path: PathLike, *, format: Optional[str] = None, role: Optional[str] = None) -> Library:
    """Load a library file (.spa or .ifp) with every check of the command line.

    By default as the format and role its header names; ``format`` ('spa', 'ifp') and
    ``role`` ('reference', 'candidate') insist on one, as the window's Load commands do.
    Names come from ``PATH.names`` when it matches the file. Raises LoadError with the
    loader's messages.
    """
    native, messages = _tavrin.load(os.fspath(path), format, role)
    if native is None:
        raise LoadError("\n".join(messages))
    for message in messages:
        warnings.warn(message, stacklevel=2)
    return Library(native)


class _Stopped(BaseException):
    """SIGTERM or SIGHUP arrived while a job ran (raised in the thread that waits for it)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _StopSignals:
    """While a job runs on the main thread's behalf: SIGTERM (a batch scheduler's cancel) and
    SIGHUP (a closed terminal) stop it as Ctrl-C does, unless the program has handlers of its
    own for them. Afterwards the signal is delivered again with the program's own handling, so
    a terminated script still ends as a terminated process would, with nothing left behind."""

    _SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP")
                     if hasattr(signal, name))

    def __enter__(self):
        self._previous = {}
        if threading.current_thread() is not threading.main_thread():
            return self
        for signum in self._SIGNALS:
            if signal.getsignal(signum) is signal.SIG_DFL:
                self._previous[signum] = signal.signal(signum, self._raise)
        return self

    @staticmethod
    def _raise(signum, _frame):
        raise _Stopped(signum)

    def __exit__(self, *exc):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        return False


def _run(task, progress: Optional[Callable[[int, int], None]], total: Callable[[], int],
         count: Optional[Callable[[], int]] = None):
    """Runs task.run() on a worker thread; this thread reports progress and turns Ctrl-C (and
    SIGTERM, SIGHUP) into task.cancel(), waits for the job to wind down (its temporary files
    removed), then re-raises KeyboardInterrupt (or delivers the signal again). Returns run()'s
    value."""
    outcome = {}
    done = threading.Event()

    def work():
        try:
            outcome["value"] = task.run()
        except BaseException as e:  # handed to the caller's thread
            outcome["error"] = e
        finally:
            done.set()

    # Not a daemon: the interpreter waits for the job instead of killing its thread halfway
    # through native code (which aborts the process). Its end is watched through `done`, since
    # a Thread interrupted in join() may report itself finished while it still runs.
    worker = threading.Thread(target=work, name="tavrin")
    interrupted = None
    last = None
    with _StopSignals():
        worker.start()
        while not done.is_set():
            try:
                done.wait(_POLL)
                if progress is not None:
                    now = (task.progress if count is None else count(), total())
                    if now != last:
                        last = now
                        progress(*now)
            except (KeyboardInterrupt, _Stopped) as e:
                interrupted = e
                task.cancel()
                # A second signal while the job winds down must not leave it running.
                while not done.is_set():
                    try:
                        done.wait(_POLL)
                    except (KeyboardInterrupt, _Stopped):
                        pass
    worker.join()
    if progress is not None and interrupted is None and "error" not in outcome:
        # The last step too, even for a job that ended before the first poll.
        now = (task.progress if count is None else count(), total())
        if now != last:
            progress(*now)
    if isinstance(interrupted, _Stopped):
        signal.raise_signal(interrupted.signum)
        raise KeyboardInterrupt()  # the program handles the signal itself and goes on
    if interrupted is not None:
        raise interrupted
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@dataclass
class IndexReport:
    """What ``tavrin.index`` did: compounds written, header dimension (a set: its widest
    shard's), and for molecule input the molecules read and those RDKit could not read (each
    reported in messages)."""

    output: str
    count: int
    dimension: int
    input_records: int
    unreadable: int
    messages: list = field(default_factory=list)
    is_set: bool = False  # written as a library set (a manifest at ``output``)


def _input_format(path: str, given: Optional[str]) -> str:
    return given if given is not None else _tavrin.input_kind_for_name(path)


def index(input: PathLike, output: PathLike, *, format: str = "ifp", role: str = "reference",
          input_format: Optional[str] = None, threads: int = 0, force: bool = False,
          strict: bool = False, shard_size: int = 0, fingerprint: Optional[str] = None,
          progress: Optional[Callable[[int, int], None]] = None) -> IndexReport:
    """Index a fingerprint or molecule file into a library file, as ``tavrin index`` does, with
    the same checks and messages.

    ``input_format``: 'unity' (fingerprint text), 'smiles', 'sdf' or 'fps' (plain or .gz); by
    default from the file name (.smi/.smiles/.ism/.can, .sdf/.sd/.mol, .fps, with or without
    .gz; anything else: unity). ``fingerprint``: for molecules, one of ``FINGERPRINT_KINDS``
    (RDKit's, at 992 bits; default 'path'); the names file records it. FPS input takes
    992-bit fingerprints only; its ids become the names.
    ``OUTPUT.names`` is written beside the library. An existing output that is not a library
    file is never replaced unless ``force=True`` (swapped arguments cannot turn your data into
    a library); an output that is one of the inputs is refused; a symbolic link is followed and
    a replaced file keeps its mode. ``strict=True`` refuses records that are not 992 bits long.
    ``shard_size`` > 0 writes a library set (a manifest at ``output``, shards beside it); Unity
    text too large for one library file becomes such a set by itself (``report.is_set``).
    TAVRIN_INDEX_KERNEL applies as on the command line (an unknown kernel is refused).
    ``progress(done, 100)`` is called as the input is read (101 while ordering and writing);
    for molecules ``progress(molecules_done, molecules_total)`` counts the molecules
    fingerprinted (the total is 0 until the input has been counted, which takes a fraction of
    the fingerprinting).

    Raises IndexError_ with the messages when no library was written (an input without any
    fingerprint or molecule writes nothing); messages about unreadable molecules come back in
    the report. Ctrl-C stops it, removes its temporary files and raises KeyboardInterrupt.
    """
    src, dst = os.fspath(input), os.fspath(output)
    kind = _input_format(src, input_format)
    task = _tavrin.IndexTask(src, dst, format, role, kind, fingerprint or "", threads, force,
                             strict, shard_size)
    if kind in ("smiles", "sdf"):
        out = _run(task, progress, lambda: task.molecules_total, lambda: task.molecules_done)
    else:
        out = _run(task, progress, lambda: 100)
    if out["cancelled"]:
        raise KeyboardInterrupt()
    if not out["ok"]:
        raise IndexError_("\n".join(out["messages"]))
    return IndexReport(dst, out["count"], out["dimension"], out["input_records"],
                       out["unreadable"], list(out["messages"]), out["is_set"])


@dataclass
class CompareResult:
    """A finished comparison, as ``tavrin compare`` reports it.

    histogram:   int32[100], bin k counting the candidates whose best Tc v has
                 floor(v * 99.0001) == k.
    best_tc:     float32 per candidate (library order): its highest Tc over all references.
    best_index:  int32 per candidate: the library position of the reference that gave it
                 (ties: the lowest position; -1 when there is no reference to compare with).
    candidate_names / best_names, candidate_records / best_records: by candidate, when both
                 libraries have names (else None).
    """

    histogram: np.ndarray
    best_tc: np.ndarray
    best_index: np.ndarray
    elapsed_ms: int
    throughput_ktc_s: int
    status_line: str
    engine: str
    kernel: str
    threads: int
    reference_count: int
    candidate_count: int
    candidate_names: Optional[list] = None
    best_names: Optional[list] = None
    candidate_records: Optional[np.ndarray] = None
    best_records: Optional[np.ndarray] = None

    @property
    def bin_edges(self) -> np.ndarray:
        return np.array(_tavrin.BIN_EDGES, dtype=np.float64)

    def to_pandas(self):
        """The best matches as a pandas DataFrame, the columns of ``--matches``: candidate and
        best_reference (library positions, -1 for none), tc (float32), and with names
        candidate_record, candidate_name, reference_record, reference_name. Rows in the
        candidates' input order when the libraries have names, else in library order."""
        try:
            import pandas as pd
        except ImportError as error:
            raise ImportError("CompareResult.to_pandas() needs pandas (pip install pandas)") from error
        columns = {"candidate": np.arange(len(self.best_tc), dtype=np.int64),
                   "best_reference": self.best_index.astype(np.int64),
                   "tc": self.best_tc}
        order = None
        if self.candidate_names is not None:
            columns["candidate_record"] = np.asarray(self.candidate_records, dtype=np.int64)
            columns["candidate_name"] = self.candidate_names
            columns["reference_record"] = np.asarray(self.best_records, dtype=np.int64)
            columns["reference_name"] = self.best_names
            order = np.argsort(columns["candidate_record"], kind="stable")
        frame = pd.DataFrame(columns)
        return frame if order is None else frame.iloc[order].reset_index(drop=True)


def _library_pair(reference, candidate, format: Optional[str], either_role: bool = False):
    """The reference and candidate Libraries of a comparison or search: Libraries as given,
    paths loaded as the command line loads them (in ``format`` or the reference header's; with
    ``either_role`` in the role their header names, to be laid out for their side later)."""
    paths = [os.fspath(x) if isinstance(x, (str, os.PathLike)) else "" for x in (reference, candidate)]
    magic_format = None
    if any(paths):
        magic_format = _tavrin.comparison_format(format or "", paths[0], paths[1])
    libraries, errors = [], []
    for obj, path, role in ((reference, paths[0], "reference"), (candidate, paths[1], "candidate")):
        if isinstance(obj, Library):
            libraries.append(obj)
        elif path:
            # Both files load before anything is raised, so every bad file is named at once.
            native, messages = _tavrin.load(path, magic_format, None if either_role else role)
            errors.extend(messages if native is None else [])
            libraries.append(None if native is None else Library(native))
        else:
            raise TypeError(f"expected a tavrin.Library or a path, not {type(obj).__name__}")
    if errors:
        raise LoadError("\n".join(errors))
    return libraries


def _raise_unless_done(out: dict, ref: Library, cand: Library) -> None:
    """Raises what a task that did not finish ended with (refused, failed, cancelled)."""
    state = out["state"]
    if state == "refused":
        # Named after the file it is about, as the command line prints it.
        culprit = {"reference": ref, "candidate": cand}.get(out.get("culprit", ""))
        where = culprit.path if culprit is not None else None
        raise CompareRefused(f"{where}: {out['message']}" if where else out["message"])
    if state == "failed":
        raise CompareFailed(out["message"])
    if state == "cancelled":
        raise KeyboardInterrupt()


def compare(reference, candidate, *, exclude_self: bool = False, engine: str = "auto",
            threads: int = 0, format: Optional[str] = None,
            progress: Optional[Callable[[int, int], None]] = None) -> CompareResult:
    """For every candidate compound, its best Tanimoto match over all reference compounds,
    counted into a 100-bin histogram: ``tavrin compare`` from Python, to the bit.

    ``reference`` and ``candidate`` are Libraries or paths (loaded as the command line loads
    them, in ``format`` or the reference header's). A Library of the other role is laid out
    for its side. ``engine``: 'auto', 'host' or 'cuda' (TAVRIN_ENGINE and TAVRIN_KERNEL apply
    as on the command line); ``threads``: host threads, 0 for all cores.
    ``progress(batch, batches)`` is called as batches of 128 candidates finish.

    Runs without the GIL; Ctrl-C cancels and raises KeyboardInterrupt. Raises LoadError,
    CompareRefused or CompareFailed with the command line's messages.
    """
    ref, cand = _library_pair(reference, candidate, format)
    task = _tavrin.CompareTask(ref._native, cand._native, exclude_self, engine, threads)
    out = _run(task, progress, lambda: task.batches)
    _raise_unless_done(out, ref, cand)
    if out.get("potentially_identical") and not exclude_self:
        warnings.warn(_tavrin.potentially_identical_note(), stacklevel=2)
    different = _tavrin.different_fingerprints_note(ref._native, cand._native)
    if different:
        warnings.warn(different, stacklevel=2)

    result = CompareResult(
        histogram=out["histogram"], best_tc=out["best_tc"], best_index=out["best_index"],
        elapsed_ms=out["elapsed_ms"], throughput_ktc_s=out["throughput_ktc_s"],
        status_line=out["status_line"], engine=out["engine"], kernel=out["kernel"],
        threads=out["threads"], reference_count=len(ref), candidate_count=len(cand))
    ref_names, cand_names = ref.names, cand.names
    if ref_names is not None and cand_names is not None:
        ref_records, cand_records = ref.records, cand.records
        best = result.best_index
        result.candidate_names = cand_names
        result.best_names = [ref_names[j] if j >= 0 else None for j in best.tolist()]
        result.candidate_records = cand_records
        result.best_records = np.where(best >= 0, ref_records[np.maximum(best, 0)], -1).astype(np.int64)
    return result


@dataclass
class SearchResult:
    """A finished search, its pairs in the rows of ``tavrin search``'s TSV: candidates in input
    order (their record numbers; library order for a library without names), each candidate's
    pairs by rank (Tc descending, equal Tc to the earlier reference in library order).

    offsets:             int64[candidates + 1]: candidate i's pairs are offsets[i] ..
                         offsets[i + 1] - 1 (no pairs: an empty range).
    candidate_records:   int64 per candidate: its input record (its library position when the
                         library has no names).
    candidate_positions: int32 per candidate: its library position.
    reference_positions: int32 per pair: the reference's library position.
    reference_records:   int64 per pair: the reference's input record (or library position).
    tc:                  float32 per pair, the Tc the command line writes.
    """

    offsets: np.ndarray
    candidate_records: np.ndarray
    candidate_positions: np.ndarray
    reference_positions: np.ndarray
    reference_records: np.ndarray
    tc: np.ndarray
    elapsed_ms: int
    engine: str
    kernel: str
    threads: int
    reference_count: int
    candidate_count: int
    # Names by library position, or None (the TSV's name columns are then empty).
    candidate_library_names: Optional[list] = field(default=None, repr=False)
    reference_library_names: Optional[list] = field(default=None, repr=False)

    def __len__(self) -> int:
        return len(self.tc)

    def to_pandas(self):
        """The pairs as a pandas DataFrame with the TSV's columns: candidate_record,
        candidate_name, rank, reference_record, reference_name, tc."""
        import pandas as pd

        counts = np.diff(self.offsets)
        rank = np.arange(len(self.tc), dtype=np.int64) - np.repeat(self.offsets[:-1], counts) + 1
        cand_positions = np.repeat(self.candidate_positions, counts)
        return pd.DataFrame({
            "candidate_record": np.repeat(self.candidate_records, counts),
            "candidate_name": _names_at(self.candidate_library_names, cand_positions),
            "rank": rank,
            "reference_record": self.reference_records,
            "reference_name": _names_at(self.reference_library_names, self.reference_positions),
            "tc": self.tc,
        })


def _names_at(names: Optional[list], positions: np.ndarray) -> list:
    if names is None:
        return [""] * len(positions)
    return [names[j] for j in positions.tolist()]


def _input_records(library: Library) -> np.ndarray:
    """Input record by library position (the position itself for a library without names)."""
    records = library.records
    if records is None:
        return np.arange(len(library), dtype=np.int64)
    return records.astype(np.int64)


def search(reference, candidate, k: Optional[int] = None, threshold: Optional[float] = None,
           exclude_self: bool = False, threads: Optional[int] = None,
           progress: Optional[Callable[[int, int], None]] = None, *, engine: str = "auto",
           format: Optional[str] = None) -> SearchResult:
    """The k nearest references of every candidate, or every reference at Tc >= threshold, or
    at most k of those: ``tavrin search`` from Python, to the bit.

    ``reference`` and ``candidate`` are Libraries (of either role) or paths, as for compare().
    ``exclude_self`` leaves out each compound's pair with itself (a library searched against
    itself). ``threads``: host threads, None or 0 for all cores. ``progress(batch, batches)``
    is called as batches of 128 candidates finish.

    Runs without the GIL; Ctrl-C cancels and raises KeyboardInterrupt. Raises LoadError,
    CompareRefused (no search asked for, libraries that cannot be searched together, an engine
    that runs no searches) or CompareFailed with the command line's messages.
    """
    if k is None and threshold is None:
        raise ValueError("give k, threshold or both")
    if k is not None and (isinstance(k, bool) or int(k) != k or not 1 <= k <= 1 << 30):
        raise ValueError(f"k must be a whole number from 1 to {1 << 30}, not {k!r}")
    if threshold is not None and not 0.0 <= threshold <= 1.0:
        raise ValueError(f"threshold must lie in 0 .. 1, not {threshold!r}")
    ref, cand = _library_pair(reference, candidate, format, either_role=True)
    task = _tavrin.SearchTask(ref._native, cand._native, int(k or 0),
                              None if threshold is None else repr(float(threshold)), exclude_self,
                              engine, int(threads or 0))
    out = _run(task, progress, lambda: task.batches)
    _raise_unless_done(out, ref, cand)
    for note in out["notes"]:
        warnings.warn(note, stacklevel=2)
    different = _tavrin.different_fingerprints_note(ref._native, cand._native)
    if different:
        warnings.warn(different, stacklevel=2)

    # Rows by candidate input record, as the TSV writes them.
    lib_offsets = out["offsets"].astype(np.int64)
    cand_records = _input_records(cand)
    order = np.argsort(cand_records, kind="stable")
    counts = np.diff(lib_offsets)[order]
    offsets = np.zeros(len(order) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    take = np.repeat(lib_offsets[order] - offsets[:-1], counts) + np.arange(offsets[-1])
    ref_positions = out["reference"][take]
    return SearchResult(
        offsets=offsets, candidate_records=cand_records[order],
        candidate_positions=order.astype(np.int32), reference_positions=ref_positions,
        reference_records=_input_records(ref)[ref_positions], tc=out["tc"][take],
        elapsed_ms=out["elapsed_ms"], engine=out["engine"], kernel=out["kernel"],
        threads=out["threads"], reference_count=len(ref), candidate_count=len(cand),
        candidate_library_names=cand.names, reference_library_names=ref.names)


@dataclass
class ClusterResult:
    """Taylor-Butina clusters of one library, as ``tavrin cluster`` writes them: one entry per
    compound, in input order (library order for a library without names).

    records:     int64: the compound's input record (its library position without names).
    positions:   int32: its library position.
    cluster:     int64: its cluster, numbered from 0 in the order made (the centroid with the
                 most neighbours first, equal counts by input record).
    is_centroid: bool.
    neighbours:  int64: the compounds at Tc >= threshold, itself left out.
    """

    records: np.ndarray
    positions: np.ndarray
    cluster: np.ndarray
    is_centroid: np.ndarray
    neighbours: np.ndarray
    clusters: int
    pairs: int  # neighbour pairs found, each way
    elapsed_ms: int
    engine: str
    kernel: str
    threads: int
    library_names: Optional[list] = field(default=None, repr=False)

    def __len__(self) -> int:
        return len(self.records)

    def to_pandas(self):
        """A pandas DataFrame with the TSV's columns: record, name, cluster, is_centroid,
        neighbours."""
        import pandas as pd

        return pd.DataFrame({
            "record": self.records,
            "name": _names_at(self.library_names, self.positions),
            "cluster": self.cluster,
            "is_centroid": self.is_centroid.astype(np.int64),
            "neighbours": self.neighbours,
        })


def cluster(library, threshold: float, *, threads: Optional[int] = None, engine: str = "auto",
            format: Optional[str] = None,
            progress: Optional[Callable[[int, int], None]] = None) -> ClusterResult:
    """Taylor-Butina clustering at ``threshold``: ``tavrin cluster`` from Python, to the bit.

    Neighbours are the compounds at Tc >= threshold. Compounds are taken by descending
    neighbour count (equal counts by input record); one not yet in a cluster becomes a
    centroid and takes its neighbours that are in none. ``library``: a Library (either role)
    or a path. Runs without the GIL; Ctrl-C cancels and raises KeyboardInterrupt.
    """
    if not 0.0 <= threshold <= 1.0:
        raise ValueError(f"threshold must lie in 0 .. 1, not {threshold!r}")
    if isinstance(library, Library):
        lib = library
    else:
        path = os.fspath(library)
        native, messages = _tavrin.load(path, _tavrin.comparison_format(format or "", path, path),
                                        None)
        if native is None:
            raise LoadError("\n".join(messages))
        lib = Library(native)
    task = _tavrin.ClusterTask(lib._native, repr(float(threshold)), engine, int(threads or 0))
    out = _run(task, progress, lambda: task.batches)
    _raise_unless_done(out, lib, lib)
    records = _input_records(lib)
    order = np.argsort(records, kind="stable")
    return ClusterResult(
        records=records[order], positions=order.astype(np.int32), cluster=out["cluster"][order],
        is_centroid=out["centroid"][order].astype(bool), neighbours=out["neighbours"][order],
        clusters=out["clusters"], pairs=out["pairs"], elapsed_ms=out["elapsed_ms"],
        engine=out["engine"], kernel=out["kernel"], threads=out["threads"],
        library_names=lib.names)


def fingerprint(smiles: str, kind: str = "path") -> np.ndarray:
    """The 992-bit fingerprint ``tavrin index --smiles --fingerprint KIND`` computes for one
    SMILES, as 31 packed uint32 words; ``kind`` one of ``FINGERPRINT_KINDS``. Raises
    ValueError with RDKit's reason for an unreadable SMILES, or for an unknown kind."""
    return _tavrin.fingerprint_smiles(smiles, kind)

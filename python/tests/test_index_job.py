"""tavrin.index runs the command line's index job: the same refusals of outputs, of empty
input and of unknown kernels, and a stop on Ctrl-C, SIGTERM or SIGHUP that leaves nothing
behind."""

import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import tavrin

from conftest import SAMPLE

# Comparing a library with itself draws the command line's note.
pytestmark = pytest.mark.filterwarnings("ignore:note. the reference library:UserWarning")

# An existing library: a file that begins as a .ifp file does.
OLD_LIBRARY = (0x19840925).to_bytes(4, "little") + b"an older library"


def temporaries(folder: Path):
    return sorted(p.name for p in folder.iterdir() if ".tavrin-" in p.name)


def test_a_file_that_is_not_a_library_is_kept_unless_forced(tmp_path):
    # Arguments in the wrong order: the user's table must not become a library.
    table = tmp_path / "wehi.csv"
    table.write_text("id,smiles\n1,CCO\n")
    with pytest.raises(tavrin.IndexError_, match="exists and is not a library file"):
        tavrin.index(SAMPLE, table)
    assert table.read_text() == "id,smiles\n1,CCO\n"
    assert not (tmp_path / "wehi.csv.names").exists()

    report = tavrin.index(SAMPLE, table, force=True)
    assert report.count == 4993
    assert tavrin.load(table).role == "reference"


def test_outputs_follow_the_command_lines_rules(tmp_path):
    # The same file twice: the input itself, under another spelling.
    copy = tmp_path / "in.txt"
    copy.write_bytes(SAMPLE.read_bytes())
    with pytest.raises(tavrin.IndexError_, match="one of the files this command reads"):
        tavrin.index(copy, tmp_path / "." / "in.txt", force=True)
    assert copy.read_bytes() == SAMPLE.read_bytes()

    # A symbolic link is followed, and a replaced file keeps its mode.
    target = tmp_path / "real.ifp"
    target.write_bytes(OLD_LIBRARY)
    target.chmod(0o640)
    link = tmp_path / "link.ifp"
    link.symlink_to(target)
    tavrin.index(SAMPLE, link)
    assert link.is_symlink()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert len(tavrin.load(link)) == 4993


@pytest.mark.parametrize("text", ["", "name\nnot bits\n"])
def test_input_without_fingerprints_writes_nothing(tmp_path, text):
    source = tmp_path / "empty.txt"
    source.write_text(text)
    with pytest.raises(tavrin.IndexError_, match="no fingerprint found, so no library was written"):
        tavrin.index(source, tmp_path / "out.ifp")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty.txt"]


def test_molecule_input_without_molecules_writes_nothing(tmp_path):
    if not tavrin._tavrin.molecule_input_available():
        pytest.skip("this build has no RDKit")
    source = tmp_path / "empty.smi"
    source.write_text("# only a comment\n")
    with pytest.raises(tavrin.IndexError_, match="no molecule found, so no library was written"):
        tavrin.index(source, tmp_path / "out.ifp")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty.smi"]


def test_an_unknown_index_kernel_is_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRIN_INDEX_KERNEL", "no-such-kernel")
    with pytest.raises(tavrin.IndexError_, match="TAVRIN_INDEX_KERNEL \"no-such-kernel\" is unknown"):
        tavrin.index(SAMPLE, tmp_path / "out.ifp")
    assert not (tmp_path / "out.ifp").exists()


def test_a_shard_size_writes_a_library_set(tmp_path):
    report = tavrin.index(SAMPLE, tmp_path / "sample.set", shard_size=2000)
    assert report.is_set and report.count == 4993
    assert (tmp_path / "sample.set").read_text().startswith("tavrin library set 1")


class SlowFifo:
    """A FIFO fed by a thread: one part of the sample at once, the rest once `release` is set,
    so a job reading it is still reading when it is stopped."""

    def __init__(self, path: Path):
        self.path = path
        os.mkfifo(path)
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._feed)
        self.thread.start()

    def _feed(self):
        text = SAMPLE.read_bytes()
        with open(self.path, "wb") as fifo:
            fifo.write(text[: len(text) // 4])
            fifo.flush()
            self.release.wait(30)
            try:
                fifo.write(text[len(text) // 4:])
            except BrokenPipeError:
                pass

    def close(self):
        self.release.set()
        self.thread.join()


def test_ctrl_c_stops_indexing_and_leaves_the_old_output(tmp_path):
    output = tmp_path / "out.ifp"
    output.write_bytes(OLD_LIBRARY)
    fifo = SlowFifo(tmp_path / "in.txt")

    def ctrl_c_once(done, total):
        if not fifo.release.is_set():
            signal.raise_signal(signal.SIGINT)
            fifo.release.set()

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            tavrin.index(fifo.path, output, progress=ctrl_c_once)
    finally:
        signal.signal(signal.SIGINT, previous)
        fifo.close()
    assert output.read_bytes() == OLD_LIBRARY
    assert temporaries(tmp_path) == []
    assert not (tmp_path / "out.ifp.names").exists()


def test_a_script_ends_normally_after_an_interrupted_comparison():
    # The job's thread once outlived the interrupted call, and the interpreter's exit killed it
    # inside native code: exit 134 and leak warnings.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               TAVRIN_PRUNE="off")
    script = textwrap.dedent("""
        import signal, numpy as np, tavrin
        signal.signal(signal.SIGINT, signal.default_int_handler)
        rng = np.random.default_rng(1)
        ref = tavrin.Library.from_fingerprints(rng.integers(0, 2**32, (30000, 31), np.uint32))
        cand = tavrin.Library.from_fingerprints(rng.integers(0, 2**32, (30000, 31), np.uint32),
                                                role="candidate")
        def ctrl_c(done, total):
            signal.raise_signal(signal.SIGINT)
        try:
            tavrin.compare(ref, cand, engine="host", threads=1, progress=ctrl_c)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "interrupted"
        assert "leak" not in done.stderr and "terminate" not in done.stderr, done.stderr


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_stop_signal_ends_the_script_as_it_would_and_leaves_nothing(tmp_path, signum):
    output = tmp_path / "out.ifp"
    output.write_bytes(OLD_LIBRARY)
    fifo_path = tmp_path / "in.txt"
    os.mkfifo(fifo_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen(
        [sys.executable, "-c", "import sys, tavrin; tavrin.index(sys.argv[1], sys.argv[2])",
         str(fifo_path), str(output)], env=env, stderr=subprocess.PIPE, text=True)
    text = SAMPLE.read_bytes()
    with open(fifo_path, "wb") as fifo:
        fifo.write(text[: len(text) // 4])
        fifo.flush()
        # The job is under way once its temporary file is there.
        for _ in range(2000):
            if temporaries(tmp_path):
                break
            threading.Event().wait(0.01)
        assert temporaries(tmp_path), "the job never started"
        child.send_signal(signum)
        try:
            fifo.write(text[len(text) // 4:])
        except BrokenPipeError:
            pass
    child.wait(timeout=60)
    assert child.returncode == -signum, child.stderr.read()
    assert output.read_bytes() == OLD_LIBRARY
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("word", [2**32, -1])
def test_packed_words_outside_32_bits_are_refused(word):
    words = np.zeros((2, tavrin.FP_WORDS), dtype=np.int64)
    words[1, 3] = word
    with pytest.raises(ValueError, match="0 .. 2\\*\\*32 - 1"):
        tavrin.Library.from_fingerprints(words)


def test_names_that_are_not_utf8_read_with_replacement_characters(tmp_path):
    # A vendor's Latin-1 file: the names file keeps the bytes, Python reads them.
    bits = "1" * 20 + "0" * 972
    (tmp_path / "in.txt").write_bytes(b"caf\xe9 au lait\n" + bits.encode() + b"\n")
    for role in ("reference", "candidate"):
        tavrin.index(tmp_path / "in.txt", tmp_path / f"{role}.ifp", role=role)
    ref = tavrin.load(tmp_path / "reference.ifp")
    assert ref.names == ["caf\ufffd au lait"]
    result = tavrin.compare(ref, tmp_path / "candidate.ifp", exclude_self=False)
    assert result.best_names == ["caf\ufffd au lait"]

"""The Python package against the command line: same libraries, same results to the bit,
same messages."""

import signal
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import tavrin

from conftest import NCI, SAMPLE

rdkit = pytest.importorskip("rdkit")
# Comparing a library with itself (which these tests do often) draws the command line's note.
pytestmark = pytest.mark.filterwarnings("ignore:note. the reference library:UserWarning")
from rdkit import Chem, DataStructs  # noqa: E402

SMILES = ["CCO ethanol", "c1ccccc1O phenol", "CC(=O)Nc1ccc(O)cc1 paracetamol", "C1CC broken",
          "OCC(N)C(=O)O serine", "CC(=O)Oc1ccccc1C(=O)O aspirin"]


def read_matches(path: Path):
    lines = path.read_text().splitlines()
    return lines[0].split("\t"), [line.split("\t") for line in lines[1:]]


@pytest.fixture(scope="module")
def sample_libraries(tmp_path_factory):
    """The bundled sample indexed by the command line, both roles, .ifp and .spa."""
    from conftest import tavrin_cli
    import subprocess
    folder = tmp_path_factory.mktemp("sample")
    out = {}
    for fmt in ("ifp", "spa"):
        for role in ("reference", "candidate"):
            path = folder / f"sample.{role}.{fmt}"
            subprocess.run([str(tavrin_cli()), "index", "--format", fmt, "--role", role,
                            str(SAMPLE), str(path)], check=True, capture_output=True)
            out[fmt, role] = path
    return out


@pytest.mark.parametrize("fmt", ["ifp", "spa"])
@pytest.mark.parametrize("exclude_self", [False, True])
def test_compare_gives_the_command_lines_results_to_the_bit(cli, sample_libraries, tmp_path,
                                                           fmt, exclude_self):
    ref, cand = sample_libraries[fmt, "reference"], sample_libraries[fmt, "candidate"]
    flags = ["--exclude-self"] if exclude_self else []
    cli("compare", ref, cand, "--engine", "host", "--export", tmp_path / "hist.txt",
        "--matches", tmp_path / "m.tsv", *flags)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = tavrin.compare(tavrin.load(ref), tavrin.load(cand), engine="host",
                                exclude_self=exclude_self)
    _, rows = read_matches(tmp_path / "m.tsv")
    # Rows in the input's order (the sample has names): each names its library position.
    positions = [int(r[0]) for r in rows]
    assert sorted(positions) == list(range(len(rows)))
    assert [int(r[3]) for r in rows] == sorted(int(r[3]) for r in rows)
    np.testing.assert_array_equal(result.best_index[positions], np.array([int(r[1]) for r in rows]))
    # The command line prints the shortest text that reads back as the same float32.
    np.testing.assert_array_equal(result.best_tc[positions],
                                  np.array([float(r[2]) for r in rows], dtype=np.float32))
    hist = [int(line.split("\t")[1]) for line in
            (tmp_path / "hist.txt").read_text().splitlines()[3:]]
    assert result.histogram.dtype == np.int32
    assert result.histogram.tolist() == hist
    assert result.engine == "host"
    assert result.best_tc.dtype == np.float32 and result.best_index.dtype == np.int32


def test_paths_load_like_the_command_line_and_bad_files_are_all_named(sample_libraries,
                                                                      tmp_path):
    junk = tmp_path / "junk.ifp"
    junk.write_bytes(b"not a library")
    with pytest.raises(tavrin.LoadError) as e:
        tavrin.compare(junk, tmp_path / "missing.ifp")
    lines = str(e.value).splitlines()
    assert f"{junk}: File format does not comply with the standard of the program!" in lines
    assert f"{tmp_path / 'missing.ifp'}: cannot open indexed fingerprint" in lines
    # A candidate file given as the reference: the loader's own refusal.
    with pytest.raises(tavrin.LoadError, match="This file is not a reference library"):
        tavrin.compare(sample_libraries["ifp", "candidate"], sample_libraries["ifp", "candidate"])


def test_refusals_carry_the_command_lines_messages(cli, sample_libraries):
    spa_ref = tavrin.load(sample_libraries["spa", "reference"])
    bits = np.zeros((3, 992), dtype=np.uint8)
    bits[:, 5] = 1
    small = tavrin.Library.from_fingerprints(bits, format="spa", role="candidate")
    done = cli("compare", sample_libraries["spa", "reference"],
               sample_libraries["spa", "candidate"], "--exclude-self", check=True)
    assert done.returncode == 0
    with pytest.raises(tavrin.CompareRefused) as e:
        tavrin.compare(spa_ref, small, exclude_self=True)
    assert str(e.value).startswith("--exclude-self refused: the libraries are not potentially "
                                   "identical (reference: 4993 compounds")
    ifp_cand = sample_libraries["ifp", "candidate"]
    done = cli("compare", sample_libraries["spa", "reference"], ifp_cand, "--format", "spa",
               check=False)
    assert done.returncode == 2  # two formats: refused before loading, naming both
    with pytest.raises(tavrin.CompareRefused) as e:
        tavrin.compare(spa_ref, tavrin.load(ifp_cand))
    assert str(e.value).startswith(f"{ifp_cand}: ")
    with pytest.raises(tavrin.CompareRefused, match="engine"):
        tavrin.compare(spa_ref, small, engine="gpu")
    # Nothing loaded in the sense of the window: no bits, no dimension.
    empty = tavrin.Library.from_fingerprints(np.zeros((3, 992), dtype=np.uint8), format="spa",
                                             role="candidate")
    with pytest.raises(tavrin.CompareRefused,
                       match="^Please load reference library and candidate library$"):
        tavrin.compare(spa_ref, empty)
    with pytest.warns(UserWarning, match="Add --exclude-self for a self-comparison"):
        tavrin.compare(spa_ref, spa_ref)


def test_load_exposes_counts_and_magnitudes_without_a_copy(sample_libraries):
    lib = tavrin.load(sample_libraries["ifp", "reference"])
    assert (len(lib), lib.format, lib.role, lib.dimension) == (4993, "ifp", "reference", 31)
    mags = lib.magnitudes
    assert mags.dtype == np.int32 and len(mags) == 4993 and not mags.flags.writeable
    assert np.all(np.diff(mags) >= 0)
    assert np.shares_memory(mags, lib.magnitudes)
    words = lib.fingerprints
    assert words.shape == (4993, 31)
    np.testing.assert_array_equal(np.unpackbits(words.view(np.uint8), axis=1).sum(axis=1), mags)
    assert lib.names is not None  # the text indexer keeps the name lines
    assert lib.names[0].startswith("NCI ")


@pytest.mark.parametrize("kind", ["bits", "words", "bitvects"])
def test_from_fingerprints_equals_indexing_the_same_fingerprints(sample_libraries, kind):
    ref = tavrin.load(sample_libraries["ifp", "reference"])
    cand = tavrin.load(sample_libraries["ifp", "candidate"])
    words = cand.fingerprints
    rng = np.random.default_rng(7)
    shuffled = rng.permutation(len(words))
    given = words[shuffled]
    if kind == "bits":
        data = np.unpackbits(given.view(np.uint8), axis=1, bitorder="little")
    elif kind == "words":
        data = given
    else:
        data = []
        for row in np.unpackbits(given.view(np.uint8), axis=1, bitorder="little"):
            bv = DataStructs.ExplicitBitVect(992)
            bv.SetBitsFromList(np.flatnonzero(row).tolist())
            data.append(bv)
    names = [f"row {i}" for i in range(len(given))]
    built = tavrin.Library.from_fingerprints(data, role="candidate", names=names)
    # Library order again; equal magnitudes keep the (shuffled) input order, so compare sets.
    np.testing.assert_array_equal(built.magnitudes, cand.magnitudes)
    assert built.names[0] == f"row {built.records[0]}"
    np.testing.assert_array_equal(given[built.records.astype(np.int64)], built.fingerprints)
    a = tavrin.compare(ref, cand, engine="host")
    b = tavrin.compare(ref, built, engine="host")
    np.testing.assert_array_equal(a.histogram, b.histogram)
    np.testing.assert_array_equal(np.sort(a.best_tc), np.sort(b.best_tc))


def test_from_fingerprints_refuses_malformed_input():
    with pytest.raises(ValueError, match="992 bit columns or 31 word columns"):
        tavrin.Library.from_fingerprints(np.zeros((2, 100), dtype=np.uint8))
    with pytest.raises(ValueError, match="only 0 and 1"):
        tavrin.Library.from_fingerprints(np.full((2, 992), 2, dtype=np.uint8))
    with pytest.raises(ValueError, match="1024 bits"):
        tavrin.Library.from_fingerprints([DataStructs.ExplicitBitVect(1024)])
    with pytest.raises(ValueError, match="role"):
        tavrin.Library.from_fingerprints(np.zeros((2, 31), dtype=np.uint32), role="ref")


def test_a_library_of_either_role_compares_on_either_side(sample_libraries):
    ref = tavrin.load(sample_libraries["spa", "reference"])
    cand = tavrin.load(sample_libraries["spa", "candidate"])
    a = tavrin.compare(ref, cand, exclude_self=True, engine="host")
    b = tavrin.compare(cand, ref, exclude_self=True, engine="host")
    np.testing.assert_array_equal(a.best_index, b.best_index)
    np.testing.assert_array_equal(a.histogram, b.histogram)


@pytest.mark.skipif(not NCI.exists(), reason="rdkit-data not installed")
def test_smiles_index_matches_rdkit_in_python_and_names_reach_the_matches(cli, tmp_path):
    smi = tmp_path / "mols.smi"
    smi.write_text("\n".join(SMILES) + "\n")
    report = tavrin.index(smi, tmp_path / "mols.ifp")
    assert (report.count, report.input_records, report.unreadable) == (5, 6, 1)
    assert any(":4: record 3: SMILES syntax not understood: C1CC" in m for m in report.messages)
    lib = tavrin.load(tmp_path / "mols.ifp")
    for j, record in enumerate(lib.records):
        smiles, name = SMILES[record].split()
        fp = Chem.RDKFingerprint(Chem.MolFromSmiles(smiles), minPath=1, maxPath=6, fpSize=992,
                                 nBitsPerHash=2)
        ours = np.unpackbits(lib.fingerprints[j].view(np.uint8), bitorder="little")
        assert "".join(map(str, ours)) == fp.ToBitString(), name
        assert lib.names[j] == name
        np.testing.assert_array_equal(tavrin.fingerprint(smiles), lib.fingerprints[j])

    cli("index", "--smiles", "--format", "ifp", "--role", "candidate", smi, tmp_path / "c.ifp")
    cli("compare", tmp_path / "mols.ifp", tmp_path / "c.ifp", "--exclude-self",
        "--matches", tmp_path / "m.tsv")
    header, rows = read_matches(tmp_path / "m.tsv")
    assert header == ["candidate", "best_reference", "tc", "candidate_record", "candidate_name",
                      "reference_record", "reference_name"]
    result = tavrin.compare(tmp_path / "mols.ifp", tmp_path / "c.ifp", exclude_self=True)
    positions = [int(r[0]) for r in rows]
    assert [r[4] for r in rows] == [result.candidate_names[p] for p in positions]
    assert [r[6] for r in rows] == [result.best_names[p] for p in positions]
    assert [int(r[5]) for r in rows] == result.best_records[positions].tolist()


def test_index_errors_raise_with_the_messages(tmp_path):
    with pytest.raises(tavrin.IndexError_, match="cannot open raw unity fingerprint file"):
        tavrin.index(tmp_path / "none.txt", tmp_path / "out.ifp")
    with pytest.raises(ValueError, match="input_format"):
        tavrin.index(SAMPLE, tmp_path / "out.ifp", input_format="csv")


def test_compare_releases_the_gil_and_reports_progress(sample_libraries):
    ref = tavrin.load(sample_libraries["ifp", "reference"])
    cand = tavrin.load(sample_libraries["ifp", "candidate"])
    seen = []
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        tavrin.compare(ref, cand, engine="host", threads=1,
                       progress=lambda done, total: seen.append((done, total)))
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 1
    assert seen and seen[-1][1] == (4993 + 127) // 128
    assert all(0 <= done <= total for done, total in seen)


# A threshold of 0.9 on random halves of the bits: every magnitude can reach it, so the search
# prunes nothing either.
CANCELLED_JOBS = {
    "compare": lambda ref, cand, progress: tavrin.compare(ref, cand, engine="host", threads=1,
                                                          progress=progress),
    "search": lambda ref, cand, progress: tavrin.search(ref, cand, threshold=0.9, threads=1,
                                                        progress=progress),
}


@pytest.mark.parametrize("job", CANCELLED_JOBS)
def test_ctrl_c_cancels_a_job(job):
    # Distinct random sides: no candidate finds a perfect match, so pruning cannot end the
    # run early, and Ctrl-C arrives on the first progress tick, not after a guessed delay.
    rng = np.random.default_rng(1)
    ref = tavrin.Library.from_fingerprints(
        rng.integers(0, 2**32, size=(60000, 31), dtype=np.uint32))
    cand = tavrin.Library.from_fingerprints(
        rng.integers(0, 2**32, size=(60000, 31), dtype=np.uint32), role="candidate")
    ticks = []

    def ctrl_c_once(done, total):
        ticks.append(done)
        if len(ticks) == 1:
            signal.raise_signal(signal.SIGINT)

    # A process started in the background may inherit SIGINT ignored; the test wants Python's
    # own Ctrl-C handler, as at a terminal.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        started = time.perf_counter()
        with pytest.raises(KeyboardInterrupt):
            CANCELLED_JOBS[job](ref, cand, ctrl_c_once)
        assert time.perf_counter() - started < 20
    finally:
        signal.signal(signal.SIGINT, previous)
    assert len(ticks) == 1


def test_the_package_version_is_the_projects():
    import tomllib
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    with open(pyproject, "rb") as f:
        assert tavrin.__version__ == tomllib.load(f)["project"]["version"]


def test_bin_edges_place_every_best_tc_as_the_histogram_does(sample_libraries):
    result = tavrin.compare(sample_libraries["ifp", "reference"],
                            sample_libraries["ifp", "candidate"], exclude_self=True)
    edges = result.bin_edges
    assert edges.shape == (101,) and edges[0] == 0.0 and edges[-1] == 1.0
    assert 0.0101 < edges[1] < 0.0102  # about 1/99, not 1/100
    counts, _ = np.histogram(result.best_tc, edges)
    assert counts.tolist() == result.histogram.tolist()


@pytest.mark.skipif(not tavrin._tavrin.molecule_input_available(), reason="built without RDKit")
def test_to_pandas_gives_the_matches_rows_in_input_order(cli, tmp_path):
    smi = tmp_path / "mols.smi"
    smi.write_text("\n".join(SMILES) + "\n")
    cli("index", "--smiles", "--format", "ifp", "--role", "reference", smi, tmp_path / "r.ifp")
    cli("index", "--smiles", "--format", "ifp", "--role", "candidate", smi, tmp_path / "c.ifp")
    cli("compare", tmp_path / "r.ifp", tmp_path / "c.ifp", "--exclude-self",
        "--matches", tmp_path / "m.tsv")
    header, rows = read_matches(tmp_path / "m.tsv")
    frame = tavrin.compare(tmp_path / "r.ifp", tmp_path / "c.ifp", exclude_self=True).to_pandas()
    assert list(frame.columns) == header
    assert frame["candidate_record"].tolist() == sorted(frame["candidate_record"])
    assert frame.astype(str).values.tolist() == rows


def test_a_library_made_in_memory_saves_as_indexing_writes_it(cli, sample_libraries, tmp_path):
    loaded = tavrin.load(sample_libraries["ifp", "candidate"])
    made = tavrin.Library.from_fingerprints(loaded.fingerprints, format="spa", role="reference",
                                            names=[f"c{i}" for i in range(len(loaded))])
    made.save(tmp_path / "made.spa")
    back = tavrin.load(tmp_path / "made.spa")
    assert (back.format, back.role) == ("spa", "reference")
    np.testing.assert_array_equal(back.fingerprints, made.fingerprints)
    assert back.names == made.names and back.records.tolist() == made.records.tolist()
    # The command line takes it: the same best matches as the library it was made from.
    cli("compare", tmp_path / "made.spa", sample_libraries["spa", "candidate"], "--export",
        tmp_path / "a.txt")
    cli("compare", sample_libraries["spa", "reference"], sample_libraries["spa", "candidate"],
        "--export", tmp_path / "b.txt")
    assert (tmp_path / "a.txt").read_bytes() == (tmp_path / "b.txt").read_bytes()


def test_save_keeps_a_file_that_is_not_a_library_and_refuses_its_own_source(sample_libraries,
                                                                            tmp_path):
    lib = tavrin.load(sample_libraries["ifp", "reference"])
    mine = tmp_path / "notes.txt"
    mine.write_text("my notes\n")
    with pytest.raises(tavrin.TavrinError, match="not a library file"):
        lib.save(mine)
    assert mine.read_text() == "my notes\n"
    lib.save(mine, force=True)
    assert len(tavrin.load(mine, format="ifp")) == len(lib)
    with pytest.raises(tavrin.TavrinError):
        lib.save(sample_libraries["ifp", "reference"])

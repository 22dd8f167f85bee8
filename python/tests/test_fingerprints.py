"""Fingerprint kinds and FPS from Python: tavrin.fingerprint(kind=...) gives RDKit's own bits,
tavrin.index(fingerprint=...) records the kind, FPS goes in and comes back out, and molecule
progress counts molecules."""

import gzip
import warnings

import numpy as np
import pytest

import tavrin

Chem = pytest.importorskip("rdkit.Chem")
from rdkit import DataStructs  # noqa: E402
from rdkit.Chem import MACCSkeys  # noqa: E402
from rdkit.Chem import rdFingerprintGenerator as gen  # noqa: E402

from conftest import NCI, SAMPLE  # noqa: E402

pytestmark = pytest.mark.skipif(not tavrin._tavrin.molecule_input_available(),
                                reason="built without RDKit")

SMILES = ["CCO", "c1ccccc1O", "CC(=O)Nc1ccc(O)cc1", "C1CCNCC1", "OC(=O)c1ccccc1OC(C)=O",
          "CN1CCC[C@H]1c1cccnc1"]

RDKIT = {
    "path": lambda m: Chem.RDKFingerprint(m, minPath=1, maxPath=6, fpSize=992, nBitsPerHash=2),
    "morgan2": gen.GetMorganGenerator(radius=2, fpSize=992).GetFingerprint,
    "morgan3": gen.GetMorganGenerator(radius=3, fpSize=992).GetFingerprint,
    "featmorgan2": gen.GetMorganGenerator(
        radius=2, fpSize=992, atomInvariantsGenerator=gen.GetMorganFeatureAtomInvGen()
    ).GetFingerprint,
    "atompair": gen.GetAtomPairGenerator(fpSize=992).GetFingerprint,
    "torsion": gen.GetTopologicalTorsionGenerator(fpSize=992).GetFingerprint,
    "maccs": MACCSkeys.GenMACCSKeys,
    "pattern": lambda m: Chem.PatternFingerprint(m, fpSize=992),
}


def bits_of(words: np.ndarray) -> set:
    return set(np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist())


def test_every_kind_is_offered():
    assert tavrin.FINGERPRINT_KINDS == tuple(RDKIT)


@pytest.mark.parametrize("kind", list(RDKIT))
def test_fingerprint_of_each_kind_is_rdkits_own(kind):
    for smiles in SMILES:
        expected = set(RDKIT[kind](Chem.MolFromSmiles(smiles)).GetOnBits())
        assert bits_of(tavrin.fingerprint(smiles, kind=kind)) == expected, (kind, smiles)


def test_an_unknown_kind_is_refused_with_the_kinds_named():
    with pytest.raises(ValueError, match="morgan2"):
        tavrin.fingerprint("CCO", kind="ecfp4")


def test_index_records_the_kind_and_compare_warns_on_different_kinds(tmp_path):
    smi = tmp_path / "m.smi"
    smi.write_text("".join(f"{s} mol{i}\n" for i, s in enumerate(SMILES)))
    tavrin.index(smi, tmp_path / "morgan.ifp", fingerprint="morgan2")
    tavrin.index(smi, tmp_path / "path.ifp", role="candidate")
    morgan, path = tavrin.load(tmp_path / "morgan.ifp"), tavrin.load(tmp_path / "path.ifp")
    assert (morgan.fingerprint_kind, path.fingerprint_kind) == ("morgan2", "path")
    for j, record in enumerate(morgan.records):
        expected = set(RDKIT["morgan2"](Chem.MolFromSmiles(SMILES[record])).GetOnBits())
        assert bits_of(morgan.fingerprints[j]) == expected
    with pytest.warns(UserWarning, match="morgan2 fingerprints and the candidate library path"):
        tavrin.compare(morgan, path)
    tavrin.index(smi, tmp_path / "morgan_c.ifp", role="candidate", fingerprint="morgan2")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tavrin.compare(morgan, tmp_path / "morgan_c.ifp", exclude_self=True)
    # Unity text is recorded as such: its kind is not known.
    tavrin.index(SAMPLE, tmp_path / "unity.ifp")
    assert tavrin.load(tmp_path / "unity.ifp").fingerprint_kind == "unity"


def test_fingerprint_is_for_molecules_only(tmp_path):
    with pytest.raises(ValueError, match="molecule input"):
        tavrin.index(SAMPLE, tmp_path / "out.ifp", fingerprint="morgan2")
    with pytest.raises(ValueError, match="fingerprint must be one of"):
        tavrin.index(tmp_path / "m.smi", tmp_path / "out.ifp", fingerprint="ecfp4")


def fps_text(rows, header=("#FPS1", "#num_bits=992", "#type=RDKit-Morgan/1 radius=2")):
    lines = list(header)
    for smiles, name in rows:
        bits = RDKIT["morgan2"](Chem.MolFromSmiles(smiles))
        lines.append(f"{DataStructs.BitVectToFPSText(bits)}\t{name}")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("fmt", ["ifp", "spa"])
@pytest.mark.parametrize("compressed", [False, True])
def test_fps_round_trip_gives_the_same_fingerprints_ids_and_header(tmp_path, fmt, compressed):
    text = fps_text([(s, f"id {i}") for i, s in enumerate(SMILES)])
    src = tmp_path / ("in.fps.gz" if compressed else "in.fps")
    if compressed:
        src.write_bytes(gzip.compress(text.encode()))
    else:
        src.write_text(text)
    report = tavrin.index(src, tmp_path / f"lib.{fmt}", format=fmt)
    assert report.count == len(SMILES)
    lib = tavrin.load(tmp_path / f"lib.{fmt}")
    assert lib.fingerprint_kind == "fps"
    assert sorted(lib.names) == sorted(f"id {i}" for i in range(len(SMILES)))
    assert lib.to_fps() == text
    lib.to_fps(tmp_path / "out.fps")
    assert (tmp_path / "out.fps").read_text() == text


def test_to_fps_keeps_a_file_that_is_not_fps_unless_forced(tmp_path):
    tavrin.index(SAMPLE, tmp_path / "lib.ifp")
    lib = tavrin.load(tmp_path / "lib.ifp")
    table = tmp_path / "table.csv"
    table.write_text("id,smiles\n")
    with pytest.raises(tavrin.TavrinError, match="is not an FPS file"):
        lib.to_fps(table)
    assert table.read_text() == "id,smiles\n"
    lib.to_fps(table, force=True)
    assert table.read_text().startswith("#FPS1\n#num_bits=992\n")
    with pytest.raises(tavrin.TavrinError):
        lib.to_fps(tmp_path / "lib.ifp", force=True)  # onto its own input


def test_fps_of_another_size_is_refused_with_file_and_line(tmp_path):
    src = tmp_path / "big.fps"
    src.write_text("#FPS1\n#num_bits=1024\n" + "00" * 128 + "\tx\n")
    with pytest.raises(tavrin.IndexError_, match=r"big.fps: line 2: #num_bits=1024"):
        tavrin.index(src, tmp_path / "out.ifp")
    assert not (tmp_path / "out.ifp").exists()


@pytest.mark.skipif(not NCI.exists(), reason="rdkit-data is not installed")
def test_progress_counts_the_molecules_fingerprinted(tmp_path):
    smi = tmp_path / "nci.smi"
    smi.write_text("".join(NCI.read_text().splitlines(keepends=True)[:3000]))
    seen = []
    tavrin.index(smi, tmp_path / "nci.ifp", fingerprint="morgan2", threads=1,
                 progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (3000, 3000)
    assert all(0 <= d <= t or t == 0 for d, t in seen)
    dones = [d for d, _ in seen]
    assert dones == sorted(dones)
    assert len([d for d in dones if 0 < d < 3000]) >= 2, seen

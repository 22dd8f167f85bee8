"""The command line's molecule input, names in --matches and --plot, run as a user would."""

import gzip
import shutil
import struct
from pathlib import Path

import pytest

from conftest import NCI, SAMPLE

SMILES = "CCO ethanol\n# a comment\nc1ccccc1O phenol\nC1CC not closed\nCC(=O)Oc1ccccc1C(=O)O aspirin\n"


def matches(path: Path):
    lines = path.read_text().splitlines()
    return lines[0].split("\t"), [line.split("\t") for line in lines[1:]]


def test_smiles_index_reports_unreadable_molecules_and_writes_names(cli, tmp_path):
    (tmp_path / "m.smi").write_text(SMILES)
    done = cli("index", "--smiles", "--format", "spa", "--role", "reference", tmp_path / "m.smi",
               tmp_path / "m.spa")
    assert f"{tmp_path / 'm.smi'}:4: record 2: SMILES syntax not understood: C1CC" in done.stderr
    assert f"{tmp_path / 'm.smi'}: 1 of 4 molecules could not be read by RDKit" in done.stderr
    assert "3 compounds of 4 molecules" in done.stdout
    lines = (tmp_path / "m.spa.names").read_text().splitlines()
    assert lines[0].startswith("#tavrin-names 1 3 ")
    # Library order is by magnitude: ethanol, phenol, aspirin, with their record numbers.
    assert lines[1:] == ["0\tethanol", "1\tphenol", "3\taspirin"]


def test_sd_input_may_be_gzipped(cli, tmp_path):
    from rdkit import Chem
    text = ""
    for smiles, name in (("CCO", "ethanol"), ("c1ccccc1", "benzene")):
        mol = Chem.MolFromSmiles(smiles)
        mol.SetProp("_Name", name)
        text += Chem.MolToMolBlock(mol) + "$$$$\n"
    with gzip.open(tmp_path / "m.sdf.gz", "wt") as f:
        f.write(text)
    cli("index", "--sdf", "--format", "ifp", "--role", "candidate", tmp_path / "m.sdf.gz",
        tmp_path / "m.ifp")
    names = (tmp_path / "m.ifp.names").read_text().splitlines()[1:]
    assert sorted(names) == ["0\tethanol", "1\tbenzene"]


@pytest.mark.parametrize("args, text", [
    (["--smiles", "--sdf"], "excludes"),
    (["--smiles"], "cannot open the molecule file: No such file or directory"),
])
def test_molecule_index_failures_exit_non_zero_and_say_why(cli, tmp_path, args, text):
    done = cli("index", *args, "--format", "ifp", "--role", "reference", tmp_path / "none.smi",
               tmp_path / "out.ifp", check=False)
    assert done.returncode != 0
    assert text in done.stderr
    assert not (tmp_path / "out.ifp").exists()


@pytest.mark.parametrize("text, why", [
    ("", "no molecule found, so no library was written."),
    ("C1CC not closed\n", "no molecule could be read, so no library was written."),
])
def test_molecule_input_without_a_molecule_writes_nothing(cli, tmp_path, text, why):
    (tmp_path / "m.smi").write_text(text)
    done = cli("index", "--smiles", "--format", "ifp", "--role", "reference", tmp_path / "m.smi",
               tmp_path / "out.ifp", check=False)
    assert done.returncode == 1
    assert f"{tmp_path / 'm.smi'}: {why}" in done.stderr
    assert not (tmp_path / "out.ifp").exists()


@pytest.fixture
def named_sample(cli, tmp_path):
    for role in ("reference", "candidate"):
        cli("index", "--format", "ifp", "--role", role, SAMPLE, tmp_path / f"s.{role}.ifp")
    return tmp_path / "s.reference.ifp", tmp_path / "s.candidate.ifp"


def test_matches_gain_records_and_names_when_both_libraries_have_them(cli, named_sample,
                                                                      tmp_path):
    ref, cand = named_sample
    cli("compare", ref, cand, "--exclude-self", "--matches", tmp_path / "m.tsv")
    header, rows = matches(tmp_path / "m.tsv")
    assert header == ["candidate", "best_reference", "tc", "candidate_record", "candidate_name",
                      "reference_record", "reference_name"]
    assert len(rows) == 4993
    # The Unity file's name lines are "NCI <number>", the record numbers its compound order.
    unity_names = [line for line in SAMPLE.read_text().splitlines() if line.startswith("NCI ")]
    for row in rows[:200]:
        assert unity_names[int(row[3])] == row[4]
        assert unity_names[int(row[5])] == row[6]
        assert row[3] != row[5]  # --exclude-self: never itself


def test_matches_keep_three_columns_without_names_and_say_why_a_stale_file_is_ignored(
        cli, named_sample, tmp_path):
    ref, cand = named_sample
    shutil.copy(cand, tmp_path / "copy.ifp")  # no names beside it
    cli("compare", ref, tmp_path / "copy.ifp", "--matches", tmp_path / "a.tsv")
    assert matches(tmp_path / "a.tsv")[0] == ["candidate", "best_reference", "tc"]

    # The candidate written again (one compound fewer) by hand: its names no longer fit.
    data = bytearray(cand.read_bytes())
    count = struct.unpack_from("<i", data, 5)[0]
    fewer = bytearray(data[:13])
    struct.pack_into("<i", fewer, 5, count - 1)
    fewer += data[13:13 + 4 * (count - 1)]
    fewer += data[13 + 4 * count:13 + 4 * count + 124 * (count - 1)]
    cand.write_bytes(bytes(fewer))
    done = cli("compare", ref, cand, "--matches", tmp_path / "b.tsv")
    assert f"{cand}.names: does not go with {cand}" in done.stderr
    assert matches(tmp_path / "b.tsv")[0] == ["candidate", "best_reference", "tc"]


@pytest.mark.parametrize("name", ["h.png", "h.svg"])
def test_plot_writes_the_picture(cli, named_sample, tmp_path, name):
    ref, cand = named_sample
    cli("compare", ref, cand, "--exclude-self", "--plot", tmp_path / name)
    data = (tmp_path / name).read_bytes()
    if name.endswith(".png"):
        assert data.startswith(b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", data[16:24])
        assert (width, height) == (520, 400)
    else:
        assert b"<svg" in data and b"4993 candidates against 4993 references" in data


def test_plot_refuses_other_picture_kinds_before_comparing(cli, named_sample, tmp_path):
    ref, cand = named_sample
    done = cli("compare", ref, cand, "--plot", tmp_path / "h.jpg", check=False)
    assert done.returncode == 2
    assert "--plot writes PNG or SVG: name the file .png or .svg" in done.stderr
    assert done.stdout == ""

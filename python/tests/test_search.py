"""tavrin.search and tavrin.cluster against the command line's TSV, to the bit, and against
the definition on small libraries with ties."""

import subprocess
import warnings

import numpy as np
import pytest

import tavrin

from conftest import SAMPLE, tavrin_cli

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """The bundled sample indexed by the command line in both formats, and a candidate-role
    copy (which serves as the reference too)."""
    folder = tmp_path_factory.mktemp("sample")
    out = {}
    for fmt, role in (("ifp", "reference"), ("spa", "reference"), ("ifp", "candidate")):
        path = folder / f"sample.{role}.{fmt}"
        subprocess.run([str(tavrin_cli()), "index", "--format", fmt, "--role", role,
                        str(SAMPLE), str(path)], check=True, capture_output=True)
        out[fmt, role] = path
    return out


def shortest(tc: np.ndarray) -> list:
    """Tc as the command line writes it: the shortest text that reads back as the float."""
    return [np.format_float_positional(v, unique=True, trim="-") for v in tc]


def frame_as_tsv_rows(frame) -> list:
    columns = [frame["candidate_record"].astype(str), frame["candidate_name"],
               frame["rank"].astype(str), frame["reference_record"].astype(str),
               frame["reference_name"], shortest(frame["tc"].to_numpy())]
    return ["\t".join(row) for row in zip(*columns)]


SEARCHES = [
    ("k10", ["--k", "10"], dict(k=10)),
    ("t0.7", ["--threshold", "0.7"], dict(threshold=0.7)),
    ("k3_t0.8", ["--k", "3", "--threshold", "0.8"], dict(k=3, threshold=0.8)),
    ("k5_exclude_self", ["--k", "5", "--exclude-self"], dict(k=5, exclude_self=True)),
]


@pytest.mark.parametrize("fmt", ["ifp", "spa"])
@pytest.mark.parametrize("name,flags,kwargs", SEARCHES, ids=[s[0] for s in SEARCHES])
def test_search_gives_the_command_lines_rows_to_the_bit(cli, sample, tmp_path, fmt, name, flags,
                                                       kwargs):
    ref = sample[fmt, "reference"]
    out = tmp_path / "pairs.tsv"
    cli("search", ref, ref, *flags, "--engine", "host", "--out", out)
    # The candidate side is the reference file itself: a library serves in either role.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = tavrin.search(ref, ref, **kwargs)
    header, *rows = out.read_text().splitlines()
    frame = result.to_pandas()
    assert header.split("\t") == list(frame.columns)
    assert frame_as_tsv_rows(frame) == rows
    assert len(result) == len(rows) == result.offsets[-1]
    assert result.tc.dtype == np.float32 and result.reference_positions.dtype == np.int32


def test_a_candidate_library_serves_as_the_reference(sample):
    as_reference = tavrin.search(sample["ifp", "reference"], sample["ifp", "candidate"], k=4)
    as_candidate = tavrin.search(sample["ifp", "candidate"], sample["ifp", "reference"], k=4)
    for field in ("offsets", "candidate_records", "reference_records", "tc"):
        np.testing.assert_array_equal(getattr(as_reference, field), getattr(as_candidate, field))


def brute_force(ref_words, cand_words, k, threshold):
    """Per candidate row, [(reference row, Tc)] by the definition: float32 Tc, Tc descending,
    equal Tc to the earlier reference in library order (ascending magnitude, then input row)."""
    def bits(words):
        return np.unpackbits(words.view(np.uint8), axis=1)

    r, c = bits(ref_words).astype(np.int32), bits(cand_words).astype(np.int32)
    common = c @ r.T
    union = c.sum(1)[:, None] + r.sum(1)[None, :] - common
    tc = np.where(union == 0, np.float32(0),
                  common.astype(np.float32) / np.maximum(union, 1).astype(np.float32))
    ref_order = np.lexsort((np.arange(len(r)), r.sum(1)))  # library position -> input row
    out = []
    for row in tc:
        ranked = sorted(range(len(r)), key=lambda p: (-row[ref_order[p]], p))
        pairs = [(int(ref_order[p]), row[ref_order[p]]) for p in ranked]
        if threshold is not None:
            pairs = [(j, v) for j, v in pairs if v >= np.float32(threshold)]
        out.append(pairs[:k] if k else pairs)
    return out


@pytest.mark.parametrize("k,threshold", [(3, None), (None, 0.5), (2, 0.6), (40, None)])
def test_search_follows_the_definition_in_input_order(k, threshold):
    # Few bits from a small pool: many equal Tc, duplicates and an empty fingerprint.
    rng = np.random.default_rng(7)
    pool = rng.integers(0, 2**32, size=(6, 31), dtype=np.uint32)
    ref_words = pool[rng.integers(0, 6, size=30)] & rng.integers(0, 2**32, size=(30, 31),
                                                                dtype=np.uint32)
    ref_words[4] = 0
    cand_words = pool[rng.integers(0, 6, size=17)]
    ref = tavrin.Library.from_fingerprints(ref_words, names=[f"r{i}" for i in range(30)])
    cand = tavrin.Library.from_fingerprints(cand_words, role="candidate",
                                            names=[f"c{i}" for i in range(17)])
    result = tavrin.search(ref, cand, k=k, threshold=threshold, threads=1)
    expected = brute_force(ref_words, cand_words, k, threshold)
    np.testing.assert_array_equal(result.candidate_records, np.arange(17))
    for i, pairs in enumerate(expected):
        span = slice(result.offsets[i], result.offsets[i + 1])
        assert result.reference_records[span].tolist() == [j for j, _ in pairs]
        np.testing.assert_array_equal(result.tc[span], np.array([v for _, v in pairs],
                                                                dtype=np.float32))
    frame = result.to_pandas()
    assert frame["candidate_name"].tolist() == [f"c{i}" for i in frame["candidate_record"]]
    assert frame["reference_name"].tolist() == [f"r{j}" for j in frame["reference_record"]]


def test_search_refusals(cli, sample, tmp_path):
    ref = tavrin.load(sample["ifp", "reference"])
    cases = [
        (dict(), ValueError, "give k, threshold or both"),
        (dict(k=0), ValueError, "k must be"),
        (dict(threshold=1.5), ValueError, "threshold must"),
    ]
    for kwargs, error, text in cases:
        with pytest.raises(error, match=text):
            tavrin.search(ref, ref, **kwargs)
    # The CUDA engine runs no searches: refused in the command line's words.
    for job, call in (("search", lambda: tavrin.search(ref, ref, k=2, engine="cuda")),
                      ("cluster", lambda: tavrin.cluster(ref, 0.5, engine="cuda"))):
        query = ["--k", "2", ref.path] if job == "search" else ["--threshold", "0.5"]
        done = cli(job, ref.path, *query, "--engine", "cuda", "--out", tmp_path / "x.tsv",
                   check=False)
        assert done.returncode == 2
        with pytest.raises(tavrin.CompareRefused) as refused:
            call()
        assert str(refused.value) == done.stderr.strip()
    small = tavrin.Library.from_fingerprints(np.ones((3, 31), dtype=np.uint32))
    with pytest.raises(tavrin.CompareRefused):
        tavrin.search(ref, small, k=1, exclude_self=True)


@pytest.mark.parametrize("threshold", [0.6, 0.85])
def test_cluster_gives_the_command_lines_rows_to_the_bit(cli, sample, tmp_path, threshold):
    path = sample["ifp", "candidate"]  # clustering takes a library of either role
    out = tmp_path / "clusters.tsv"
    cli("cluster", path, "--threshold", threshold, "--engine", "host", "--out", out)
    result = tavrin.cluster(path, threshold)
    header, *rows = out.read_text().splitlines()
    frame = result.to_pandas()
    assert header.split("\t") == list(frame.columns)
    assert ["\t".join(map(str, row)) for row in frame.itertuples(index=False)] == rows
    assert result.clusters == frame["cluster"].max() + 1 == frame["is_centroid"].sum()


def test_cluster_of_a_library_in_memory():
    # Input rows 1, 3 and 4 are one fingerprint, 0 and 2 two others far from it and each other.
    words = np.zeros((5, 31), dtype=np.uint32)
    words[[1, 3, 4], :10] = 0xFFFFFFFF
    words[0, 20:] = 0xFFFFFFFF
    words[2, 10:20] = 0xFFFFFFFF
    result = tavrin.cluster(tavrin.Library.from_fingerprints(words, names=list("abcde")), 0.9,
                            threads=1)
    frame = result.to_pandas()
    assert frame["name"].tolist() == list("abcde")
    # The three alike first (most neighbours), centred on the earliest input record.
    assert frame["cluster"].tolist() == [1, 0, 2, 0, 0]
    assert frame["is_centroid"].tolist() == [1, 1, 1, 0, 0]
    assert frame["neighbours"].tolist() == [0, 2, 0, 2, 2]
    with pytest.raises(ValueError, match="threshold"):
        tavrin.cluster(tavrin.Library.from_fingerprints(words), 2.0)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_a_library_used_again_gives_the_same_answers_whatever_the_kernel(sample, monkeypatch):
    """A library keeps what the engine made of it as the reference for its next call; a call on
    another kernel (another layout) must make its own, not read the kept one."""
    ref = tavrin.load(sample["ifp", "reference"])
    cand = tavrin.load(sample["ifp", "candidate"])
    first = tavrin.search(ref, cand, k=5)
    best = tavrin.compare(ref, cand)
    for kernel in ("scalar", None):
        if kernel:
            monkeypatch.setenv("TAVRIN_KERNEL", kernel)
        else:
            monkeypatch.delenv("TAVRIN_KERNEL", raising=False)
        again = tavrin.search(ref, cand, k=5)
        assert (again.kernel == "scalar") == (kernel == "scalar")
        for field in ("offsets", "reference_positions", "tc"):
            assert np.array_equal(getattr(again, field), getattr(first, field)), (kernel, field)
        compared = tavrin.compare(ref, cand)
        assert np.array_equal(compared.best_tc, best.best_tc), kernel
        assert np.array_equal(compared.best_index, best.best_index), kernel

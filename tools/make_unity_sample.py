#!/usr/bin/python3
"""Turn SMILES into Unity fingerprint text (992-bit fingerprints as '0'/'1' lines).

Two uses:

  Remake the bundled sample from the NCI molecules shipped by Debian's rdkit-data:
      /usr/bin/python3 tools/make_unity_sample.py data/sample.txt

  Convert your own SMILES file (SMILES in column 1, name in column 2 by default):
      /usr/bin/python3 tools/make_unity_sample.py --smiles my.smi my_fingerprints.txt

Needs RDKit (Debian: apt install python3-rdkit; the NCI set: apt install rdkit-data).

Fingerprint: RDKit's path-based RDKFingerprint (topological paths and branched subgraphs of
1 to 6 bonds, each hashed into 2 bits) computed directly at 992 bits. That is the classic
daylight-style 2D fingerprint; with these settings the NCI set averages about 19 % of its bits
set (median 17 %). maxPath 7 saturates large molecules (half of the bits set at the 90th
percentile) and Morgan or atom-pair fingerprints folded to 992 bits stay far below 10 %.
--max-path and --bits-per-hash change the density.

Output, one record per molecule:
  a name line (never made only of '0'/'1', so it always separates records),
  the 992 bits, '0' or '1', in lines of --line-length characters (62: 16 lines),
  an empty line.
LF line ends, molecules in input order, nothing that depends on time or machine: the same
input and RDKit version give the same bytes. Molecules RDKit cannot parse are skipped with a
note on stderr. The output is written to a temporary file and renamed into place, so a failed
run leaves an existing output untouched.
"""

import argparse
import csv
import os
import re
import sys
import tempfile

FP_BITS = 992
DEFAULT_SMILES = "/usr/share/RDKit/Data/NCI/first_5K.smi"
# A line of two or more '0'/'1' characters reads as fingerprint bits, so a name like that
# would run into the record that follows it.
BIT_LINE = re.compile(r"[01]{2,}")


class UserError(Exception):
    """A problem with the user's input, reported as one line and exit code 1."""


def import_rdkit():
    try:
        from rdkit import Chem, RDLogger, rdBase
    except ImportError:
        raise UserError(
            "RDKit is not available to " + sys.executable + ": install python3-rdkit "
            "(apt install python3-rdkit) and run this script with /usr/bin/python3")
    # Our own note names the file and line of every skipped molecule; RDKit's log would
    # repeat it without either.
    RDLogger.DisableLog("rdApp.*")
    return Chem, rdBase.rdkitVersion


def parse_range(text):
    m = re.fullmatch(r"(\d*):(\d*)", text)
    if not m:
        raise argparse.ArgumentTypeError("expected START:END, e.g. 0:2500")
    start = int(m.group(1)) if m.group(1) else 0
    end = int(m.group(2)) if m.group(2) else None
    if end is not None and end < start:
        raise argparse.ArgumentTypeError("END is below START")
    return start, end


def line_length(text):
    n = int(text)
    # The last line of a record would be a single character, which reads as a separator.
    if n < 2 or n > FP_BITS or FP_BITS % n == 1:
        raise argparse.ArgumentTypeError(
            "must be 2..992 and must not leave a last line of one character")
    return n


def read_smiles(path, smiles_column, name_column, delimiter, header):
    """Yields (index, line_number, smiles, name) for every data line, index counted from 0."""
    try:
        f = open(path, "r", encoding="utf-8", errors="replace", newline="")
    except OSError as e:
        raise UserError(f"{path}: cannot open: {e.strerror}")
    with f:
        index = 0
        # A name in the last column asked for takes the rest of the line: names may hold spaces.
        maxsplit = name_column - 1 if name_column > smiles_column else -1
        rows = csv.reader(f, delimiter=delimiter) if delimiter else None
        for line_number, line in enumerate(f if rows is None else rows, start=1):
            if rows is None:
                stripped = line.strip()
                if not stripped or stripped.startswith("#"):
                    continue
                fields = stripped.split(None, maxsplit)
            else:
                fields = [x.strip() for x in line]
                if not any(fields) or fields[0].startswith("#"):
                    continue
            if header:
                header = False
                continue
            smiles = fields[smiles_column - 1] if len(fields) >= smiles_column else ""
            name = ""
            if name_column and len(fields) >= name_column:
                name = fields[name_column - 1]
            yield index, line_number, smiles, name
            index += 1


def name_line(name, name_prefix, fallback):
    name = " ".join(name.split())  # no CR, LF or tabs inside a name line
    if not name:
        name = fallback
    name = name_prefix + name
    if BIT_LINE.fullmatch(name):
        name = "mol " + name
    return name


def parse_molecule(Chem, smiles):
    """Returns (mol, None) or (None, reason)."""
    if not smiles:
        return None, "no SMILES on this line"
    mol = Chem.MolFromSmiles(smiles)
    if mol is not None:
        return mol, None
    # Parse again without sanitizing, only to say why.
    raw = Chem.MolFromSmiles(smiles, sanitize=False)
    if raw is None:
        return None, "SMILES syntax not understood"
    try:
        raw.UpdatePropertyCache(strict=False)
        problems = Chem.DetectChemistryProblems(raw)
    except RuntimeError:
        problems = ()
    if problems:
        return None, problems[0].Message()
    return None, "RDKit cannot sanitize the molecule"


def fingerprint_bits(Chem, mol, max_path, bits_per_hash):
    fp = Chem.RDKFingerprint(mol, minPath=1, maxPath=max_path, fpSize=FP_BITS,
                             nBitsPerHash=bits_per_hash)
    return fp.ToBitString()


class Output:
    """A Unity text file written beside its target and renamed into place on Commit()."""

    def __init__(self, path):
        self.path = path
        self.count = 0
        self.bits_set = 0
        folder = os.path.dirname(os.path.abspath(path))
        if os.path.isdir(path):
            raise UserError(f"{path}: is a directory")
        try:
            fd, self.temp = tempfile.mkstemp(dir=folder, prefix=".unity-", suffix=".tmp")
        except OSError as e:
            raise UserError(f"{path}: cannot write in {folder}: {e.strerror}")
        # Names keep whatever characters the input had; the reader only needs LF line ends.
        self.file = os.fdopen(fd, "w", encoding="utf-8", errors="replace", newline="\n")

    def write(self, name, bits, length):
        lines = [name]
        lines += [bits[i:i + length] for i in range(0, FP_BITS, length)]
        lines.append("")
        self.file.write("\n".join(lines) + "\n")
        self.count += 1
        self.bits_set += bits.count("1")

    def commit(self):
        self.file.flush()
        os.fsync(self.file.fileno())
        self.file.close()
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(self.temp, 0o666 & ~umask)  # mkstemp makes it private
        os.replace(self.temp, self.path)
        self.temp = None

    def discard(self):
        if self.temp:
            self.file.close()
            os.unlink(self.temp)
            self.temp = None


def main(argv=None):
    p = argparse.ArgumentParser(
        description="Turn SMILES into Unity fingerprint text (992-bit 2D fingerprints, "
        "RDKit path-based). Without --smiles it reads the NCI molecules of Debian's "
        "rdkit-data (" + DEFAULT_SMILES + ").",
        epilog="Example: /usr/bin/python3 tools/make_unity_sample.py --smiles my.smi "
        "my.txt; then build/tavrin index --format ifp --role reference my.txt my.ifp")
    p.add_argument("output", help="Unity fingerprint text to write")
    p.add_argument("--smiles", metavar="FILE", default=None,
                   help="SMILES file to convert (default: " + DEFAULT_SMILES + ")")
    p.add_argument("--smiles-column", type=int, default=1, metavar="N",
                   help="1-based column holding the SMILES (default 1)")
    p.add_argument("--name-column", type=int, default=2, metavar="N",
                   help="1-based column holding the name, 0 for none (default 2); "
                   "a missing name becomes 'mol<line number>'")
    p.add_argument("--delimiter", default=None, metavar="CHAR",
                   help="column delimiter, e.g. ',' or 'tab' (default: runs of whitespace, "
                   "the last column asked for takes the rest of the line)")
    p.add_argument("--header", action="store_true", help="the first data line is a header")
    p.add_argument("--name-prefix", default=None, metavar="TEXT",
                   help="put before every name (default 'NCI ' for the bundled NCI set, "
                   "else nothing)")
    p.add_argument("--range", type=parse_range, default=(0, None), metavar="START:END",
                   help="only input molecules START..END-1 (0-based, counted over data "
                   "lines, parseable or not)")
    p.add_argument("--split-at", type=int, default=None, metavar="K",
                   help="write input molecules below K to OUTPUT and the others to --second")
    p.add_argument("--second", default=None, metavar="FILE",
                   help="second output with --split-at")
    p.add_argument("--line-length", type=line_length, default=62, metavar="N",
                   help="bits per line (default 62: 16 lines per fingerprint)")
    p.add_argument("--max-path", type=int, default=6, metavar="N",
                   help="longest path in bonds (default 6)")
    p.add_argument("--bits-per-hash", type=int, default=2, metavar="N",
                   help="bits set per path (default 2)")
    args = p.parse_args(argv)

    if (args.split_at is None) != (args.second is None):
        p.error("--split-at and --second go together")
    if args.smiles_column < 1 or args.name_column < 0:
        p.error("columns are counted from 1 (--name-column 0: no names)")
    if args.name_column == args.smiles_column:
        p.error("the name column and the SMILES column must differ")
    if not 1 <= args.max_path <= 10 or not 1 <= args.bits_per_hash <= 4:
        p.error("--max-path must be 1..10 and --bits-per-hash 1..4")
    delimiter = args.delimiter
    if delimiter is not None:
        delimiter = {"tab": "\t", "\\t": "\t"}.get(delimiter, delimiter)
        if len(delimiter) != 1:
            p.error("--delimiter must be one character or 'tab'")
    source = args.smiles or DEFAULT_SMILES
    prefix = args.name_prefix
    if prefix is None:
        prefix = "" if args.smiles else "NCI "

    try:
        Chem, version = import_rdkit()
        if args.smiles is None and not os.path.exists(DEFAULT_SMILES):
            raise UserError(f"{DEFAULT_SMILES}: not found: install rdkit-data "
                            "(apt install rdkit-data) or give --smiles FILE")
        if args.second is not None and os.path.abspath(args.second) == os.path.abspath(
                args.output):
            raise UserError(f"{args.second}: the same file as the first output")
        outputs = []
        skipped = 0
        try:
            outputs.append(Output(args.output))
            if args.second is not None:
                outputs.append(Output(args.second))
            start, end = args.range
            for index, line_number, smiles, name in read_smiles(
                    source, args.smiles_column, args.name_column, delimiter, args.header):
                if index < start:
                    continue
                if end is not None and index >= end:
                    break
                mol, reason = parse_molecule(Chem, smiles)
                if mol is None:
                    skipped += 1
                    print(f"{source}:{line_number}: skipped: {reason}: {smiles}",
                          file=sys.stderr)
                    continue
                bits = fingerprint_bits(Chem, mol, args.max_path, args.bits_per_hash)
                out = outputs[0]
                if args.split_at is not None and index >= args.split_at:
                    out = outputs[1]
                out.write(name_line(name, prefix, f"mol{line_number}"), bits,
                          args.line_length)
            for out in outputs:
                if out.count == 0:
                    raise UserError(f"{out.path}: no molecule to write (input {source}"
                                    + (", skipped " + str(skipped) if skipped else "") + ")")
            for out in outputs:
                out.commit()
        finally:
            for out in outputs:
                out.discard()
    except UserError as e:
        print(e, file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{e.filename or args.output}: {e.strerror}", file=sys.stderr)
        return 1

    for out in outputs:
        density = 100.0 * out.bits_set / (out.count * FP_BITS)
        print(f"{out.path}: {out.count} fingerprints, {density:.1f} % bits set "
              f"(RDKit {version}, maxPath {args.max_path}, {args.bits_per_hash} bits per path)",
              file=sys.stderr)
    if skipped:
        print(f"{source}: skipped {skipped} molecules RDKit cannot parse", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""RDKit's own fingerprints of a SMILES file, through its Python, for the chem tests: one line
per record, "RECORD<TAB>HEX" (the 992 bits as FPS hex, DataStructs.BitVectToFPSText) or
"RECORD<TAB>-" when RDKit cannot read the molecule. Exits 3 when RDKit's Python is missing.

    python3 rdkit_bits.py KIND FILE.smi
"""

import sys

try:
    from rdkit import Chem, DataStructs, RDLogger
    from rdkit.Chem import MACCSkeys
    from rdkit.Chem import rdFingerprintGenerator as gen
except ImportError:
    sys.exit(3)

SIZE = 992


def maker(kind):
    if kind == "path":
        return lambda m: Chem.RDKFingerprint(m, minPath=1, maxPath=6, fpSize=SIZE, nBitsPerHash=2)
    if kind == "morgan2":
        return gen.GetMorganGenerator(radius=2, fpSize=SIZE).GetFingerprint
    if kind == "morgan3":
        return gen.GetMorganGenerator(radius=3, fpSize=SIZE).GetFingerprint
    if kind == "featmorgan2":
        return gen.GetMorganGenerator(
            radius=2, fpSize=SIZE,
            atomInvariantsGenerator=gen.GetMorganFeatureAtomInvGen()).GetFingerprint
    if kind == "atompair":
        return gen.GetAtomPairGenerator(fpSize=SIZE).GetFingerprint
    if kind == "torsion":
        return gen.GetTopologicalTorsionGenerator(fpSize=SIZE).GetFingerprint
    if kind == "maccs":
        return MACCSkeys.GenMACCSKeys
    if kind == "pattern":
        return lambda m: Chem.PatternFingerprint(m, fpSize=SIZE)
    raise SystemExit(f"unknown kind {kind}")


def main():
    RDLogger.DisableLog("rdApp.*")
    fingerprint = maker(sys.argv[1])
    with open(sys.argv[2]) as lines:
        for record, line in enumerate(lines):
            mol = Chem.MolFromSmiles(line.split()[0])
            if mol is None:
                print(f"{record}\t-")
                continue
            bits = fingerprint(mol)
            if bits.GetNumBits() < SIZE:  # MACCS: its 167 bits first
                wide = DataStructs.ExplicitBitVect(SIZE)
                wide.SetBitsFromList(list(bits.GetOnBits()))
                bits = wide
            print(f"{record}\t{DataStructs.BitVectToFPSText(bits)}")


main()

// The texts users see word for word, kept in one place: the window shows them in its boxes,
// status line and panel, the command line and the Python module print the same sentences, and
// tests compare against these constants rather than copies.
#pragma once

namespace tavrin {

// The window.
inline constexpr const char* kWindowTitle = "GPU Accelerated Tavrin 0.8";
inline constexpr const char* kCloseDuringJobQuestion =
    "A job is still running. Do you want to stop it and close the window?";
// File dialog filters: pairs of description and pattern, separated by vertical bars.
inline constexpr const char* kUnityFilter =
    "Unity Fingerprint Files (*.txt)|*.txt|All Files (*.*)|*.*||";
inline constexpr const char* kSparseFilter =
    "Indexed Sparse Array Files (*.spa)|*.spa|All Files (*.*)|*.*||";
// The sparse candidate Load command's shorter description.
inline constexpr const char* kSparseCandidateFilter =
    "Indexed Sparse Array (*.spa)|*.spa|All Files (*.*)|*.*||";
inline constexpr const char* kCompressedFilter =
    "Indexed Compressed Fingerprint Files (*.ifp)|*.ifp|All Files (*.*)|*.*||";
// The Index commands' open dialog: the Unity filter first, as it always was (without its
// closing bar), then molecule files and FPS files, plain or gzip.
inline constexpr const char* kIndexInputFilter =
    "Unity Fingerprint Files (*.txt)|*.txt|All Files (*.*)|*.*|"
    "SMILES Files (*.smi, *.smi.gz)|*.smi;*.smiles;*.ism;*.can;*.smi.gz;*.smiles.gz;*.ism.gz;"
    "*.can.gz|"
    "SD Files (*.sdf, *.sdf.gz)|*.sdf;*.sd;*.mol;*.sdf.gz;*.sd.gz;*.mol.gz|"
    "FPS Files (*.fps, *.fps.gz)|*.fps;*.fps.gz||";

// Indexing.
inline constexpr const char* kIndexFinishedText = "Unity Fingerprint Conversion is finished.";
inline constexpr const char* kReadingUnityText = "Reading Unity Fingerprint...";
inline constexpr const char* kIndexingText = "Indexing...";
// The window's texts for molecule and FPS input, which Unity's texts would misname.
inline constexpr const char* kIndexingMoleculesState = "Fingerprinting Molecules...";
inline constexpr const char* kReadingMoleculesText = "Reading Molecules...";
inline constexpr const char* kIndexingFpsState = "Converting FPS Fingerprint...";
inline constexpr const char* kReadingFpsText = "Reading FPS Fingerprint...";
inline constexpr const char* kCannotOpenUnityText = "cannot open raw unity fingerprint file.";
inline constexpr const char* kCannotOpenOutputText = "cannot open output file.";
inline constexpr const char* kFingerprintAllocationText =
    "Memory Allocation Failed for Fingerprint Array.";

// Loading a library.
inline constexpr const char* kCannotOpenLibraryText = "cannot open indexed fingerprint";
inline constexpr const char* kBadMagicText =
    "File format does not comply with the standard of the program!";
inline constexpr const char* kNotReferenceText = "This file is not a reference library";
inline constexpr const char* kNotCandidateText = "This file is not a candidate library";
inline constexpr const char* kBadLengthText =
    "File size is not correct. Please check the file format!";
inline constexpr const char* kLibraryAllocationText = "Memory Allocation Failed!\n";

// Comparing.
inline constexpr const char* kNotLoadedText = "Please load reference library and candidate library";
inline constexpr const char* kNotSparseText = "The indexed library is not in sparse array format";
inline constexpr const char* kNotCompressedText =
    "The indexed library is not in compressed fingerprint format";
inline constexpr const char* kSelfComparisonQuestion =
    "The reference library and candidate library are potentially identical. Do you want to "
    "carryout self-comparison?";
inline constexpr const char* kDifferentContentsText =
    "The reference library and candidate library hold different fingerprints, or the same in "
    "another order: a self-comparison would leave out real matches. Compare them without "
    "self-comparison.";
inline constexpr const char* kEngineErrorFormat = "Error Occurs. Error code: %d";
inline constexpr const char* kStatusLineFormat =
    "Calculation Time: %.2f sec  Throughput: %lld kilo Tc/sec";
inline constexpr const char* kNoHistogramText = "No Histogram Available for Display";

}  // namespace tavrin

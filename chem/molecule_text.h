// The text side of molecule input, with no chemistry: the molecule records of a SMILES or SD
// file (plain or gzip-compressed, read through TextFile) with their names and positions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "indexing/text_file.h"
#include "platform/status.h"

namespace tavrin {

enum class MoleculeFormat { kSmiles, kSdf };

// One molecule as the file holds it.
struct MoleculeText {
  std::string text;          // SMILES, or the SD record's lines (LF-terminated)
  std::string name;          // name column or title, whitespace runs made single spaces
  std::uint64_t record = 0;  // 0-based, in file order, counting unreadable ones too
  std::uint64_t line = 0;    // 1-based line where it starts
};

// Molecule records of a TextFile.
//   SMILES: a line holds the SMILES, then whitespace, then the name (the rest of the line).
//           Empty lines and lines starting with '#' are no records.
//   SD:     a record is every line up to a "$$$$" line; its first line is the title. A last
//           record without "$$$$" counts when it holds anything but blank lines.
class MoleculeTextReader {
 public:
  MoleculeTextReader(TextFile& file, MoleculeFormat format) : m_file(file), m_format(format) {}
  // False at the end of the file or on a read error (the file's Error()).
  bool Next(MoleculeText& molecule);

 private:
  TextFile& m_file;
  MoleculeFormat m_format;
  std::uint64_t m_record = 0;
  std::string m_line;
};

// `text` with runs of whitespace (tabs and CR included) made one space, and none at either end.
std::string CollapseWhitespace(const std::string& text);

}  // namespace tavrin

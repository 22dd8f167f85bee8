// The text side of molecule input, with no chemistry: lines of a plain or gzip-compressed
// file, and the molecule records of a SMILES or SD file with their names and positions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"

namespace tavrin {

enum class MoleculeFormat { kSmiles, kSdf };

// A file read line by line, gzip-compressed or not (told by its first bytes, not its name).
class TextFile {
 public:
  TextFile();
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // kIo with the system's reason when the path cannot be opened as a regular file.
  Status Open(const std::string& path);
  // The next line without its LF (nor a CR before it). False at the end, or on a read error
  // (then Error() is set). Lines may have any length.
  bool NextLine(std::string& line);
  const Status& Error() const { return m_error; }
  std::uint64_t LineNumber() const { return m_line; }  // 1-based number of the last line
  std::uint64_t StoredLength() const { return m_length; }
  std::uint64_t StoredBytesRead() const;  // compressed bytes consumed so far

 private:
  bool Fill();

  struct Gz;
  std::unique_ptr<Gz> m_gz;
  std::string m_buffer;
  std::size_t m_pos = 0;
  std::size_t m_end = 0;
  bool m_eof = false;
  std::uint64_t m_line = 0;
  std::uint64_t m_length = 0;
  Status m_error;
};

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

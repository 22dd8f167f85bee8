#include "chem/molecule_text.h"

namespace tavrin {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string CollapseWhitespace(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (const char c : text) {
    if (IsSpace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool MoleculeTextReader::Next(MoleculeText& molecule) {
  if (m_format == MoleculeFormat::kSmiles) {
    while (m_file.NextLine(m_line)) {
      std::size_t b = 0;
      while (b < m_line.size() && IsSpace(m_line[b])) ++b;
      if (b == m_line.size() || m_line[b] == '#') continue;
      std::size_t e = b;
      while (e < m_line.size() && !IsSpace(m_line[e])) ++e;
      molecule.text.assign(m_line, b, e - b);
      molecule.name = CollapseWhitespace(m_line.substr(e));
      molecule.line = m_file.LineNumber();
      molecule.record = m_record++;
      return true;
    }
    return false;
  }

  molecule.text.clear();
  molecule.name.clear();
  bool first = true;
  bool blank = true;
  while (m_file.NextLine(m_line)) {
    if (first) {
      molecule.line = m_file.LineNumber();
      molecule.name = CollapseWhitespace(m_line);
      first = false;
    }
    if (m_line.compare(0, 4, "$$$$") == 0 && CollapseWhitespace(m_line) == "$$$$") {
      molecule.record = m_record++;
      return true;
    }
    if (!CollapseWhitespace(m_line).empty()) blank = false;
    molecule.text += m_line;
    molecule.text += '\n';
  }
  if (!m_file.Error().ok() || first || blank) return false;
  molecule.record = m_record++;
  return true;
}

}  // namespace tavrin

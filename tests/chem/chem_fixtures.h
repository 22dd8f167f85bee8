// Small molecule files for the chem tests.
#pragma once

#include <string>

#include "tests/support/text_files.h"

namespace tavrin::testing {

// Ethanol as RDKit writes it; the title line is the record's first line.
inline std::string EthanolRecord(const std::string& title) {
  return title +
         "\n     RDKit          2D\n\n  3  2  0  0  0  0  0  0  0  0999 V2000\n"
         "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
         "    1.2990    0.7500    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
         "    2.5981   -0.0000    0.0000 O   0  0  0  0  0  0  0  0  0  0  0  0\n"
         "  1  2  1  0\n  2  3  1  0\nM  END\n";
}

}  // namespace tavrin::testing

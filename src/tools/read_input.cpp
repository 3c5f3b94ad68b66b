/*
 * Returns the whole input as bytes, read from standard input for "-" or from a file opened in
 * binary mode, so line-break bytes reach the parsers unchanged.
 */
#include "tools/read_input.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace pexaldo::tools {

std::optional<std::string> readInput(const std::string& file, std::ostream& err) {
  if (file == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    err << "pexaldo-inspect: cannot open " << file << '\n';
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pexaldo::tools

// Looking for pieces in what a test run printed.
#pragma once

#include <string>

// Number of times `piece` occurs in `text`, overlapping occurrences included.
inline int TestText_count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

inline bool TestText_has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

/*
 * Splits the output at line feeds. An "@name=value" line starts or overwrites field name, other
 * lines extend the last field, and lines before any field are dropped.
 */
#include "testkit/ScriptFields.h"

std::map<std::string, std::string> ScriptFields_parse(const std::string& out) {
  std::map<std::string, std::string> f;
  std::string* current = nullptr;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    size_t eq = line.find('=');
    if (!line.empty() && line[0] == '@' && eq != std::string::npos) {
      current = &f[line.substr(1, eq - 1)];
      *current = line.substr(eq + 1);
    } else if (current) {
      *current += "\n" + line;
    }
    pos = nl + 1;
  }
  return f;
}

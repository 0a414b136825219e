// Reading the results a sandboxed test script reports on its standard output.
#pragma once

#include <map>
#include <string>

// The fields of "@name=value" lines; lines that follow without '@' continue the value (joined
// by line feeds), so a value can span lines.
std::map<std::string, std::string> ScriptFields_parse(const std::string& out);

// routercfg_cli: command-line access to the configuration stand-in, for tests and scripts.
//   routercfg_cli get KEY            prints the value and a line feed
//   routercfg_cli set KEY VALUE      exit status 0 when stored, 1 when refused or failed
//   routercfg_cli match KEY VALUE    exit status 0 when equal, 1 otherwise
#include <cstdio>
#include <cstring>

#include "platform/routercfg.h"

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "get") == 0) {
    printf("%s\n", config_get(argv[2]));
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "set") == 0) return config_set(argv[2], argv[3]) == 0 ? 0 : 1;
  if (argc == 4 && strcmp(argv[1], "match") == 0) return config_match(argv[2], argv[3]) ? 0 : 1;
  fprintf(stderr, "usage: routercfg_cli get KEY | set KEY VALUE | match KEY VALUE\n");
  return 2;
}

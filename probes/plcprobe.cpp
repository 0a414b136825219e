// plcprobe: finds out whether a powerline adapter is attached and records the answer in the
// configuration store under "plc_supp_ui" ("1" found, "0" not). It runs the listing tool
// "int6klist -n" into a work file and looks at the first line: any line that starts with
// something other than a space means a device. Exit status 0 in every case.
#include <unistd.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/routercfg.h"

namespace {

constexpr const char* kWorkPath = "/tmp/plc_local_dev_mac";

}  // namespace

__attribute__((format(printf, 3, 4))) static int rtx_snprintf(char* buf, size_t size,
                                                              const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

static void detect_powerline_network() {
  char cmd[128];
  rtx_snprintf(cmd, sizeof cmd, "int6klist -n > %s", kWorkPath);
  // A missing or failing tool leaves an empty work file, which reads as "no adapter".
  (void)!system(cmd);
  FILE* f = fopen(kWorkPath, "r");
  if (!f) {
    fprintf(stderr, "<<<---can't open %s--->>>\n", kWorkPath);
    return;
  }
  char line[288];
  if (!fgets(line, sizeof line, f)) {
    if (ferror(f)) {
      // Opened but unreadable (say, a directory in its place): there is no answer, so the
      // stored one stays rather than being replaced by a false "not found".
      fprintf(stderr, "<<<---can't open %s--->>>\n", kWorkPath);
      fclose(f);
      return;
    }
    line[0] = 0;
  }
  bool found = line[0] != 0 && line[0] != '\n' && line[0] != ' ';
  config_set("plc_supp_ui", found ? "1" : "0");
  fclose(f);
}

int main() {
  detect_powerline_network();
  unlink(kWorkPath);  // a missing file is no error
  return 0;
}

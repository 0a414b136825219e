// plcprobe: finds out whether a powerline adapter is attached and records the answer in the
// configuration store under "plc_supp_ui" ("1" found, "0" not). It runs the listing tool
// "int6klist -n" into a work file and looks at the first line: any line that starts with
// something other than a space means a device. Exit status 0 in every case.
#include <fcntl.h>
#include <unistd.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/StdStreams.h"
#include "base/TmpFile.h"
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

// Opens the work file afresh for reading and writing, under TmpFile's rules: it sits in /tmp,
// where anyone may have planted a link or a FIFO at its name.
static int open_work_file() {
  TmpFileWhy why;
  int fd = TmpFile_open_flags_mode_why_(kWorkPath, O_RDWR | O_TRUNC, 0666, &why);
  if (why == kTmpFileSymlink) {
    fprintf(stderr, "plcprobe: %s is a symbolic link; not written\n", kWorkPath);
  }
  return fd;
}

// Runs the listing tool with its standard output on the work file, which the probe opened
// itself so that the shell opens nothing in /tmp.
static void run_listing(int work) {
  char cmd[128];
  rtx_snprintf(cmd, sizeof cmd, "int6klist -n");
  fflush(stdout);
  int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(work, STDOUT_FILENO);
  // A missing or failing tool leaves an empty work file, which reads as "no adapter".
  (void)!system(cmd);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  } else {
    close(STDOUT_FILENO);
  }
}

static void detect_powerline_network() {
  int work = open_work_file();
  if (work < 0) {
    fprintf(stderr, "<<<---can't open %s--->>>\n", kWorkPath);
    return;
  }
  run_listing(work);
  FILE* f = lseek(work, 0, SEEK_SET) == 0 ? fdopen(work, "r") : nullptr;
  if (!f) {
    close(work);
    fprintf(stderr, "<<<---can't open %s--->>>\n", kWorkPath);
    return;
  }
  char line[288];
  if (!fgets(line, sizeof line, f)) {
    if (ferror(f)) {
      // Opened but unreadable: there is no answer, so the stored one stays rather than being
      // replaced by a false "not found".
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
  StdStreams_keepOpen();
  detect_powerline_network();
  unlink(kWorkPath);  // a missing file is no error
  return 0;
}

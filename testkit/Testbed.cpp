/*
 * Builds one bash script from the fixed prelude, the caller's script, and a tail. The tail prints
 * an end marker, then each requested file behind its own marker line. The script runs in a sandbox
 * with PID and network isolation. Afterwards the captured stdout is split back into the script's
 * own output and a map from path to contents, which Testbed_file looks up.
 */
#include "testkit/Testbed.h"

#include "testkit/Sandbox.h"

namespace {

// The prelude runs in the same shell as the caller's script, so its functions and prepared files
// are visible to that script.
const char kPrelude[] = R"SH(
# libfaketime names its semaphore and shared memory after a pid, and the copies that children
# of a detached daemon make are never removed. PIDs start afresh in every sandbox, so on the
# machine's /dev/shm a later or concurrent run meets those names, and a child that does exits
# before it runs. Each sandbox gets its own.
mount -t tmpfs -o mode=1777 testbed-shm /dev/shm
mkdir -p /data/velmar/bin /data/velmar/config/values
: > /tmp/calls
: > /tmp/shell
rm -f /usr/bin/sh
cat > /usr/bin/sh <<'END'
#!/usr/bin/dash
[ "$1" = -c ] && printf '%s\n' "$2" >> /tmp/shell
exec /usr/bin/dash "$@"
END
chmod 755 /usr/bin/sh

standin() {
  local path=$1
  shift
  {
    echo '#!/bin/sh'
    echo 'line=${0##*/}; for a in "$@"; do line="$line [$a]"; done; echo "$line" >> /tmp/calls'
    printf '%s\n' "$@"
  } > "$path"
  chmod 755 "$path"
}
standin /usr/bin/killall

waitfor() {
  local tries=$(( $1 * 20 ))
  shift
  until "$@"; do
    tries=$(( tries - 1 ))
    if [ $tries -le 0 ]; then echo "waitfor gave up: $*" >&2; return 1; fi
    sleep 0.05
  done
}

count() {
  if [ -e "$1" ]; then grep -cF -- "$2" "$1" || true; else echo 0; fi
}
at_least() { [ "$(count "$2" "$3")" -ge "$1" ]; }

# speedup FACTOR COMMAND...: runs COMMAND with its clocks and sleeps sped up FACTOR times by
# libfaketime. A sanitized program must be told to accept the preload ahead of its runtime;
# preloading the runtime too would hang the plain shells it starts.
speedup() {
  local factor=$1
  shift
  env FAKETIME="+0 x$factor" LD_PRELOAD="$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$@"
}
)SH";

// Marks the start of a collected file in the script's output.
const char kMarker[] = "\n@@testbed-file@@ ";

}  // namespace

TestbedRun Testbed_run(const std::string& script, const std::vector<std::string>& files,
                       int timeoutSeconds) {
  std::string full = kPrelude + script + "\n";
  full += "echo '@@testbed-end@@'\n";
  // A file that does not exist prints nothing, so it stays absent from run.files rather than
  // mapping to an empty string.
  for (const std::string& path : files) {
    full += "if [ -e '" + path + "' ]; then printf '\\n@@testbed-file@@ %s\\n' '" + path +
            "'; cat '" + path + "'; fi\n";
  }
  SandboxResult r = Sandbox_run(full, kSandboxPid | kSandboxNet, timeoutSeconds);
  TestbedRun run{r.status, "", r.err, {}};
  // If the end marker never appears because the script stopped early or timed out, all of stdout
  // becomes out and no files are collected.
  size_t end = r.out.find("@@testbed-end@@\n");
  run.out = r.out.substr(0, end);
  if (end == std::string::npos) return run;
  size_t at = r.out.find(kMarker, end);
  while (at != std::string::npos) {
    // sizeof counts the terminating zero, hence the -1. The name runs from here to the next line
    // feed.
    size_t nameStart = at + sizeof kMarker - 1;
    size_t nameEnd = r.out.find('\n', nameStart);
    if (nameEnd == std::string::npos) break;
    size_t next = r.out.find(kMarker, nameEnd);
    std::string name = r.out.substr(nameStart, nameEnd - nameStart);
    size_t contentEnd = next == std::string::npos ? r.out.size() : next;
    // Contents end where the next marker's leading line feed begins, so a file's bytes are kept
    // exactly: a file holding "ab" yields "ab", not "ab\n".
    run.files[name] = r.out.substr(nameEnd + 1, contentEnd - nameEnd - 1);
    at = next;
  }
  return run;
}

std::string Testbed_file(const TestbedRun& run, const std::string& path) {
  auto it = run.files.find(path);
  return it == run.files.end() ? "<missing>" : it->second;
}


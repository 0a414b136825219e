// What another local user can do through /tmp: plant a symbolic link where a program running as
// root creates or rewrites a file, so that it overwrites the link's target; or connect to the
// daemon's socket. Every fixed path of the programs in /tmp (and linkmon's pid file) gets a link
// to a victim file here, and every victim must come through untouched.
#include "testkit/TallydE2E.h"

namespace {

TEST(TmpLinks, NoProgramWritesThroughALinkPlantedAtItsFixedPaths) {
  SandboxResult r = Sandbox_run(e2e_prelude() + R"sh(
victim() { echo "/root/victim$(echo "$1" | tr / _)"; }
plant() { printf SAFE > "$(victim "$1")"; ln -sfn "$(victim "$1")" "$1"; }
victims() { for f in /root/victim*; do [ "$(cat "$f")" = SAFE ] || echo "overwritten: $f"; done; }
waitfor() {
  for i in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.05; done
  echo "never: $2"
}

# tallyd, detached as tallyc starts it: its pid file and its scripts' output.
syslog_capture
plant /tmp/.tallyd_pid; plant /tmp/tallyd.log
"$BIN/tallyd" -d /jffs/db 2>/root/tallyd.err
P wait 'do:delay d 0 touch /root/ran\n' >/dev/null
for i in $(seq 100); do [ -e /root/ran ] && break; sleep 0.05; done
test -e /root/ran && echo "script ran"
# The socket is the owner's alone from the moment it exists, detached (umask 0) or not.
echo "socket $(stat -c %a /tmp/.tallyd_server)"
setpriv --reuid=65534 --regid=65534 --clear-groups "$PROBE" 'do:get a\n' | cut -c1-12

# linkmon: its pid file (a link there reads as a monitor already running) ...
printf 'tov_log=1\n' > /jffs/routercfg
plant /var/run/linkmon.pid
"$BIN/linkmon" > /root/linkmon1.out 2> /root/linkmon1.err; echo "linkmon with a linked pid file: $?"
rm /var/run/linkmon.pid
# ... its debug log, gateway file and ping result files. It removes the result files before
# each ping; an `rm` that plants the link again right after plays the attacker who wins
# that race.
for f in /tmp/tov_log.txt /tmp/default_gw /tmp/ping_internet_result \
         /tmp/ping_internet_result_error /tmp/ping_gw_result /tmp/ping_gw_result_error; do
  plant $f
done
real_rm=$(command -v rm)
cp "$real_rm" /usr/bin/rm.real
cat > /usr/bin/rm <<'RM'
#!/bin/sh
/usr/bin/rm.real "$@"
for a; do case "$a" in /tmp/*) ln -sfn "/root/victim$(echo "$a" | tr / _)" "$a";; esac; done
RM
chmod +x /usr/bin/rm
TALLY_PING_HOST=127.0.0.1 "$BIN/linkmon" > /root/linkmon.out 2> /root/linkmon.err
waitfor /root/linkmon.err /tmp/ping_gw_result_error
pkill -x linkmon
echo "counted: $(grep -c DisconnDuration /jffs/routercfg)"

# plcprobe's work file.
cp "$SRC/platform/int6klist" /usr/bin/int6klist; echo 00:B0:52:00:00:01 > /root/int6klist.out
plant /tmp/plc_local_dev_mac
"$BIN/plcprobe" 2> /root/plcprobe.err; echo "plcprobe: $?"

kill -USR2 $(pgrep -x tallyd)
victims
echo "victims: $(ls /root/victim* | wc -l)"
cat /tmp/syslog /root/linkmon1.err /root/linkmon.err /root/plcprobe.err |
  grep -o '/[^ ]* is a symbolic link; [a-z ]*' | sort | uniq -c | sed 's/^ *//'
)sh",
                                kSandboxPid | kSandboxNet, 60);
  EXPECT_EQ(r.out, R"sh(script ran
socket 600
FAIL connect
linkmon with a linked pid file: 0
counted: 0
plcprobe: 0
victims: 10
1 /tmp/.tallyd_pid is a symbolic link; not written
1 /tmp/default_gw is a symbolic link; not written
1 /tmp/ping_gw_result is a symbolic link; not written
1 /tmp/ping_gw_result_error is a symbolic link; not written
1 /tmp/ping_internet_result is a symbolic link; not written
1 /tmp/ping_internet_result_error is a symbolic link; not written
1 /tmp/plc_local_dev_mac is a symbolic link; not written
1 /tmp/tallyd.log is a symbolic link; output discarded
1 /var/run/linkmon.pid is a symbolic link; not written
)sh") << r.err;
}

TEST(TmpLinks, TallydWritesThroughNoHardLinkPlantedAtItsFiles) {
  // A hard link is a regular file to every check but its link count: old router kernels let
  // anyone link root's files into /tmp. The daemon must leave the linked file as it was, both
  // at its pid file and at its scripts' output, at every run.
  SandboxResult r = Sandbox_run(e2e_prelude() + R"sh(
syslog_capture
printf '#!/bin/sh\necho "output $1"; echo "$1" >> /root/ran\n' > /usr/bin/out.sh
chmod +x /usr/bin/out.sh
ran() { for i in $(seq 150); do grep -qx "$1" /root/ran 2>/dev/null && return; sleep 0.02; done; }
for f in pid log; do printf SAFE > /tmp/victim.$f; done
ln /tmp/victim.pid /tmp/.tallyd_pid; ln /tmp/victim.log /tmp/tallyd.log
"$BIN/tallyd" -d /jffs/db 2>/root/parent.err; echo "parent=$?"
sed -E 's/^tallyd\[[0-9]+\]: //' /root/parent.err
P wait 'do:delay d1 0 /usr/bin/out.sh one\n' >/dev/null; ran one
P 'do:fire out\n' >/dev/null; ran ''
P 'do:delay d2 0 /usr/bin/out.sh two\n' >/dev/null; ran two
kill -USR2 $(pgrep -x tallyd)
for i in $(seq 200); do grep -q 'exit\.\.' /tmp/syslog && break; sleep 0.05; done
for f in pid log; do echo "victim.$f=$(cat /tmp/victim.$f) links=$(stat -c %h /tmp/victim.$f)"; done
sed -nE 's/^<[0-9]+>.* tallyd\[[0-9]+\]: //p' /tmp/syslog | grep -e 'pid file' -e 'script output' |
  sort | uniq -c | sed 's/^ *//'
# Once the link is gone the daemon writes its own files again.
rm /tmp/.tallyd_pid /tmp/tallyd.log
"$BIN/tallyd" -d /jffs/db; echo "parent=$?"
P wait 'do:delay d3 0 /usr/bin/out.sh three\n' >/dev/null; ran three
test "$(cat /tmp/.tallyd_pid)" = "$(pgrep -x tallyd)" && echo "pid file names the daemon"
for i in $(seq 150); do grep -q 'output three' /tmp/tallyd.log && break; sleep 0.02; done
cat /tmp/tallyd.log
)sh",
                                kSandboxPid, 60);
  EXPECT_EQ(r.out, R"sh(parent=1
pid file /tmp/.tallyd_pid has other links; not written
Invalid pid file
victim.pid=SAFE links=2
victim.log=SAFE links=2
1 pid file /tmp/.tallyd_pid has other links; not written
3 script output /tmp/tallyd.log has other links; output discarded
parent=0
pid file names the daemon
output three
)sh") << r.err;
}

}  // namespace

// Delayed actions and events: real shell scripts started by the real daemon.
#include "testkit/TallydE2E.h"

namespace {

// A script that records its argument, one line per run, in /tmp/runs.
const char kRecorder[] = R"sh(
printf '#!/bin/sh\necho "$1" >> /tmp/runs\n' > /tmp/rec.sh; chmod +x /tmp/rec.sh; : > /tmp/runs
runs() { grep -c -x "$1" /tmp/runs; }
)sh";

TEST(TallydDelay, RunsEveryTickFollowsItsRecordAndEnds) {
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
P 'do:delay r1 1 /tmp/rec.sh r1\n'
sleep 2.5; echo "r1 after 2.5s: $(runs r1)"
P 'do:delay r1 1 /tmp/rec.sh r1b\n'
# From the first run of the new command on, the old one never runs again.
for i in $(seq 150); do [ "$(runs r1b)" != 0 ] && break; sleep 0.02; done
n=$(runs r1); sleep 1.5
echo "r1 after the switch: $(( $(runs r1) - n )), r1b runs on: $([ $(runs r1b) -ge 2 ] && echo yes)"
P 'do:remove __delay__r1\n' >/dev/null
sleep 1.2; n=$(wc -l < /tmp/runs); sleep 1.2; echo "runs after removal: $(( $(wc -l < /tmp/runs) - n ))"
P 'do:delay x 1 /tmp/rec.sh x\n' >/dev/null
sleep 1.4
P 'do:set __delay__x -1 /tmp/rec.sh y\n' >/dev/null
sleep 1.4; echo "x: $(runs x) y: $(runs y)"
stop
grep -o 'delay cmd:.*' /tmp/daemon.err)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000027 delay __delay__r1 delay_ok\n
r1 after 2.5s: 2
magicv1 0000025 delay __delay__r1 exists\n
r1 after the switch: 0, r1b runs on: yes
runs after removal: 0
x: 1 y: 0
exit=0
delay cmd:__delay__r1, dvalue.data is null
delay cmd:__delay__x, delay tick error
)sh") << r.err;
}

TEST(TallydDelay, MalformedRecordEndsTheActionAtItsExpiry) {
  // Running actions whose records a plain set spoils before their first expiry: no space, a
  // tick that is no number, a tick text of 512 characters and one of 511 (out of range).
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
for k in a b c d; do P "do:delay $k 1 /tmp/rec.sh $k\n" >/dev/null; done
t512=$(head -c 512 /dev/zero | tr '\0' 1); t511=${t512:1}
P 'do:set __delay__a nospace\n' 'do:set __delay__b x /tmp/rec.sh b\n' \
  "do:set __delay__c $t512 /tmp/rec.sh c\n" "do:set __delay__d $t511 /tmp/rec.sh d\n" >/dev/null
sleep 2.5
echo "runs: $(wc -l < /tmp/runs)"
stop
grep -o 'delay cmd:.*' /tmp/daemon.err | sort)sh");
  EXPECT_EQ(r.out, R"sh(runs: 0
exit=0
delay cmd:__delay__a, dvalue.data error
delay cmd:__delay__b, str2int error
delay cmd:__delay__c, dvalue.data error
delay cmd:__delay__d, str2int error
)sh") << r.err;
}

TEST(TallydDelay, RefusalsStoreNothing) {
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
k128=$(head -c 128 /dev/zero | tr '\0' k)
v300="1 $(head -c 298 /dev/zero | tr '\0' v)"
v299="1 /tmp/rec.sh #$(head -c 284 /dev/zero | tr '\0' v)"
P "do:delay $k128 1 x\n" | sed "s/$k128/K128/"
P "do:delay k $v300\n" 'do:delay k 5\n' 'do:delay k x /tmp/rec.sh x\n' \
  'do:delay k -1 /tmp/rec.sh x\n' 'do:delay k 99999999999 /tmp/rec.sh x\n'
P 'do:list __delay__\n'
P "do:delay long $v299\n"
P 'do:delay k\n' eof
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000147 delay K128 key too big\n
magicv1 0000022 delay k value too big\n
magicv1 0000026 delay k value param error\n
magicv1 0000025 delay k delay tick error\n
magicv1 0000025 delay k delay tick error\n
magicv1 0000025 delay k delay tick error\n
magicv1 0000023 list __delay__ __end__\n
magicv1 0000029 delay __delay__long delay_ok\n
magicv1 0000031 delay errkey run command error\n
EOF
exit=0
)sh") << r.err;
}

TEST(TallydDelay, StoredActionsReloadFiveSecondsAfterStart) {
  // Tick 0 runs once at once, and once more after every restart; records the loader cannot
  // use are skipped (a full key over 127 characters with a log line).
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
k120=$(head -c 120 /dev/zero | tr '\0' k)
P 'do:delay t0 0 /tmp/rec.sh t0\n'
P "do:delay $k120 30 /tmp/rec.sh long\n" | sed "s/$k120/K120/"
k300=$(head -c 300 /dev/zero | tr '\0' k)
P 'do:set __delay__neg -3 /tmp/rec.sh neg\n' 'do:set __delay__bad x /tmp/rec.sh bad\n' \
  "do:set __delay__$k300 1 /tmp/rec.sh k300\n" \
  'do:set __delay__nospace 5\n' 'do:delay t1 1 /tmp/rec.sh t1\n' >/dev/null
sleep 0.5; echo "t0 before restart: $(runs t0)"
stop
: > /tmp/runs
t0=$(now)
start
while [ "$(runs t0)" = 0 ] && awk -v a=$t0 -v b=$(now) 'BEGIN { exit !(b - a < 9) }'; do sleep 0.1; done
echo "reloaded after $(awk -v a=$t0 -v b=$(now) 'BEGIN { d = b - a; print (d >= 4.9 && d < 6.5) ? "about 5s" : d }')"
sleep 1.5
echo "t0: $(runs t0) t1: $(runs t1) long: $(runs long) neg: $(runs neg) bad: $(runs bad)$(grep -c k300 /tmp/runs | sed 's/^0$//')"
stop
grep -c "delay read key error: __delay__$k120\$" /tmp/daemon.err
# A log message is cut to 255 characters.
grep "delay read key error: __delay__${k300:0:200}" /tmp/daemon.err | sed 's/^tallyd\[[0-9]*\]: //' | awk '{ print length($0) }' 
grep -c 'delay cmd:__delay__t0, delay delete, tmpi = 0' /tmp/daemon.err)sh",
                            60);
  EXPECT_EQ(r.out, R"sh(magicv1 0000027 delay __delay__t0 delay_ok\n
magicv1 0000145 delay __delay__K120 delay_ok\n
t0 before restart: 1
exit=0
reloaded after about 5s
t0: 1 t1: 1 long: 0 neg: 0 bad: 0
exit=0
1
255
2
)sh") << r.err;
}

TEST(TallydDelay, NewTickTakesOverAfterTheCurrentPeriod) {
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
P 'do:delay k 3 /tmp/rec.sh k\n' >/dev/null; sleep 0.5
P 'do:delay k 1 /tmp/rec.sh k\n'
sleep 2.0; echo "after 2.5s: $(runs k)"
sleep 3.0; echo "after 5.5s: $(runs k)"
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000024 delay __delay__k exists\n
after 2.5s: 0
after 5.5s: 3
exit=0
)sh") << r.err;
}

TEST(TallydDelay, ActionSetUpBeforeTheLoadRunsOnce) {
  // A client that starts the daemon and at once sets up an action (what the client does when
  // the daemon is not running) must not get it twice when the stored actions load.
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
P 'do:delay dup 1 /tmp/rec.sh dup\n' >/dev/null
sleep 7.5
n=$(runs dup); [ $n -ge 6 ] && [ $n -le 8 ] && echo "runs once a second" || echo "runs: $n"
stop)sh");
  EXPECT_EQ(r.out, "runs once a second\nexit=0\n") << r.err;
}

TEST(TallydDelay, TickZeroActionSetUpBeforeTheLoadRunsOncePerStart) {
  // It runs at once and ends; the load five seconds later must not run it again. At the next
  // start the stored action runs once more.
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
P 'do:delay once 0 /tmp/rec.sh once\n' >/dev/null
sleep 6.5; echo "first start: $(runs once)"
stop
start
sleep 6.5; echo "second start: $(runs once)"
stop
grep -c 'delay cmd:__delay__once, delay delete' /tmp/daemon.err)sh");
  EXPECT_EQ(r.out, "first start: 1\nexit=0\nsecond start: 2\nexit=0\n2\n") << r.err;
}

TEST(TallydDelay, TickZeroActionGivenATickBeforeTheLoadRunsAsStored) {
  // Its record holds a periodic action by the time of the load, which must start it.
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
P 'do:delay k 0 /tmp/rec.sh zero\n' 'do:set __delay__k 1 /tmp/rec.sh later\n' >/dev/null
for i in $(seq 200); do [ "$(runs later)" -ge 2 ] && break; sleep 0.05; done
echo "zero $(runs zero), later $([ "$(runs later)" -ge 2 ] && echo 'runs every tick' || echo 'never')"
stop)sh");
  EXPECT_EQ(r.out, "zero 1, later runs every tick\nexit=0\n") << r.err;
}

TEST(TallydDelay, RemovedAndStoredAgainBeforeItsExpiryRunsOnce) {
  // The running action outlives its record until its next expiry; storing the action again
  // meanwhile is a new key for the database, but must not give the action a second timer.
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
P 'do:delay re 1 /tmp/rec.sh re\n' >/dev/null
sleep 0.3
P 'do:remove __delay__re\n' 'do:delay re 1 /tmp/rec.sh re\n'
sleep 4.5
n=$(runs re); [ $n -ge 3 ] && [ $n -le 5 ] && echo "runs once a second" || echo "runs: $n"
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000022 remove __delay__re ok\n
magicv1 0000027 delay __delay__re delay_ok\n
runs once a second
exit=0
)sh") << r.err;
}

TEST(TallydFire, ScriptFileFirstElseEveryMatchingHandler) {
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(
printf '#!/bin/sh\necho usr-ev1 >> /tmp/runs\n' > /usr/bin/ev1.sh; chmod +x /usr/bin/ev1.sh
mkdir -p /jffs/scripts
printf '#!/bin/sh\necho jffs-ev2 >> /tmp/runs\n' > /jffs/scripts/ev2.sh
chmod +x /jffs/scripts/ev2.sh
start
P 'do:set __event__ev1 /tmp/rec.sh h-ev1\n' 'do:set __event__ev3 /tmp/rec.sh h-ev3\n' \
  'do:set __event__ev3b /tmp/rec.sh h-ev3b\n' 'do:set __event__ev4 /tmp/rec.sh h-ev4\n' >/dev/null
P 'do:fire ev1\n' 'do:fire ev2\n' 'do:fire ev3\n' 'do:fire nothing\n'
# Scripts see SIGPIPE as usual (the daemon ignores it for itself), so pipelines end normally.
printf '#!/bin/sh\nawk "/SigIgn/ { print \\$2 }" /proc/self/status > /tmp/sigign\n' > /tmp/sig.sh
chmod +x /tmp/sig.sh
P 'do:set __event__sig /tmp/sig.sh\n' 'do:fire sig\n' >/dev/null
sleep 0.5; sort /tmp/runs
echo "SIGPIPE ignored in scripts: $(( 0x$(cat /tmp/sigign) >> 12 & 1 ))"
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000024 fire /usr/bin/ev1.sh ok\n
magicv1 0000029 fire /jffs/scripts/ev2.sh ok\n
magicv1 0000021 fire __event__ev3 ok\n
magicv1 0000025 fire __event__nothing ok\n
h-ev3
h-ev3b
jffs-ev2
usr-ev1
SIGPIPE ignored in scripts: 0
exit=0
)sh") << r.err;
}

TEST(TallydFire, UnsafeNamesNeverReachTheShell) {
  // Names with "/" or shell characters run only stored handlers; a name too long for the
  // longest path formed from it ("/jffs/scripts/<name>.sh", 255 characters) runs nothing,
  // though a shorter one still matches longer handlers by prefix; over-long commands never
  // run; a script that never ends does not hold the daemon up.
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(
printf '#!/bin/sh\necho escaped >> /tmp/runs\n' > /tmp/evil.sh; chmod +x /tmp/evil.sh
printf '#!/bin/sh\necho split >> /tmp/runs\n' > /usr/bin/a; chmod +x /usr/bin/a
cp /usr/bin/a '/usr/bin/a b.sh'
n238=$(head -c 238 /dev/zero | tr '\0' n)
m239=$(head -c 239 /dev/zero | tr '\0' m)
n300=$(head -c 300 /dev/zero | tr '\0' n)
big="/tmp/rec.sh big #$(head -c 600 /dev/zero | tr '\0' x)"
start
P 'do:set __event__../../tmp/evil /tmp/rec.sh h-slash\n' "do:set __event__$n238 /tmp/rec.sh h-238\n" \
  "do:set __event__$m239 /tmp/rec.sh h-239\n" \
  "do:set __event__$n300 /tmp/rec.sh h-300\n" "do:set __event__big $big\n" \
  'do:set __event__slow sleep 30\n' >/dev/null
P 'do:fire ../../tmp/evil\n' 'do:fire a b\n' 'do:fire x;touch /tmp/pwned\n' \
  'do:fire $(touch /tmp/pwned)\n' "do:fire $n238\n" "do:fire $m239\n" "do:fire $n300\n" 'do:fire big\n' | cut -c1-40
t0=$(now)
P 'do:fire slow\n' 'do:get a\n' >/dev/null
awk -v a=$t0 -v b=$(now) 'BEGIN { print (b - a < 2) ? "not held up" : "held up" }'
sleep 0.5; sort /tmp/runs; ls /tmp/pwned 2>&1 | grep -c 'No such'
stop
grep -c 'script command too long' /tmp/daemon.err)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000032 fire __event__../../tmp/
magicv1 0000021 fire __event__a b ok\n
magicv1 0000036 fire __event__x;touch /t
magicv1 0000037 fire __event__$(touch /t
magicv1 0000256 fire __event__nnnnnnnnnn
magicv1 0000248 fire mmmmmmmmmmmmmmmmmmm
magicv1 0000309 fire nnnnnnnnnnnnnnnnnnn
magicv1 0000021 fire __event__big ok\n
not held up
h-238
h-300
h-slash
1
exit=0
1
)sh") << r.err;
}

TEST(TallydScripts, EveryPartOfACommandRunsInTheBackground) {
  // Commands of several parts (";", a line feed), with a comment, a trailing backslash, a
  // "case" or an unbalanced ")" go to the background whole: no part of them holds the daemon,
  // and every part of a sound command still runs, without positional parameters.
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(start
P 'do:set __event__semi sleep 2; /tmp/rec.sh semi\n' 'do:set __event__nl sleep 2\n/tmp/rec.sh nl\n' \
  'do:set __event__hash sleep 2; /tmp/rec.sh hash # a note\n' \
  'do:set __event__bs sleep 2; /tmp/rec.sh bs \\\n' \
  'do:set __event__case sleep 2; case x in x) /tmp/rec.sh "case [$#$1]";; esac\n' \
  'do:set __event__paren sleep 2 ) ; /tmp/rec.sh paren\n' >/dev/null
t0=$(now)
P 'do:fire semi\n' 'do:fire nl\n' 'do:fire hash\n' 'do:fire bs\n' 'do:fire case\n' \
  'do:fire paren\n' 'do:get a\n' >/dev/null
awk -v a=$t0 -v b=$(now) 'BEGIN { print (b - a < 1.5) ? "not held up" : "held up" }'
for i in $(seq 200); do [ "$(wc -l < /tmp/runs)" -ge 5 ] && break; sleep 0.05; done
sort /tmp/runs
stop)sh");
  EXPECT_EQ(r.out, "not held up\nbs\ncase [0]\nhash\nnl\nsemi\nexit=0\n") << r.err;
}

TEST(TallydScripts, AStopSignalWhileAScriptStartsStopsTheDaemon) {
  // The shell dawdles before it starts the script; SIGINT arrives meanwhile and must still
  // end the daemon in order.
  SandboxResult r = e2e_run(std::string(kRecorder) + R"sh(
rm -f /usr/bin/sh
printf '#!/usr/bin/dash\ncase "$*" in *slowstart*) touch /tmp/starting; sleep 1 ;; esac\nexec /usr/bin/dash "$@"\n' > /usr/bin/sh
chmod +x /usr/bin/sh
start
P 'do:set __event__x /tmp/rec.sh slowstart\n' >/dev/null
P 'do:fire x\n' >/dev/null &
for i in $(seq 100); do [ -e /tmp/starting ] && break; sleep 0.02; done
kill -INT $DPID
for i in $(seq 60); do kill -0 $DPID 2>/dev/null || break; sleep 0.1; done
kill -0 $DPID 2>/dev/null && { echo "still running"; kill -USR2 $DPID; }
wait $DPID; echo "exit=$?"
wait
grep -c 'exit\.\.' /tmp/daemon.err)sh");
  EXPECT_EQ(r.out, "exit=0\n1\n") << r.err;
}

TEST(TallydScripts, OutputGoesToTheLogAndNeverThroughALink) {
  // Each run truncates /tmp/tallyd.log and writes its output and errors there. A link planted
  // at that path (anyone may, in /tmp) is not followed, nor is a FIFO waited on: the script
  // runs with its output discarded and the daemon says why.
  SandboxResult r = e2e_run(R"sh(
printf '#!/bin/sh\necho "out $1"; echo "err $1" >&2; echo "$1" >> /tmp/ran\n' > /usr/bin/ev.sh
chmod +x /usr/bin/ev.sh
logged() {
  for i in $(seq 150); do grep -q "$1" /tmp/tallyd.log 2>/dev/null && return; sleep 0.02; done
}
ran() { for i in $(seq 150); do grep -qx "$1" /tmp/ran 2>/dev/null && return; sleep 0.02; done; }
start
P 'do:delay d1 0 /usr/bin/ev.sh one\n' >/dev/null; ran one; logged 'err one'
P 'do:delay d2 0 /usr/bin/ev.sh two\n' >/dev/null; ran two; logged 'err two'
sort /tmp/tallyd.log; stat -c 'mode %a' /tmp/tallyd.log
printf SAFE > /tmp/victim; rm /tmp/tallyd.log; ln -s /tmp/victim /tmp/tallyd.log
P 'do:delay d3 0 /usr/bin/ev.sh three\n' >/dev/null; ran three
P 'do:fire ev\n' >/dev/null; ran ''
rm /tmp/tallyd.log; mkfifo /tmp/tallyd.log
P 'do:delay d4 0 /usr/bin/ev.sh four\n' 'do:get a\n' >/dev/null; ran four
stop
echo "victim=$(cat /tmp/victim)"; cat /tmp/ran
grep -c 'script output /tmp/tallyd.log is a symbolic link; output discarded' /tmp/daemon.err
grep -c 'script output /tmp/tallyd.log cannot be opened (.*); output discarded' /tmp/daemon.err
)sh");
  EXPECT_EQ(r.out, R"sh(err two
out two
mode 644
exit=0
victim=SAFE
one
two
three

four
2
1
)sh") << r.err;
}

}  // namespace

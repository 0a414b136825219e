// Wire protocol, connections and commands, through the real socket of a real daemon.
#include "testkit/TallydE2E.h"

namespace {

TEST(TallydProtocol, ExampleExchanges) {
  SandboxResult r = e2e_run(R"sh(start
P 'do:set a 1\n' 'do:get a\n' 'do:get b\n' 'do:list a\n'
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000009 set a ok\n
magicv1 0000008 get a 1\0
magicv1 0000011 get b none\n
magicv1 0000009 list a 1\0
magicv1 0000015 list a __end__\n
exit=0
)sh") << r.err;
}

TEST(TallydProtocol, FramingRefusalsAndLimits) {
  // Each case on its own connection: the request, then everything until the daemon closes.
  SandboxResult r = e2e_run(R"sh(start
P 'raw:magicv1 0000012 set ab cdef\n' recv eof
P 'raw:magicv1 0000011 set ab cdef\n' recv eof
P 'raw:magicv1      12 get ab cdef\n' recv
P 'raw:magicv1 12abcde set ab cdef\n' recv eof
P 'raw:magicv2 0000008 set a 1\n' recv eof
P 'raw:magicv1 0000008-set a 1\n' recv eof
P 'raw:magicv1 0000000 ' eof
P 'raw:magicv1 -000005 ' eof
P 'raw:magicv1 0065537 ' recv eof
P 'raw:get\n' eof
P 'raw:magicv1 0000004 get\n' recv eof
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000010 set ab ok\n
OPEN
magicv1 0000026 errcmd errkey value error\n
EOF
magicv1 0000017 get ab cdef none\n
magicv1 0000029 errcmd errkey data len error\n
EOF
magicv1 0000030 errcmd errkey magic not found\n
EOF
magicv1 0000034 errcmd errkey header prefix error\n
EOF
EOF
EOF
magicv1 0000030 errcmd errkey read data error\n
EOF
OPEN
magicv1 0000032 errcmd errkey run command error\n
EOF
exit=0
)sh") << r.err;
}

TEST(TallydProtocol, LargestPayloadAndPieces) {
  // 65536 payload bytes are taken; a value that large comes back whole; byte-at-a-time and
  // two frames in one write are answered as if sent in one piece each.
  SandboxResult r = e2e_run(R"sh(start
v=$(head -c 65529 /dev/zero | tr '\0' x)
P "do:set k $v\n" 'do:get k\n' | cut -c1-30
P 'slow:set s 1\n' recv 'slow:get s\n' recv
P 'raw:magicv1 0000008 set t 2\nmagicv1 0000006 get t\n' recv recv
P 'do:set e \n' 'do:get e\n'
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000009 set k ok\n
magicv1 0065536 get k xxxxxxxx
magicv1 0000009 set s ok\n
magicv1 0000008 get s 1\0
magicv1 0000009 set t ok\n
magicv1 0000008 get t 2\0
magicv1 0000009 set e ok\n
magicv1 0000007 get e \0
exit=0
)sh") << r.err;
}

TEST(TallydProtocol, PipelinedRequestsAreAnsweredInOrderUpToARefusal) {
  // Requests sent in one write: their replies gather into few writes, a reply larger than that
  // buffer among them; a refusal ends the connection after every reply before it, and the
  // request behind it is never run.
  SandboxResult r = e2e_run(R"sh(start
v=$(head -c 20000 /dev/zero | tr '\0' y)
P "do:set big $v\n" >/dev/null
f() { printf 'magicv1 %07d %s\\n' $((${#1} + 1)) "$1"; }
many=
for i in $(seq 40); do many="$many$(f "set q$i $i")"; done
P "raw:$(f 'set p 1')$(f 'get p')$(f 'get big')$(f 'inc p 2')$many$(f 'nosuch x')$(f 'set p 9')" \
  recv recv recv recv $(for i in $(seq 40); do echo recv; done) recv eof | cut -c1-40 |
  sed 's/^magicv1 [0-9]* set q[0-9]* ok.*/set q_ ok/' | uniq -c
P 'do:get p\n' 'do:get q40\n'
stop)sh");
  EXPECT_EQ(r.out, R"sh(      1 magicv1 0000009 set p ok\n
      1 magicv1 0000008 get p 1\0
      1 magicv1 0020009 get big yyyyyyyyyyyyyyyy
      1 magicv1 0000008 inc p 3\0
     40 set q_ ok
      1 magicv1 0000032 nosuch errkey run comman
      1 EOF
magicv1 0000008 get p 3\0
magicv1 0000011 get q40 40\0
exit=0
)sh") << r.err;
}

TEST(TallydProtocol, ALengthOfZeroOrBelowClosesAfterTheRepliesBeforeIt) {
  // Nothing answers such a frame, but the requests sent before it in the same write were
  // carried out and are answered first.
  SandboxResult r = e2e_run(R"sh(start
f() { printf 'magicv1 %07d %s\\n' $((${#1} + 1)) "$1"; }
P "raw:$(f 'set z1 1')$(f 'get z1')magicv1 0000000 " recv recv eof
P "raw:$(f 'set z2 2')magicv1 -000001 " recv eof
P 'do:get z1\n' 'do:get z2\n'
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000010 set z1 ok\n
magicv1 0000009 get z1 1\0
EOF
magicv1 0000010 set z2 ok\n
EOF
magicv1 0000009 get z1 1\0
magicv1 0000009 get z2 2\0
exit=0
)sh") << r.err;
}

TEST(TallydProtocol, IdleConnectionsLeaveNoTraceAndDoNotBlockOthers) {
  // Stalled half headers and clients that close without a word: others are served and
  // nothing is logged for them.
  SandboxResult r = e2e_run(R"sh(start
before=$(wc -l < /tmp/daemon.err)
for i in 1 2 3; do P conn close; done
P 'raw:magicv1 00' sleep:3000 &
sleep 0.3
P 'do:set q 1\n'
wait %P 2>/dev/null
after=$(wc -l < /tmp/daemon.err)
echo "log lines added: $((after - before))"
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000009 set q ok\n
log lines added: 0
exit=0
)sh") << r.err;
}

TEST(TallydProtocol, PendingConnectionsAreServedInTheOrderTheyWereMade) {
  // What a script running the client several times in a row leaves behind while the daemon
  // is busy: one connection per request, each written and closed before the daemon looks.
  SandboxResult r = e2e_run(R"sh(start
for round in 1 2; do
  kill -STOP $DPID
  for i in 1 2 3 4 5; do P "req:set a $round$i\n"; done
  kill -CONT $DPID; sleep 0.5
  P 'do:get a\n'
done
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000009 get a 15\0
magicv1 0000009 get a 25\0
exit=0
)sh") << r.err;
}

TEST(TallydCommands, StoreAndCount) {
  SandboxResult r = e2e_run(R"sh(start
P 'do:set a x y\n' 'do:get a\n' 'do:ram r 7\n' 'do:get r\n' \
  'do:replace b 5\n' 'do:get b\n' 'do:set b 1\n' 'do:replace b 5\n' 'do:get b\n' \
  'do:remove zz\n' 'do:remove b\n' 'do:get b\n' \
  'do:inc n 5\n' 'do:desc n 7\n' 'do:set n abc\n' 'do:inc n 5\n' 'do:get n\n' \
  'do:set m 2147483647\n' 'do:inc m 1\n' 'do:set d -2147483648\n' 'do:desc d 1\n' \
  'do:inc w -5\n' 'do:get a b\n'
P 'do:inc n five\n' eof
P 'do:set a\n' eof
P 'do:RAM a 1\n' eof
P 'do:Set a 1\n' eof
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000009 set a ok\n
magicv1 0000010 get a x y\0
magicv1 0000009 ram r ok\n
magicv1 0000008 get r 7\0
magicv1 0000015 replace b none\n
magicv1 0000011 get b none\n
magicv1 0000009 set b ok\n
magicv1 0000012 replace b 5\0
magicv1 0000008 get b 5\0
magicv1 0000013 remove zz ok\n
magicv1 0000012 remove b ok\n
magicv1 0000011 get b none\n
magicv1 0000008 inc n 5\0
magicv1 0000010 desc n -2\0
magicv1 0000009 set n ok\n
magicv1 0000012 inc n error\n
magicv1 0000010 get n abc\0
magicv1 0000009 set m ok\n
magicv1 0000018 inc m -2147483648\0
magicv1 0000009 set d ok\n
magicv1 0000018 desc d 2147483647\0
magicv1 0000009 inc w -5\0
magicv1 0000013 get a b none\n
magicv1 0000024 inc n run command error\n
EOF
magicv1 0000029 set errkey run command error\n
EOF
magicv1 0000029 RAM errkey run command error\n
EOF
magicv1 0000029 Set errkey run command error\n
EOF
exit=0
)sh") << r.err;
}

TEST(TallydCommands, ListWalksPrefixesInKeyOrder) {
  SandboxResult r = e2e_run(R"sh(start
P 'do:set b 3\n' 'do:set abc 2\n' 'do:set ab 1\n' 'do:set a 0\n' >/dev/null
P 'do:list ab\n' 'do:list zz\n' 'do:list \n'
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000010 list ab 1\0
magicv1 0000011 list abc 2\0
magicv1 0000016 list ab __end__\n
magicv1 0000016 list zz __end__\n
magicv1 0000009 list a 0\0
magicv1 0000010 list ab 1\0
magicv1 0000011 list abc 2\0
magicv1 0000009 list b 3\0
magicv1 0000014 list  __end__\n
exit=0
)sh") << r.err;
}

TEST(TallydCommands, ListYieldsToOtherClientsAndSurvivesAnEarlyClose) {
  // A lister that stops reading after its first frame holds the walk (the values are large,
  // so the daemon's frames fill the socket) while another client writes ahead of the cursor;
  // the walk then goes on and meets those writes. A lister that vanishes mid-walk costs the
  // daemon nothing.
  SandboxResult r = e2e_run(R"sh(start
v=$(head -c 40000 /dev/zero | tr '\0' v)
for i in $(seq 10 69); do P "do:set k$i $v\n" >/dev/null; done
P 'req:list k\n' recv until:/tmp/go rest > /tmp/slow &
for i in $(seq 250); do grep -q magicv1 /tmp/slow 2>/dev/null && break; sleep 0.02; done
P 'do:remove k69\n' 'do:set k80 late\n' 'do:set k81 late\n' 'do:set k40 new\n' >/dev/null
touch /tmp/go; wait %P 2>/dev/null
grep -c magicv1 /tmp/slow; tail -1 /tmp/slow
P 'req:list \n' recv close | cut -c1-30
P 'do:get k40\n' listsum:k
stop)sh");
  EXPECT_EQ(r.out, R"sh(1
REST n=60
magicv1 0040010 list k10 vvvvv
magicv1 0000012 get k40 new\0
LIST n=61 sorted=1 first=k10 last=k81
exit=0
)sh") << r.err;
}

TEST(TallydCommands, WritesSurviveARestart) {
  SandboxResult r = e2e_run(R"sh(start
P 'do:set a 1\n' 'do:inc c 3\n' 'do:set gone 1\n' 'do:remove gone\n' >/dev/null
stop
start
P 'do:get a\n' 'do:get c\n' 'do:get gone\n'
stop
grep -c 'exit\.\.' /tmp/daemon.err)sh");
  EXPECT_EQ(r.out, R"sh(exit=0
magicv1 0000008 get a 1\0
magicv1 0000008 get c 3\0
magicv1 0000014 get gone none\n
exit=0
2
)sh") << r.err;
}

}  // namespace

// The database files the programs under test ($BIN) write are byte for byte those this build's
// own programs ($HOSTBIN) write for the same operations, and each reads the other's.
//
// A new key's skip-list level is drawn from a generator seeded by the clock, so no two runs
// insert alike, even on one machine. Both sides therefore start from copies of one database
// (built by one side, then by the other) and apply the same changes that draw no level:
// set and replace of existing keys with longer and shorter values, removal, inc and desc.
#include <gtest/gtest.h>

#include <string>

#include "testkit/Sandbox.h"

namespace {

// Shell helpers for the scripts:
//   up BIN DIR     start BIN/tallyd on DIR and wait until it answers
//   down           stop it (SIGINT: everything is committed) and wait for it
//   fill BIN       insert the keys through BIN/tallyc
//   change BIN     the changes that draw no level, each committed on its own
//   dump BIN DIR   every key and value of DIR, as read through BIN's programs
//   same A B       "same" when directories A and B hold the same files with the same bytes
const char kPrelude[] = R"SH(
up() { "$1/tallyd" -D 1 -d "$2" >>/tmp/daemon.log 2>&1 & DPID=$!
  for i in $(seq 600); do
    [ -S /tmp/.tallyd_server ] && "$1/tallyc" get none >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "tallyd did not come up on $2"; cat /tmp/daemon.log; }
down() { kill -INT $DPID; wait $DPID; rm -f /tmp/.tallyd_server; }
value() { head -c "$1" /dev/zero | tr '\0' "$2"; }
fill() {
  for i in $(seq 40); do "$1/tallyc" set "k$i=$(value $((i * 37 % 300 + 1)) v)" >/dev/null; done
  "$1/tallyc" set "count=10" >/dev/null
  "$1/tallyc" set "big=$(value 1500 b)" >/dev/null
  "$1/tallyc" ram "ramkey=in memory only" >/dev/null; }
# A removal flags the committed copy of its record: the old one when the record's last write is
# in the same batch, the new one otherwise. So each change is committed on its own (a get waits
# for the commit of the writes before it); batches cut by the one-second timer wherever a slow,
# loaded side paused would give other bytes for the same changes.
one() { b=$1; shift; "$b/tallyc" "$@" >/dev/null; "$b/tallyc" get count >/dev/null; }
change() {
  for i in $(seq 1 3 40); do one "$1" set "k$i=$(value $((i * 11 % 700 + 1)) w)"; done
  for i in $(seq 2 5 40); do one "$1" replace "k$i=x"; done
  for i in $(seq 3 7 40); do one "$1" remove "k$i"; done
  one "$1" replace "big=$(value 40 s)"
  one "$1" inc count=5; one "$1" desc count=2; }
dump() { up "$1" "$2"
  { "$1/tallyc" list k; "$1/tallyc" get big; "$1/tallyc" get count; } > "/tmp/dump.$3"
  down; }
same() {
  a=$(cd "$1" && find . -type f | sort); b=$(cd "$2" && find . -type f | sort)
  [ "$a" = "$b" ] || { echo "files differ: [$a] [$b]"; return; }
  for f in $a; do cmp -s "$1/$f" "$2/$f" || { echo "bytes differ: $f"; return; }; done
  echo same; }
)SH";

struct Side {
  const char* name;
  const char* maker;  // builds the shared starting database
};

// For a starting database built by each side in turn: both sides apply the changes to copies
// and must leave identical files; each side's dumps of both results agree.
TEST(DbFiles, SameChangesGiveSameBytesAndEachReadsTheOthers) {
  const Side kSides[] = {{"built by this build", "$HOSTBIN"}, {"built under test", "$BIN"}};
  for (const Side& s : kSides) {
    SCOPED_TRACE(s.name);
    std::string maker = s.maker;
    SandboxResult r = Sandbox_run(std::string(kPrelude) +
                                      "up " + maker + " /jffs/base; fill " + maker + "; down\n"
                                      "cp -a /jffs/base /jffs/host; cp -a /jffs/base /jffs/test\n"
                                      "up $HOSTBIN /jffs/host; change $HOSTBIN; down\n"
                                      "up $BIN /jffs/test; change $BIN; down\n"
                                      "echo \"changed: $(same /jffs/host /jffs/test)\"\n"
                                      "echo \"start: $(same /jffs/base /jffs/host)\"\n"
                                      // Each side reads both results; all four dumps agree.
                                      "dump $HOSTBIN /jffs/host hh; dump $HOSTBIN /jffs/test ht\n"
                                      "dump $BIN /jffs/host th; dump $BIN /jffs/test tt\n"
                                      "for d in ht th tt; do cmp -s /tmp/dump.hh /tmp/dump.$d && "
                                      "echo \"dump $d: same\"; done\n"
                                      "echo \"keys: $(grep -c '^k' /tmp/dump.hh)\"\n"
                                      "cat /tmp/daemon.log >&2\n",
                                  kSandboxPid, 500);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("changed: same\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("start: bytes differ"), std::string::npos)
        << "the changes must have changed the files\n" << r.out;
    for (const char* d : {"ht", "th", "tt"}) {
      EXPECT_NE(r.out.find(std::string("dump ") + d + ": same\n"), std::string::npos)
          << d << "\n" << r.out << r.err;
    }
    // 40 keys less the 6 removed (3, 10, ..., 38).
    EXPECT_NE(r.out.find("keys: 34\n"), std::string::npos) << r.out;
  }
}

}  // namespace

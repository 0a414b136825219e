// Write batching: writes go into one open store transaction (a batch) that is committed one
// second after the last write, before any read, at shutdown, and at the latest kBatchMaxAge
// after it opened or once it holds more records than the database's cache may keep. Beyond the switch
// threshold the commit timer copies the database into the other path (mgr/dbswitch.h).
//
// A commit the store reports as failed ends the process at once (_exit, so that no buffered
// store bytes are flushed behind the store's back): replies already sent came from memory, and
// the next start recovers to the last good commit.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "mgr/dbswitch.h"
#include "mgr/server.h"

namespace {

bool commitOk(LadderDB* db) { return LadderDB_commit(db) == 0; }

void commitOrDie(tallyd_server* s) {
  if (!commitOk(s->db)) {
    tallyd_log("commit of db %d failed (%s); exiting\n", s->dbNumber, strerror(errno));
    _exit(1);
  }
}

void batch_commit(tallyd_server* s) {
  if (!s->batchOpen) return;
  commitOrDie(s);
  s->batchOpen = 0;
}

void compact(tallyd_server* s) {
  int from = s->dbNumber;
  switch (dbswitch_compact_number_(&s->db, s->dbDir, &s->dbNumber)) {
    case kSwitchDone:
      tallyd_log("switch to new db: %d\n", s->dbNumber);
      break;
    case kSwitchCopyFailed:
      // The live database is untouched: keep serving from it.
      tallyd_log("switch to db %d failed; staying on db %d\n", 1 - from, from);
      break;
    case kSwitchFileFailed:
      tallyd_log("cannot write switch file");
      _exit(1);
  }
}

}  // namespace

void batch_open_at_start(tallyd_server* s) {
  s->switchThreshold = kSwitchThreshold;
  int damaged = 0;
  s->dbNumber = dbswitch_read_damaged_(s->dbDir, &damaged);
  if (damaged) tallyd_log("switch file damaged; using db %d\n", s->dbNumber);
  if (dbswitch_write_number_(s->dbDir, s->dbNumber) != 0) {
    tallyd_log("cannot write swich file");
    exit(1);
  }
  char path[kPathField + 16];
  snprintf(path, sizeof path, "%s/%d", s->dbDir, s->dbNumber);
  s->db = LadderDB_new();
  LadderDB_setPath_(s->db, path);
  if (LadderDB_open(s->db) != 0) {
    tallyd_log("cannot open db %d at %s\n", s->dbNumber, path);
    exit(1);
  }
  syslog(32, "opening db:%d path:%s\n", s->dbNumber, s->dbDir);
  tallyd_log("Load count=%d maxPos=%d\n", static_cast<int>(LadderDB_count(s->db)),
             static_cast<int>(LadderDB_maxPos(s->db)));
}

void batch_before_write(tallyd_server* s) {
  if (s->batchOpen) return;
  LadderDB_begin(s->db);
  s->batchOpen = 1;
  s->batchOpenedAt = ev_now(s->loop);
}

void batch_after_write(tallyd_server* s) {
  ev_tstamp now = ev_now(s->loop);
  ev_tstamp untilCap = s->batchOpenedAt + kBatchMaxAge - now;
  s->commitTimer.repeat = untilCap < kBatchQuiet ? (untilCap > 0 ? untilCap : 0.001) : kBatchQuiet;
  ev_timer_again(s->loop, &s->commitTimer);
  LadderDB_sync(s->db);
  // Records saved into an open transaction stay in memory until it commits: beyond the
  // cache's high limit the batch is committed so that the next trim can release them.
  if (s->db->uncommittedCount > s->db->cacheHighLimit) batch_commit(s);
}

void batch_before_read(tallyd_server* s) { batch_commit(s); }

void batch_commit_cb(struct ev_loop* loop, ev_timer* watcher, int) {
  tallyd_server* s = static_cast<tallyd_server*>(watcher->data);
  ev_timer_stop(loop, watcher);
  batch_commit(s);
  if (s->iterations > 0) return;
  if (LadderDB_maxPos(s->db) <= s->switchThreshold) return;
  compact(s);
}

void batch_shutdown(tallyd_server* s) {
  if (!s->db) return;
  batch_commit(s);
  LadderDB_close(s->db);
}

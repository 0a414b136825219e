// Write batching: see mgr/batch.h.
#include "mgr/batch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "dbdir/dbdir.h"
#include "dbdir/dbswitch.h"
#include "mgr/log.h"

// The daemon's -d takes no longer path than the directory's functions do.
static_assert(kPathField - 1 == kDbswitchDirMax, "one limit for the database directory's path");

namespace {

bool commitOk(LadderDB* db) { return LadderDB_commit(db) == kUDBOk; }

void commitOrDie(tallyd_server* s) {
  if (!commitOk(s->db)) {
    tallyd_log(LOG_ERR, "commit of db %d failed (%s); exiting\n", s->dbNumber, strerror(errno));
    _exit(1);
  }
}

bool compactionDue(tallyd_server* s) {
  int64_t size = LadderDB_maxPos(s->db);
  if (!dbswitch_due_threshold_compacted_(size, s->switchThreshold, s->compactedSize)) return false;
  if (s->compactFailedAt == 0) return true;
  return size > s->compactFailedSize + kCompactRetryGrowth ||
         ev_now(s->loop) - s->compactFailedAt >= kCompactRetryDelay;
}

// Starts the back-off after a failed compaction.
void noteCompactionFailed(tallyd_server* s) {
  s->compactFailedAt = ev_now(s->loop);
  s->compactFailedSize = LadderDB_maxPos(s->db);
}

void batch_commit(tallyd_server* s) {
  if (!s->batchOpen) return;
  commitOrDie(s);
  s->batchOpen = 0;
  // Commits come from reads and from the batch caps as well as from the commit timer, and
  // those may keep coming for ever: whichever commit makes a compaction due arms its timer.
  // Never compact here: a listing may be committing between two of its frames.
  if (!ev_is_active(&s->compactTimer) && compactionDue(s)) {
    ev_timer_again(s->loop, &s->compactTimer);
  }
}

void compact(tallyd_server* s) {
  int from = s->dbNumber;
  int32_t copied = 0;
  int32_t stored = 0;
  switch (dbswitch_compact_number_copied_stored_(&s->db, s->dbDir, &s->dbNumber, &copied,
                                                 &stored)) {
    case kSwitchDone:
      s->compactedSize = LadderDB_maxPos(s->db);
      s->compactFailedAt = 0;
      s->compactFailures = 0;
      tallyd_log(LOG_ERR, "switch to new db: %d\n", s->dbNumber);
      break;
    case kSwitchCopyFailed: {
      // The live database is untouched: keep serving from it.
      noteCompactionFailed(s);
      s->compactFailures++;
      ev_tstamp now = ev_now(s->loop);
      if (s->compactReportedAt == 0 || now - s->compactReportedAt >= kCompactRetryDelay) {
        tallyd_log(LOG_ERR, "switch to db %d failed (%d tries); staying on db %d\n", 1 - from,
                   s->compactFailures, from);
        s->compactReportedAt = now;
        s->compactFailures = 0;
      }
      break;
    }
    case kSwitchLosesRecords:
      // The old files hold records the walk could not reach: keep them and serve on.
      noteCompactionFailed(s);
      if (!s->damageReported) {
        tallyd_log(LOG_ERR,
                   "db %d is damaged: its list reaches %d of %d stored records; not compacted, "
                   "serving on; stop tallyd and run tallydb check and salvage on %s\n",
                   from, static_cast<int>(copied), static_cast<int>(stored), s->dbDir);
        s->damageReported = 1;
      }
      break;
    case kSwitchFileFailed:
      tallyd_log(LOG_ERR, "cannot write switch file");
      _exit(1);
  }
}

// Compacts when due and no walk holds a cursor on the database; while one does, the
// compaction timer retries.
void compactIfDue(tallyd_server* s) {
  if (!compactionDue(s)) {
    ev_timer_stop(s->loop, &s->compactTimer);
    return;
  }
  if (s->iterations > 0) {
    if (!ev_is_active(&s->compactTimer)) ev_timer_again(s->loop, &s->compactTimer);
    return;
  }
  batch_commit(s);  // the copy takes committed records only
  // A failed copy is retried once its back-off allows (compactionDue), at a later commit.
  ev_timer_stop(s->loop, &s->compactTimer);
  compact(s);
}

void batch_compact_cb(struct ev_loop*, ev_timer* watcher, int) {
  compactIfDue(static_cast<tallyd_server*>(watcher->data));
}

// Commits once, then resumes every read that waited for it. A resumed connection may go on
// with requests it had already received and queue itself again behind a new commit.
void serveWaiting(tallyd_server* s) {
  while (s->waitFirst) {
    client* c = s->waitFirst;
    s->waitFirst = nullptr;
    s->waitLast = nullptr;
    batch_commit(s);
    while (c) {
      client* next = c->nextWaiting;
      c->nextWaiting = nullptr;
      client_wait_over(s->loop, c);
      c = next;
    }
  }
}

void commitForWaiting(struct ev_loop* loop, tallyd_server* s) {
  ev_prepare_stop(loop, &s->readCommit);
  ev_idle_stop(loop, &s->readGather);
  serveWaiting(s);
}

// A commit costs several syncs, so before it the loop takes one more look, without blocking,
// for requests that arrived meanwhile: a client whose write was just answered usually sends
// its read at once, and that read then shares this commit instead of waiting for the next.
// One look only, so a steady stream of requests cannot hold the commit back.
void readCommitCb(struct ev_loop* loop, ev_prepare* watcher, int) {
  tallyd_server* s = static_cast<tallyd_server*>(watcher->data);
  // Still active: the look found requests (their callbacks ran instead of the idle watcher).
  if (ev_is_active(&s->readGather)) {
    commitForWaiting(loop, s);
    return;
  }
  ev_idle_start(loop, &s->readGather);
}

// Idle watchers run only when the look found nothing: commit at once.
void readGatherCb(struct ev_loop* loop, ev_idle* watcher, int) {
  commitForWaiting(loop, static_cast<tallyd_server*>(watcher->data));
}

void idleCb(struct ev_loop* loop, ev_timer* watcher, int) {
  tallyd_server* s = static_cast<tallyd_server*>(watcher->data);
  // Records of an open batch stay until it commits: the timer repeats until the commit timer
  // has run.
  if (s->clientCount == 0 && s->batchOpen) return;
  ev_timer_stop(loop, watcher);
  // A client that came meanwhile restarts the count when it goes.
  if (s->clientCount == 0) LadderDB_trimWhenIdle(s->db);
}

}  // namespace

void batch_open_at_start(tallyd_server* s) {
  ev_prepare_init(&s->readCommit, readCommitCb);
  s->readCommit.data = s;
  ev_idle_init(&s->readGather, readGatherCb);
  s->readGather.data = s;
  ev_init(&s->idleTimer, idleCb);
  s->idleTimer.repeat = kIdleTrim;
  s->idleTimer.data = s;
  s->switchThreshold = kSwitchThreshold;
  ev_init(&s->compactTimer, batch_compact_cb);
  s->compactTimer.repeat = kCompactCheck;
  s->compactTimer.data = s;
  dbdir_live live;
  dbdir_findLive_into_(s->dbDir, &live);
  s->dbNumber = live.number;
  if (live.switchDamaged) tallyd_log(LOG_ERR, "switch file damaged; using db %d\n", s->dbNumber);
  if (dbswitch_write_number_(s->dbDir, s->dbNumber) != 0) {
    tallyd_log(LOG_ERR, "cannot write swich file");
    exit(1);
  }
  switch (dbdir_openBase_into_(live.base, &s->db)) {
    case kDbdirOpened:
      break;
    case kDbdirOpenFailed:
      tallyd_log(LOG_ERR, "cannot open db %d at %s\n", s->dbNumber, live.base);
      exit(1);
    case kDbdirHeaderLost:
      tallyd_log(LOG_ERR,
                 "db %d at %s holds records but its header (pid 1) cannot be read; not opened "
                 "as empty: run tallydb check and salvage\n",
                 s->dbNumber, live.base);
      exit(1);
  }
  // The opening line has always gone out at priority value 32, which readers of the log expect.
  tallyd_log(LOG_AUTH | LOG_EMERG, "opening db:%d path:%s\n", s->dbNumber, s->dbDir);
  tallyd_log(LOG_ERR, "Load count=%d maxPos=%d\n", static_cast<int>(LadderDB_count(s->db)),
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

bool batch_wait_for_commit(tallyd_server* s, client* c) {
  if (!s->batchOpen) return false;
  c->nextWaiting = nullptr;
  if (s->waitLast) {
    s->waitLast->nextWaiting = c;
  } else {
    s->waitFirst = c;
  }
  s->waitLast = c;
  // Prepare watchers run once the loop turn's callbacks are done, before it waits again.
  if (!ev_is_active(&s->readCommit)) ev_prepare_start(s->loop, &s->readCommit);
  return true;
}

void batch_commit_cb(struct ev_loop* loop, ev_timer* watcher, int) {
  tallyd_server* s = static_cast<tallyd_server*>(watcher->data);
  ev_timer_stop(loop, watcher);
  batch_commit(s);
  compactIfDue(s);
}

void batch_shutdown(tallyd_server* s) {
  if (!s->db) return;
  // Reads received before the stop are answered, as they would have been.
  commitForWaiting(s->loop, s);
  batch_commit(s);
  LadderDB_close(s->db);
}

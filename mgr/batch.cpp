// Write batching and database switching.
//
// Writes go into one open store transaction (a batch) that is committed one second after the
// last write, before any read, at shutdown, and at the latest kBatchMaxAge after it opened or
// once it holds kBatchMaxRecords records. The database lives under "<dir>/0" or "<dir>/1";
// "<dir>/switch" names the live one. Crash safety of the switch rests on this order:
//   1. the new database is complete and committed before the switch file names it;
//   2. the switch file is replaced atomically: a temporary file is written and synced, renamed
//      over "switch", and the directory synced, so a power cut leaves the old or the new name,
//      never an empty or torn file;
//   3. the old database is deleted only after step 2.
// A commit the store reports as failed ends the process at once (_exit, so that no buffered
// store bytes are flushed behind the store's back): replies already sent came from memory, and
// the next start recovers to the last good commit.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "base/Fs.h"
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

void formatDbPath(char* out, size_t size, const char* dir, int number) {
  snprintf(out, size, "%s/%d", dir, number);
}

bool fileExists(const char* dir, const char* name) {
  char path[kPathField + 32];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return Fs_current()->exists(path) == 1;
}

// Copies the live records into the other database path and switches to it.
void compact(tallyd_server* s) {
  int other = 1 - s->dbNumber;
  char path[kPathField + 16];
  formatDbPath(path, sizeof path, s->dbDir, other);
  LadderDB* fresh = LadderDB_new();
  LadderDB_setPath_(fresh, path);
  LadderDB_delete(fresh);
  if (LadderDB_open(fresh) != 0) {
    tallyd_log("cannot open db %d for the switch; staying on db %d\n", other, s->dbNumber);
    LadderDB_free(fresh);
    return;
  }
  LadderDB_begin(fresh);
  LadderDB_copyTo_(s->db, fresh);
  if (!commitOk(fresh)) {
    // The live database is untouched; drop the partial copy and keep serving.
    tallyd_log("switch to db %d failed (%s); staying on db %d\n", other, strerror(errno),
               s->dbNumber);
    LadderDB_delete(fresh);
    LadderDB_free(fresh);
    return;
  }
  if (switch_write_number_(s->dbDir, other) != 0) {
    tallyd_log("cannot write switch file");
    _exit(1);
  }
  LadderDB* old = s->db;
  s->db = fresh;
  s->dbNumber = other;
  LadderDB_delete(old);
  LadderDB_free(old);
  tallyd_log("switch to new db: %d\n", other);
}

}  // namespace

int switch_read(const char* dir) {
  char path[kPathField + 16];
  snprintf(path, sizeof path, "%s/switch", dir);
  const Fs* fs = Fs_current();
  FsFile* f = fs->open(path, "rb");
  char text[11] = {0};
  size_t n = 0;
  if (f) {
    n = fs->read(f, text, 1, 10);
    fs->close(f);
  }
  if (n > 0 && (text[0] == '0' || text[0] == '1') && (n == 1 || text[1] < '0' || text[1] > '9')) {
    return text[0] - '0';
  }
  // Missing, empty or damaged: the live database is the one whose files exist (a compaction
  // deletes the old one only after the switch file names the new one).
  bool one = fileExists(dir, "1.committed");
  bool zero = fileExists(dir, "0.committed");
  int number = (one && !zero) ? 1 : 0;
  if (f) tallyd_log("switch file damaged; using db %d\n", number);
  return number;
}

int switch_write_number_(const char* dir, int number) {
  char temp[kPathField + 16];
  char path[kPathField + 16];
  snprintf(temp, sizeof temp, "%s/switch.tmp", dir);
  snprintf(path, sizeof path, "%s/switch", dir);
  const Fs* fs = Fs_current();
  mode_t old = umask(027);  // the file is created 0640
  FsFile* f = fs->open(temp, "wb");
  umask(old);
  if (!f) return -1;
  char text[16];
  int n = snprintf(text, sizeof text, "%d", number);
  bool ok = fs->write(f, text, 1, static_cast<size_t>(n)) == static_cast<size_t>(n);
  ok = fs->flush(f) == 0 && ok;
  ok = fs->sync(f) == 0 && ok;
  ok = fs->close(f) == 0 && ok;
  if (!ok || fs->rename(temp, path) != 0) {
    fs->remove(temp);
    return -1;
  }
  return fs->syncDir(dir) == 0 ? 0 : -1;
}

void batch_open_at_start(tallyd_server* s) {
  s->switchThreshold = kSwitchThreshold;
  s->dbNumber = switch_read(s->dbDir);
  if (switch_write_number_(s->dbDir, s->dbNumber) != 0) {
    tallyd_log("cannot write swich file");
    exit(1);
  }
  char path[kPathField + 16];
  formatDbPath(path, sizeof path, s->dbDir, s->dbNumber);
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
  // Records saved into an open transaction stay in memory until it commits.
  if (s->db->uncommittedCount > kBatchMaxRecords) batch_commit(s);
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

// Write batching: writes go into one open store transaction (a batch) that is committed one
// second after the last write, before any read, at shutdown, and at the latest kBatchMaxAge
// after it opened or once it holds more records than the database's cache may keep. Beyond the
// switch threshold (and, after a compaction, beyond twice what it left) the database is copied
// into the other path (dbdir/dbswitch.h): at the commit timer's expiry, or at the latest
// kCompactCheck after any commit that found it due, never while a listing or an event walk
// holds a cursor on it.
//
// A commit the store reports as failed ends the process at once (_exit, so that no buffered
// store bytes are flushed behind the store's back): replies already sent came from memory, and
// the next start recovers to the last good commit.
#pragma once

#include <ev.h>
#include <stdint.h>

#include "mgr/connection.h"
#include "mgr/server.h"

constexpr int32_t kSwitchThreshold = 8388608;
// A batch is committed one second after the last write, but at the latest this long after it
// was opened and once it holds more records than the database's cache may keep, so neither the
// loss window nor memory grows without end under a steady stream of writes.
constexpr double kBatchQuiet = 1.0;
constexpr double kBatchMaxAge = 5.0;
// A due compaction waits at most this long after the commit that found it due, and is retried
// this often while a walk holds the database.
constexpr double kCompactCheck = 1.0;
// A compaction whose copy failed (no room on flash for a second copy, an I/O error) or would
// have lost records (a damaged store) is tried again only once the data file has grown by
// kCompactRetryGrowth since, or kCompactRetryDelay has passed: otherwise every commit would be
// followed by a full read and copy of the store while requests wait. One log line per back-off.
constexpr int64_t kCompactRetryGrowth = 2 * 1024 * 1024;
constexpr double kCompactRetryDelay = 600.0;

// Once no client has been connected for this long, the database's cache is trimmed to the
// records it keeps at rest and freed memory goes back to the system: a working cache holds up
// to its high limit, a resting daemon on a router need not.
constexpr double kIdleTrim = 1.0;

// Opens the live database of the directory (switch file, recovery); exits 1 on failure, and on
// a store that holds records whose header cannot be read (writing into it would hide them).
void batch_open_at_start(tallyd_server* s);
// Around every change of the database: opens the batch, then re-arms the commit timer.
void batch_before_write(tallyd_server* s);
void batch_after_write(tallyd_server* s);
// Before every read of the database: commits the open batch.
void batch_before_read(tallyd_server* s);
// A read that may wait: when a batch is open, queues the connection and returns true; at the
// end of the loop turn, after one more poll that does not block (for requests that arrived
// meanwhile), one commit serves every queued read, each then resumed in turn
// (client_wait_over), still behind a commit of every write before it. False: read at once.
bool batch_wait_for_commit(tallyd_server* s, struct client* c);
// The commit timer's callback (watcher data: the server); also switches databases.
void batch_commit_cb(struct ev_loop* loop, ev_timer* watcher, int events);
// Commits an open batch and closes the database.
void batch_shutdown(tallyd_server* s);

// The daemon's one server record: the listening socket, the live database and the timers of
// the whole process. Made by main, reached by every callback through its watcher's data (or a
// connection's `server` field), freed never: it lives as long as the process.
#pragma once

#include <ev.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "ladderdb/LadderDB.h"

struct client_hooks;
struct delay_entry;

constexpr int kPathField = 128;
constexpr int kSocketPathMax = 107;  // sun_path less its NUL

struct tallyd_server {
  ev_io listenWatcher;
  int listenSocket;
  struct sockaddr_un address;
  socklen_t addressLength;
  const client_hooks* hooks;  // not owned: what connections do with requests (mgr/connection.h)
  ev_timer commitTimer;
  int batchOpen;
  LadderDB* db;  // owned
  int dbNumber;
  int32_t switchThreshold;
  int iterations;  // list and event walks holding a cursor on db
  char dbDir[kPathField];
  char sockPath[kPathField];
  char pidPath[kPathField];

  struct ev_loop* loop;  // not owned
  ev_timer loadTimer;
  ev_timer acceptPause;  // restarts accepting after running out of descriptors
  ev_signal signals[3];
  delay_entry* delays;  // running delayed actions (owned by their timers)
  ev_tstamp batchOpenedAt;
  ev_timer compactTimer;  // armed while a compaction is due but has not run (mgr/batch.h)
  int64_t compactedSize;  // the data file's size after the last compaction; 0: none yet
  // After a compaction that failed or would have lost records: when and at what size of the
  // data file, and whether its line is in the log (mgr/batch.h, kCompactRetryDelay).
  ev_tstamp compactFailedAt;  // 0: the last compaction did not fail
  int64_t compactFailedSize;
  ev_tstamp compactReportedAt;  // when a failed copy was last logged; 0: never
  int compactFailures;          // failed copies since that line
  int damageReported;           // a compaction found the list damaged: logged once
  ev_tstamp acceptLoggedAt;  // when an accept failure was last logged; 0: never
  int acceptUnlogged;        // accept failures since that line
  // Reads that found a batch open wait for the end of the loop turn (readCommit), where one
  // commit serves them all, after one more look for requests (readGather; mgr/batch.h).
  ev_prepare readCommit;
  ev_idle readGather;  // active: the look for more waiting reads is being taken
  struct client* waitFirst;  // not owned
  struct client* waitLast;   // not owned
  int clientCount;     // connections open
  ev_timer idleTimer;  // runs once no connection has been open for a while (mgr/batch.h)
  int lockFd;          // holds the directory lock for the life of the process
  int exitStatus;      // what the process exits with once the loop has stopped
};

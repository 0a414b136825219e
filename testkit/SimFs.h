// SimFs: an in-memory file table for power-cut tests. It keeps apart what a real disk would keep
// apart: per file the synced bytes and the writes and truncations made since the last sync, per
// directory the synced names and the creates, removes and renames made since its last syncDir.
// The process always sees the newest state (the page cache); a power cut keeps only part of it:
//
//   P0  every pending change is lost: synced bytes and synced names only.
//   P1  a random prefix of all pending changes (one global order over files and names) is kept.
//   P2  each pending write is kept, dropped or torn at 512-byte sectors; a file that a lost
//       write would have grown may keep its new length, the new space reading as zeros or as
//       garbage; each pending truncation and each pending name change is kept or dropped.
//
// A stdio write not yet flushed may or may not have left the process's buffer, so it is pending
// like any other; but a sync makes only flushed writes durable (a sync with unflushed bytes on
// the file is counted as an order fault, see SimFs_orderFaults).
//
// Steps: every call that can change the disk (open for writing, write, flush, sync, truncate,
// remove, rename, syncDir, close of a writable handle) counts as one step from 1 on. A cut armed
// at step K copies the whole device just before the K-th step runs; the workload goes on and the
// copy is turned into power-cut images afterwards, so one run serves every mode and seed.
//
// Paths are plain strings; a path's directory is the text before its last '/'. Handles left
// open across SimFs_restore_ or SimFs_powerCut_ fail (EBADF) but may still be closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Fs.h"

enum SimFsMode { kSimP0 = 0, kSimP1 = 1, kSimP2 = 2 };

// What a step did, for observers that check the order of writes and syncs.
enum SimFsCall {
  kSimOpen,
  kSimWrite,
  kSimFlush,
  kSimSync,
  kSimTruncate,
  kSimRemove,
  kSimRename,
  kSimSyncDir,
  kSimClose,
};

struct SimFsStep {
  int64_t step;      // number of the step, from 1
  SimFsCall call;
  const char* path;  // file, directory (syncDir) or source (rename)
  const char* to;    // rename target, else null
  int failed;        // the call failed (injected or not)
};

// Called after every step has taken effect (or failed), with the device in its new state.
typedef void (*SimFsObserver)(const SimFsStep* step, void* context);

struct SimFsImage;  // a copy of a whole device: synced and pending state

// Installs the table on an empty device; clears steps, cut, failures and observer.
void SimFs_install();
// Restores the C library table (the device is kept until the next install).
void SimFs_uninstall();
int64_t SimFs_steps();
// Name of the call at the most recent step ("write", "sync" ...), for reports.
const char* SimFs_lastCall();

// Arms a cut at step `step` (0 disarms).
void SimFs_cutAt_(int64_t step);
// The copy taken by the armed cut (the caller frees it), or null when the step was not reached.
SimFsImage* SimFs_takeCut();
// A copy of the device as it is now.
SimFsImage* SimFs_save();
// Makes the device a copy of the image, pending changes included.
void SimFs_restore_(const SimFsImage* image);
void SimFs_freeImage(SimFsImage* image);
// Turns the device into what a power cut leaves in the mode (seeded for P1 and P2): afterwards
// everything on it is synced.
void SimFs_powerCut_mode_seed_(SimFsMode mode, uint32_t seed);
// SimFs_restore_ of the image, then the power cut, without the intermediate copy.
void SimFs_restore_powerCut_mode_seed_(const SimFsImage* image, SimFsMode mode, uint32_t seed);

// Fails the step `step` with `err` instead of running it. A failed sync drops the file's pending
// writes as Linux does after a write-back error: the process still sees them, but no later sync
// makes them durable. A failed syncDir leaves the directory's changes pending.
void SimFs_failAt_errno_(int64_t step, int err);
// Fails the n-th sync or syncDir from now on (1 the next one) as SimFs_failAt_errno_ does; for
// workloads whose step count varies from run to run.
void SimFs_failSync_errno_(int64_t n, int err);
// Makes every sync and syncDir succeed without making anything durable: a store that never
// syncs, for negative controls.
void SimFs_ignoreSyncs_(bool ignore);

void SimFs_setObserver_context_(SimFsObserver observer, void* context);

// Syncs with unflushed writes on the file since install.
int64_t SimFs_orderFaults();

// Queries on the device. `durable` asks what a P0 cut would leave.
bool SimFs_exists_durable_(const std::string& path, bool durable);
std::string SimFs_contents_durable_(const std::string& path, bool durable);
// Pending writes and truncations of the file (0 for a missing file).
int SimFs_pendingOps(const std::string& path);
// Pending name changes in the directory.
int SimFs_pendingNames(const std::string& dir);
// Every path that exists now, sorted.
std::vector<std::string> SimFs_paths();
// Creates or replaces a file with the bytes, synced along with its name (test set-up).
void SimFs_putFile_bytes_(const std::string& path, const std::string& bytes);

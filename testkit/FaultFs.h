// FaultFs: a file table for tests that passes every call to the C library and counts the calls
// that change files (open for writing, write, flush, sync, truncate, remove, rename, syncDir).
// Armed at step K, the K-th such call (counting from 1) either fails with an errno instead of
// running, or ends the process with SIGKILL before it runs, so buffered stdio bytes are lost
// as they would be by kill -9.
#pragma once

#include <cstdint>

#include "base/Fs.h"

enum FaultAction { kFaultNone = 0, kFaultFail, kFaultKill };

// Called before each counted call, before it is counted, with the call's name and the path it
// concerns: the named path for open, remove, rename (the old name) and syncDir; for a call on
// an open file the path it was opened under ("" when unknown).
typedef void (*FaultFsHook)(const char* call, const char* path, void* context);

// Installs the counting table and clears the counter, any armed fault and the hook.
void FaultFs_install();
// Restores the C library table.
void FaultFs_uninstall();
// Counted calls since install (or the last reset).
int64_t FaultFs_steps();
void FaultFs_reset();
// Arms the fault at step `step`. With `sticky` every counted call after it fails as well
// (a full disk stays full); the error is `err` (ENOSPC, EIO ...).
void FaultFs_arm_action_errno_sticky_(int64_t step, FaultAction action, int err, bool sticky);
// Sets the hook (null: none); a hook may arm a fault, which then applies to the call at hand.
void FaultFs_setHook_context_(FaultFsHook hook, void* context);
// Name of the call at the most recent counted step ("write", "sync" ...), for reports.
const char* FaultFs_lastCall();

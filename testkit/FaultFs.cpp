/*
 * Wraps the C library file table so that each call that changes files first passes one step
 * counter. That counter may call a hook, fail the call with an errno, or kill the process before
 * the call runs. Calls on an open file find the path for the hook in a map filled at open and
 * emptied at close. All state is process-global: FaultFs_install resets the counter, any armed
 * fault and the hook, so arming and setting a hook must come after it.
 */
#include "testkit/FaultFs.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>

namespace {

int64_t gSteps = 0;
int64_t gArmedAt = 0;
FaultAction gAction = kFaultNone;
int gErrno = EIO;
bool gSticky = false;
// Set once the armed step has failed; with gSticky, every later counted call then fails too.
bool gTripped = false;
const char* gLast = "";
FaultFsHook gHook = nullptr;
void* gHookContext = nullptr;

// The path each open file was opened under, for the hook. Built on first use: no global
// with a constructor.
std::map<FsFile*, std::string>& openPaths() {
  static std::map<FsFile*, std::string>* paths = new std::map<FsFile*, std::string>;
  return *paths;
}

const char* pathOf(FsFile* f) {
  auto it = openPaths().find(f);
  return it == openPaths().end() ? "" : it->second.c_str();
}

// True when the call must not run (it fails); never returns when the process is to die.
bool step(const char* name, const char* path) {
  // The hook runs before the count moves, so it sees the steps done so far, and a fault it arms at
  // FaultFs_steps() + 1 hits this very call.
  if (gHook) gHook(name, path, gHookContext);
  ++gSteps;
  gLast = name;
  if (gTripped && gSticky) {
    errno = gErrno;
    return true;
  }
  if (gAction == kFaultNone || gSteps != gArmedAt) return false;
  // Raised before the wrapped call runs, so bytes still in a stdio buffer never reach the file.
  if (gAction == kFaultKill) raise(SIGKILL);
  gTripped = true;
  errno = gErrno;
  return true;
}

bool writesFiles(const char* mode) {
  // Any 'w', 'a' or '+' in the mode counts: "rb" is no step, "r+b" is one.
  return strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+');
}

FsFile* fOpen(const char* path, const char* mode) {
  // A failed open opens nothing, so an existing file keeps its bytes.
  if (writesFiles(mode) && step("open", path)) return nullptr;
  FsFile* f = Fs_stdio()->open(path, mode);
  // Recorded for reading opens as well, though only writes, flushes, syncs and truncations look
  // paths up.
  if (f) openPaths()[f] = path;
  return f;
}
int fClose(FsFile* f) {
  openPaths().erase(f);
  return Fs_stdio()->close(f);
}
size_t fRead(FsFile* f, void* buf, size_t size, size_t count) {
  return Fs_stdio()->read(f, buf, size, count);
}
size_t fWrite(FsFile* f, const void* buf, size_t size, size_t count) {
  // A failed fwrite reports 0 items; fPwrite below reports -1 instead, each as its library call
  // does on error.
  if (step("write", pathOf(f))) return 0;
  return Fs_stdio()->write(f, buf, size, count);
}
int fSeek(FsFile* f, int64_t offset, int whence) { return Fs_stdio()->seek(f, offset, whence); }
int64_t fTell(FsFile* f) { return Fs_stdio()->tell(f); }
int fFlush(FsFile* f) {
  if (step("flush", pathOf(f))) return -1;
  return Fs_stdio()->flush(f);
}
int fSync(FsFile* f) {
  if (step("sync", pathOf(f))) return -1;
  return Fs_stdio()->sync(f);
}
int fTruncate(FsFile* f, int64_t length) {
  if (step("truncate", pathOf(f))) return -1;
  return Fs_stdio()->truncate(f, length);
}
int64_t fSize(FsFile* f) { return Fs_stdio()->size(f); }
int fEof(FsFile* f) { return Fs_stdio()->eof(f); }
int fError(FsFile* f) { return Fs_stdio()->error(f); }
void fClearError(FsFile* f) { Fs_stdio()->clearError(f); }
int fRemove(const char* path) {
  if (step("remove", path)) return -1;
  return Fs_stdio()->remove(path);
}
int fRename(const char* from, const char* to) {
  if (step("rename", from)) return -1;
  return Fs_stdio()->rename(from, to);
}
int fSyncDir(const char* dirPath) {
  if (step("syncDir", dirPath)) return -1;
  return Fs_stdio()->syncDir(dirPath);
}
int fExists(const char* path) { return Fs_stdio()->exists(path); }
int64_t fPread(FsFile* f, void* buf, size_t n, int64_t offset) {
  return Fs_stdio()->pread(f, buf, n, offset);
}
int64_t fPwrite(FsFile* f, const void* buf, size_t n, int64_t offset) {
  if (step("write", pathOf(f))) return -1;
  return Fs_stdio()->pwrite(f, buf, n, offset);
}

const Fs kFault = {fOpen,  fClose,  fRead,       fWrite,  fSeek,   fTell,    fFlush,  fSync, fTruncate,
                   fSize,  fEof,    fError,      fClearError, fRemove, fRename, fSyncDir, fExists,
                   fPread, fPwrite};

}  // namespace

void FaultFs_install() {
  FaultFs_reset();
  gHook = nullptr;
  gHookContext = nullptr;
  Fs_install(&kFault);
}

void FaultFs_uninstall() { Fs_install(nullptr); }

int64_t FaultFs_steps() { return gSteps; }

void FaultFs_reset() {
  gSteps = 0;
  gArmedAt = 0;
  gAction = kFaultNone;
  gErrno = EIO;
  gSticky = false;
  gTripped = false;
  gLast = "";
}

// step is an absolute count since install or reset, not relative to now; clearing gTripped lets a
// new arm start unfailed.
void FaultFs_arm_action_errno_sticky_(int64_t step, FaultAction action, int err, bool sticky) {
  gArmedAt = step;
  gAction = action;
  gErrno = err;
  gSticky = sticky;
  gTripped = false;
}

void FaultFs_setHook_context_(FaultFsHook hook, void* context) {
  gHook = hook;
  gHookContext = context;
}

const char* FaultFs_lastCall() { return gLast; }

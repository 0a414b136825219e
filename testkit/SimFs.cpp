/*
 * Simulates one in-memory disk behind the Fs table for power-cut tests. Each file holds what reads
 * see, what is durable, and a list of pending writes and truncations. Each name change likewise
 * stays pending until a syncDir of its directory, and one sequence number orders all pending
 * changes of the device. A stream write stays unflushed until flush, seek, truncate or close marks
 * it, and a sync makes only flushed changes durable. Counted calls can be failed, observed or
 * snapshotted, and a power cut builds a new device from durable state plus a mode-chosen part of
 * the pending changes.
 */
#include "testkit/SimFs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

namespace {

// A torn write keeps or drops each piece between 512-byte boundaries on its own.
constexpr int64_t kSector = 512;

// A write or truncation not yet synced. `seq` orders every pending change of the device.
struct DataOp {
  bool truncate;
  int64_t off;  // truncation: the new length
  std::string bytes;
  bool flushed;  // handed to the "kernel"; only these become durable at a sync
  int64_t seq;
};

struct Inode {
  // What a power cut keeps of the file itself; it changes only at a successful sync, putFile or a
  // power cut.
  std::string durable;
  // What reads see: every write and truncation lands here at once.
  std::string current;
  std::vector<DataOp> pending;
};

enum NameKind { kLink, kUnlink, kRename };

struct NameOp {
  NameKind kind;
  std::string path;
  std::string to;  // rename target
  int inode;       // link
  int64_t seq;
};

struct Device {
  std::map<int, Inode> inodes;
  std::map<std::string, int> names;         // what the process sees
  std::map<std::string, int> durableNames;  // what survives a cut of every pending change
  std::vector<NameOp> nameOps;              // pending, in order
  // Carried over by power cuts, so inode numbers are never handed out twice.
  int nextInode = 1;
  int64_t seq = 0;
};

struct Handle {
  int inode;
  uint64_t generation;  // device generation it was opened in
  int64_t pos;
  bool canRead, canWrite, append;
  bool eof, error;
};

// Test support: one device per process, reset by SimFs_install.
Device* gDevice = nullptr;
// Bumped whenever the device is replaced, so handles opened before fail with EBADF.
uint64_t gGeneration = 1;
int64_t gSteps = 0;
// The step at whose start, before the call takes effect, the device is copied into gCut; 0 never
// matches, as steps start at 1.
int64_t gCutAt = 0;
Device* gCut = nullptr;
int64_t gFailAt = 0;
int64_t gSyncs = 0;       // syncs and syncDirs since SimFs_failSync_errno_
int64_t gFailSyncAt = 0;  // the one of them to fail
int gFailErrno = EIO;
bool gIgnoreSyncs = false;
// Successful syncs that left stream writes unflushed behind.
int64_t gOrderFaults = 0;
SimFsObserver gObserver = nullptr;
void* gObserverContext = nullptr;
const char* gLast = "";

// Created on first use, so calls before SimFs_install still find a device.
Device& dev() {
  if (!gDevice) gDevice = new Device();
  return *gDevice;
}

// "/d/x" gives "/d", "/x" gives "/", and "x" gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string normalDir(const char* dir) {
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

const char* callName(SimFsCall call) {
  static const char* const kNames[] = {"open",   "write",  "flush",   "sync", "truncate",
                                       "remove", "rename", "syncDir", "close"};
  return kNames[call];
}

// Counts a step; takes the armed cut before it runs. True when the step is to fail.
bool step(SimFsCall call) {
  ++gSteps;
  gLast = callName(call);
  // The copy is taken before the call's effect, so the cut image shows the state just before step
  // gCutAt.
  if (gSteps == gCutAt) {
    delete gCut;
    gCut = new Device(dev());
  }
  // The && moves gSyncs only on sync and syncDir calls, so gFailSyncAt picks the n-th of them.
  bool failSync = (call == kSimSync || call == kSimSyncDir) && ++gSyncs == gFailSyncAt;
  if (gSteps == gFailAt || failSync) {
    errno = gFailErrno;
    return true;
  }
  return false;
}

void observe(SimFsCall call, const std::string& path, const char* to, bool failed) {
  if (!gObserver) return;
  SimFsStep s = {gSteps, call, path.c_str(), to, failed ? 1 : 0};
  gObserver(&s, gObserverContext);
}

Handle* handleOf(FsFile* f) { return reinterpret_cast<Handle*>(f); }

// The handle's file, or null (EBADF) when the device was replaced since it was opened.
Inode* inodeOf(Handle* h) {
  if (h->generation != gGeneration) {
    errno = EBADF;
    return nullptr;
  }
  auto it = dev().inodes.find(h->inode);
  if (it == dev().inodes.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

// For observers only: the name search is linear.
std::string pathOf(int inode) {
  if (!gObserver) return std::string();
  for (const auto& kv : dev().names)
    if (kv.second == inode) return kv.first;
  return "(unlinked)";
}

void applyWrite(std::string* content, int64_t off, const std::string& bytes) {
  // A write past the end fills the hole with zero bytes: "ab" with "x" at offset 4 becomes
  // "ab\0\0x".
  if (static_cast<int64_t>(content->size()) < off) content->resize(static_cast<size_t>(off), '\0');
  if (static_cast<int64_t>(content->size()) < off + static_cast<int64_t>(bytes.size()))
    content->resize(static_cast<size_t>(off) + bytes.size(), '\0');
  memcpy(&(*content)[static_cast<size_t>(off)], bytes.data(), bytes.size());
}

void applyData(std::string* content, const DataOp& op) {
  if (op.truncate)
    content->resize(static_cast<size_t>(op.off), '\0');
  else
    applyWrite(content, op.off, op.bytes);
}

void markFlushed(Inode* node) {
  for (DataOp& op : node->pending) op.flushed = true;
}

FsFile* simOpen(const char* path, const char* mode) {
  bool plus = strchr(mode, '+') != nullptr;
  // Whether the open writes is judged by the first letter or a '+', and only writing opens are
  // counted.
  bool writes = mode[0] == 'w' || mode[0] == 'a' || plus;
  std::string p(path);
  // The step fails before any effect, so neither name nor content changes.
  if (writes && step(kSimOpen)) {
    observe(kSimOpen, p, nullptr, true);
    return nullptr;
  }
  Device& d = dev();
  auto it = d.names.find(p);
  int inode = 0;
  if (it != d.names.end()) {
    inode = it->second;
    if (mode[0] == 'w') {
      Inode& node = d.inodes[inode];
      // An empty file with nothing pending gets no truncation entry. The entry is flushed because
      // the truncation happens at open, not in the stream.
      if (!node.current.empty() || !node.pending.empty()) {
        node.current.clear();
        node.pending.push_back(DataOp{true, 0, std::string(), true, d.seq++});
      }
    }
  } else if (mode[0] == 'r') {
    // Any 'r' mode on a missing name fails with ENOENT; other modes create the file.
    errno = ENOENT;
    return nullptr;
  } else {
    inode = d.nextInode++;
    d.inodes[inode] = Inode();
    d.names[p] = inode;
    // The new name survives a cut only once a syncDir of its directory applies this link, unless
    // the cut mode keeps it.
    d.nameOps.push_back(NameOp{kLink, p, std::string(), inode, d.seq++});
  }
  Handle* h = new Handle();
  h->inode = inode;
  h->generation = gGeneration;
  h->canRead = mode[0] == 'r' || plus;
  h->canWrite = writes;
  h->append = mode[0] == 'a';
  if (writes) observe(kSimOpen, p, nullptr, false);
  return reinterpret_cast<FsFile*>(h);
}

int simClose(FsFile* f) {
  Handle* h = handleOf(f);
  int rc = 0;
  // Only closes of writable handles are counted; a read-only close always returns 0.
  if (h->canWrite) {
    bool failed = step(kSimClose);
    Inode* node = inodeOf(h);
    std::string path = node ? pathOf(h->inode) : "(gone)";
    // Closing writes out the stream, so pending writes become flushed; after a failed close they
    // stay unflushed.
    if (node && !failed) markFlushed(node);
    if (failed || !node) rc = -1;
    observe(kSimClose, path, nullptr, rc != 0);
  }
  delete h;
  return rc;
}

size_t simRead(FsFile* f, void* buf, size_t size, size_t count) {
  Handle* h = handleOf(f);
  Inode* node = inodeOf(h);
  // A size of 0 is rejected before the division by size at the end.
  if (!node || !h->canRead || size == 0) {
    h->error = true;
    return 0;
  }
  int64_t len = static_cast<int64_t>(node->current.size());
  int64_t want = static_cast<int64_t>(size * count);
  int64_t have = h->pos >= len ? 0 : len - h->pos;
  int64_t n = want < have ? want : have;
  if (n > 0) memcpy(buf, node->current.data() + h->pos, static_cast<size_t>(n));
  h->pos += n;
  if (n < want) h->eof = true;
  // Whole items only: 10 bytes, pos 8, size 4 and count 1 copy 2 bytes, set eof, move pos to 10
  // and return 0.
  return static_cast<size_t>(n) / size;
}

int64_t simPread(FsFile* f, void* buf, size_t n, int64_t offset) {
  Handle* h = handleOf(f);
  Inode* node = inodeOf(h);
  if (!node || !h->canRead || offset < 0) {
    errno = EBADF;
    return -1;
  }
  int64_t len = static_cast<int64_t>(node->current.size());
  int64_t have = offset >= len ? 0 : len - offset;
  int64_t got = static_cast<int64_t>(n) < have ? static_cast<int64_t>(n) : have;
  if (got > 0) memcpy(buf, node->current.data() + offset, static_cast<size_t>(got));
  return got;
}

// A pwrite bypasses the stream's buffer: the kernel has the bytes at once.
int64_t simPwrite(FsFile* f, const void* buf, size_t n, int64_t offset) {
  Handle* h = handleOf(f);
  bool failed = step(kSimWrite);
  Inode* node = inodeOf(h);
  std::string path = node ? pathOf(h->inode) : "(gone)";
  if (failed || !node || !h->canWrite || offset < 0) {
    // A failed step keeps the errno that step set; other refusals report EBADF.
    if (!failed && node) errno = EBADF;
    observe(kSimWrite, path, nullptr, true);
    return -1;
  }
  std::string bytes(static_cast<const char*>(buf), n);
  applyWrite(&node->current, offset, bytes);
  node->pending.push_back(DataOp{false, offset, bytes, true, dev().seq++});
  observe(kSimWrite, path, nullptr, false);
  return static_cast<int64_t>(n);
}

size_t simWrite(FsFile* f, const void* buf, size_t size, size_t count) {
  Handle* h = handleOf(f);
  size_t n = size * count;
  bool failed = step(kSimWrite);
  Inode* node = inodeOf(h);
  std::string path = node ? pathOf(h->inode) : "(gone)";
  if (failed || !node || !h->canWrite) {
    h->error = true;
    if (!failed && !h->canWrite) errno = EBADF;
    observe(kSimWrite, path, nullptr, true);
    return 0;
  }
  if (h->append) h->pos = static_cast<int64_t>(node->current.size());
  std::string bytes(static_cast<const char*>(buf), n);
  applyWrite(&node->current, h->pos, bytes);
  // Unflushed: still in the stream's buffer until flush, seek, truncate or close.
  node->pending.push_back(DataOp{false, h->pos, bytes, false, dev().seq++});
  h->pos += static_cast<int64_t>(n);
  observe(kSimWrite, path, nullptr, false);
  return count;
}

int simSeek(FsFile* f, int64_t offset, int whence) {
  Handle* h = handleOf(f);
  Inode* node = inodeOf(h);
  if (!node) return -1;
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? h->pos
                                      : static_cast<int64_t>(node->current.size());
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  markFlushed(node);  // fseek writes out the stream's buffer
  h->pos = base + offset;
  h->eof = false;
  return 0;
}

int64_t simTell(FsFile* f) { return handleOf(f)->pos; }

int simFlush(FsFile* f) {
  Handle* h = handleOf(f);
  bool failed = step(kSimFlush);
  Inode* node = inodeOf(h);
  std::string path = node ? pathOf(h->inode) : "(gone)";
  if (!failed && node) markFlushed(node);
  observe(kSimFlush, path, nullptr, failed || !node);
  return failed || !node ? -1 : 0;
}

int simSync(FsFile* f) {
  Handle* h = handleOf(f);
  bool failed = step(kSimSync);
  Inode* node = inodeOf(h);
  std::string path = node ? pathOf(h->inode) : "(gone)";
  if (!node) {
    observe(kSimSync, path, nullptr, true);
    return -1;
  }
  if (failed) {
    // Write-back failed: the pages are clean again, their bytes never reach the disk.
    std::vector<DataOp> keep;
    // Flushed changes are dropped, and unflushed ones stay pending for a later flush and sync.
    for (DataOp& op : node->pending)
      if (!op.flushed) keep.push_back(op);
    node->pending.swap(keep);
  } else if (!gIgnoreSyncs) {
    std::vector<DataOp> keep;
    // Flushed changes become durable in their pending order. The file's name is not made durable
    // here; that takes a syncDir.
    for (DataOp& op : node->pending) {
      if (op.flushed)
        applyData(&node->durable, op);
      else
        keep.push_back(op);
    }
    // For example, a write and then a sync without a flush leave the write pending and count one
    // order fault.
    if (!keep.empty()) ++gOrderFaults;
    node->pending.swap(keep);
  }
  observe(kSimSync, path, nullptr, failed);
  return failed ? -1 : 0;
}

int simTruncate(FsFile* f, int64_t length) {
  Handle* h = handleOf(f);
  bool failed = step(kSimTruncate);
  Inode* node = inodeOf(h);
  std::string path = node ? pathOf(h->inode) : "(gone)";
  if (failed || !node || length < 0) {
    if (!failed && node) errno = EINVAL;
    observe(kSimTruncate, path, nullptr, true);
    return -1;
  }
  // Buffered writes go to the kernel first, so they stay ordered before the truncation.
  markFlushed(node);
  node->current.resize(static_cast<size_t>(length), '\0');
  node->pending.push_back(DataOp{true, length, std::string(), true, dev().seq++});
  observe(kSimTruncate, path, nullptr, false);
  return 0;
}

int64_t simSize(FsFile* f) {
  Inode* node = inodeOf(handleOf(f));
  return node ? static_cast<int64_t>(node->current.size()) : -1;
}

int simEof(FsFile* f) { return handleOf(f)->eof ? 1 : 0; }
int simError(FsFile* f) { return handleOf(f)->error ? 1 : 0; }
void simClearError(FsFile* f) {
  handleOf(f)->eof = false;
  handleOf(f)->error = false;
}

int simRemove(const char* path) {
  std::string p(path);
  bool failed = step(kSimRemove);
  Device& d = dev();
  auto it = d.names.find(p);
  if (!failed && it == d.names.end()) {
    errno = ENOENT;
    failed = true;
  } else if (!failed) {
    // Only the name goes: the inode stays, so handles already open on it keep working.
    d.names.erase(it);
    d.nameOps.push_back(NameOp{kUnlink, p, std::string(), 0, d.seq++});
  }
  observe(kSimRemove, p, nullptr, failed);
  return failed ? -1 : 0;
}

int simRename(const char* from, const char* to) {
  std::string a(from), b(to);
  bool failed = step(kSimRename);
  Device& d = dev();
  auto it = d.names.find(a);
  if (!failed && it == d.names.end()) {
    errno = ENOENT;
    failed = true;
  } else if (!failed && a != b) {
    int inode = it->second;
    d.names.erase(it);
    d.names[b] = inode;
    d.nameOps.push_back(NameOp{kRename, a, b, 0, d.seq++});
  }
  observe(kSimRename, a, to, failed);
  return failed ? -1 : 0;
}

void applyName(std::map<std::string, int>* names, const NameOp& op) {
  switch (op.kind) {
    case kLink:
      (*names)[op.path] = op.inode;
      break;
    case kUnlink:
      names->erase(op.path);
      break;
    case kRename: {
      auto it = names->find(op.path);
      if (it == names->end()) break;  // its creation was lost
      int inode = it->second;
      names->erase(it);
      (*names)[op.to] = inode;
      break;
    }
  }
}

bool touches(const NameOp& op, const std::string& dir) {
  // A rename touches both its source and its target directory, so a syncDir of either makes it
  // durable.
  return dirOf(op.path) == dir || (op.kind == kRename && dirOf(op.to) == dir);
}

int simSyncDir(const char* dirPath) {
  std::string dir = normalDir(dirPath);
  bool failed = step(kSimSyncDir);
  if (!failed && !gIgnoreSyncs) {
    Device& d = dev();
    std::vector<NameOp> keep;
    for (const NameOp& op : d.nameOps) {
      if (touches(op, dir))
        applyName(&d.durableNames, op);
      else
        keep.push_back(op);
    }
    d.nameOps.swap(keep);
  }
  observe(kSimSyncDir, dir, nullptr, failed);
  return failed ? -1 : 0;
}

int simExists(const char* path) {
  std::string p(path);
  Device& d = dev();
  if (d.names.count(p)) return 1;
  // A path is a directory when some name lies below it: names {"/d/x"} make "/d" and "/d/" exist
  // through prefix "/d/".
  std::string prefix = normalDir(path) + "/";
  auto it = d.names.lower_bound(prefix);
  return it != d.names.end() && it->first.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
}

const Fs kSim = {simOpen,  simClose,  simRead,       simWrite,  simSeek,    simTell,
                 simFlush, simSync,   simTruncate,   simSize,   simEof,     simError,
                 simClearError, simRemove, simRename, simSyncDir, simExists, simPread,
                 simPwrite};

// Fills new space a lost write left behind.
void fill(std::string* content, int64_t upTo, bool garbage, std::mt19937* rng) {
  size_t from = content->size();
  if (upTo <= static_cast<int64_t>(from)) return;
  content->resize(static_cast<size_t>(upTo), '\0');
  if (!garbage) return;
  uint32_t x = (*rng)() | 1;  // xorshift: the twister is too slow per byte
  for (size_t i = from; i < content->size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    (*content)[i] = static_cast<char>(x);
  }
}

// Writes the part [from, to) of a pending write onto the image, filling any gap before it.
void writePart(std::string* content, const DataOp& op, int64_t from, int64_t to, bool garbage,
               std::mt19937* rng) {
  fill(content, from, garbage, rng);
  applyWrite(content, from, op.bytes.substr(static_cast<size_t>(from - op.off),
                                            static_cast<size_t>(to - from)));
}

// P2 for one write: kept, dropped, or torn at sectors; lost new space may stay, filled.
void applyTorn(std::string* content, const DataOp& op, bool garbage, std::mt19937* rng) {
  int64_t end = op.off + static_cast<int64_t>(op.bytes.size());
  // 0 keeps the whole write, 1 drops it, and 2 tears it.
  int fate = static_cast<int>((*rng)() % 3);
  if (fate == 0) {
    writePart(content, op, op.off, end, garbage, rng);
    return;
  }
  if (fate == 2) {
    for (int64_t s = op.off; s < end;) {
      // Pieces end at sector boundaries: a 100-byte write at 500 splits into [500, 512) and [512,
      // 600).
      int64_t next = (s / kSector + 1) * kSector;
      if (next > end) next = end;
      if ((*rng)() & 1) writePart(content, op, s, next, garbage, rng);
      s = next;
    }
  }
  // A dropped or torn write may still have grown the file, with the new space left as zeros or
  // garbage.
  if (((*rng)() & 1) && static_cast<int64_t>(content->size()) < end) fill(content, end, garbage, rng);
}

// Builds the device left after a cut: durable names and contents plus a choice of pending changes.
// In P1 it keeps every pending change ranked below a random cut in the global order. In P2 it
// keeps each name change by a coin and tears each write, and in any other mode it keeps nothing
// pending. The result has no pending changes, and files reachable by no surviving name are gone.
Device powerCut(const Device& d, SimFsMode mode, uint32_t seed) {
  // std::mt19937 is fully specified and the draws follow map order, so the same device, mode and
  // seed always give the same cut.
  std::mt19937 rng(seed);
  // One choice per cut of whether lost new space reads as zeros or as garbage.
  bool garbage = rng() & 1;
  int64_t pending = 0;
  for (const auto& kv : d.inodes) pending += static_cast<int64_t>(kv.second.pending.size());
  pending += static_cast<int64_t>(d.nameOps.size());
  // P1 keeps the changes whose rank in the global order is below the cut.
  std::vector<int64_t> seqs;
  if (mode == kSimP1) {
    for (const auto& kv : d.inodes)
      for (const DataOp& op : kv.second.pending) seqs.push_back(op.seq);
    for (const NameOp& op : d.nameOps) seqs.push_back(op.seq);
    std::sort(seqs.begin(), seqs.end());
  }
  int64_t cutSeq = INT64_MAX;
  if (mode == kSimP1) {
    // keep is drawn from 0 to pending. With pending seqs {3, 5, 8}, keep 2 gives cutSeq 8 and
    // keeps 3 and 5, while keep 3 keeps all.
    int64_t keep = static_cast<int64_t>(rng() % static_cast<uint32_t>(pending + 1));
    cutSeq = keep < pending ? seqs[static_cast<size_t>(keep)] : INT64_MAX;
  }
  std::map<std::string, int> names = d.durableNames;
  for (const NameOp& op : d.nameOps) {
    bool kept = mode == kSimP1 ? op.seq < cutSeq : mode == kSimP2 ? (rng() & 1) != 0 : false;
    if (kept) applyName(&names, op);
  }
  Device out;
  // Counters carry over, so new files after the cut get new inode numbers and later changes rank
  // after the old ones.
  out.nextInode = d.nextInode;
  out.seq = d.seq;
  for (const auto& kv : names) {
    // A second name for an inode already built shares its content.
    if (out.inodes.count(kv.second)) {
      out.names[kv.first] = kv.second;
      continue;
    }
    const Inode& node = d.inodes.at(kv.second);
    std::string content = node.durable;
    for (const DataOp& op : node.pending) {
      if (mode == kSimP1 && op.seq < cutSeq) applyData(&content, op);
      if (mode != kSimP2) continue;
      if (op.truncate) {
        if (rng() & 1) applyData(&content, op);
      } else {
        applyTorn(&content, op, garbage, &rng);
      }
    }
    // The rebuilt file holds the same bytes as durable and current, with nothing pending.
    Inode fresh;
    fresh.durable = content;
    fresh.current = content;
    out.inodes[kv.second] = fresh;
    out.names[kv.first] = kv.second;
  }
  out.durableNames = out.names;
  return out;
}

const Inode* findInode(const std::string& path, bool durable) {
  Device& d = dev();
  const std::map<std::string, int>& names = durable ? d.durableNames : d.names;
  auto it = names.find(path);
  if (it == names.end()) return nullptr;
  auto node = d.inodes.find(it->second);
  return node == d.inodes.end() ? nullptr : &node->second;
}

}  // namespace

struct SimFsImage {
  Device device;
};

// Starts a fresh empty device and clears every counter, fault, snapshot and observer; the
// generation bump fails handles from before.
void SimFs_install() {
  delete gDevice;
  gDevice = new Device();
  ++gGeneration;
  gSteps = 0;
  gCutAt = 0;
  delete gCut;
  gCut = nullptr;
  gFailAt = 0;
  gSyncs = 0;
  gFailSyncAt = 0;
  gFailErrno = EIO;
  gIgnoreSyncs = false;
  gOrderFaults = 0;
  gObserver = nullptr;
  gObserverContext = nullptr;
  gLast = "";
  Fs_install(&kSim);
}

void SimFs_uninstall() { Fs_install(nullptr); }

int64_t SimFs_steps() { return gSteps; }

const char* SimFs_lastCall() { return gLast; }

void SimFs_cutAt_(int64_t step) {
  gCutAt = step;
  delete gCut;
  gCut = nullptr;
}

// Hands the snapshot to the caller, who frees it with SimFs_freeImage; returns null when step
// gCutAt never came.
SimFsImage* SimFs_takeCut() {
  if (!gCut) return nullptr;
  SimFsImage* image = new SimFsImage{*gCut};
  delete gCut;
  gCut = nullptr;
  return image;
}

SimFsImage* SimFs_save() { return new SimFsImage{dev()}; }

void SimFs_restore_(const SimFsImage* image) {
  dev() = image->device;
  ++gGeneration;
}

void SimFs_freeImage(SimFsImage* image) { delete image; }

void SimFs_powerCut_mode_seed_(SimFsMode mode, uint32_t seed) {
  Device cut = powerCut(dev(), mode, seed);
  dev() = cut;
  ++gGeneration;
}

// Cuts a saved image without changing it, so one image can be cut with many seeds.
void SimFs_restore_powerCut_mode_seed_(const SimFsImage* image, SimFsMode mode, uint32_t seed) {
  dev() = powerCut(image->device, mode, seed);
  ++gGeneration;
}

// step counts from install, and 0 never fires. The errno is shared with SimFs_failSync_errno_.
void SimFs_failAt_errno_(int64_t step, int err) {
  gFailAt = step;
  gFailErrno = err;
}

// Restarts the sync count, so n = 1 fails the next sync or syncDir.
void SimFs_failSync_errno_(int64_t n, int err) {
  gSyncs = 0;
  gFailSyncAt = n;
  gFailErrno = err;
}

void SimFs_ignoreSyncs_(bool ignore) { gIgnoreSyncs = ignore; }

void SimFs_setObserver_context_(SimFsObserver observer, void* context) {
  gObserver = observer;
  gObserverContext = context;
}

int64_t SimFs_orderFaults() { return gOrderFaults; }

// With durable, only names already made durable count, so a created but unsynced file reads as
// absent.
bool SimFs_exists_durable_(const std::string& path, bool durable) {
  return findInode(path, durable) != nullptr;
}

std::string SimFs_contents_durable_(const std::string& path, bool durable) {
  const Inode* node = findInode(path, durable);
  if (!node) return std::string();
  return durable ? node->durable : node->current;
}

int SimFs_pendingOps(const std::string& path) {
  const Inode* node = findInode(path, false);
  return node ? static_cast<int>(node->pending.size()) : 0;
}

int SimFs_pendingNames(const std::string& dir) {
  int n = 0;
  for (const NameOp& op : dev().nameOps)
    if (touches(op, normalDir(dir.c_str()))) ++n;
  return n;
}

std::vector<std::string> SimFs_paths() {
  std::vector<std::string> out;
  for (const auto& kv : dev().names) out.push_back(kv.first);
  return out;
}

// Places a file as if written and synced: no step is counted and nothing is pending.
void SimFs_putFile_bytes_(const std::string& path, const std::string& bytes) {
  Device& d = dev();
  auto it = d.names.find(path);
  int inode = it != d.names.end() ? it->second : d.nextInode++;
  Inode node;
  node.durable = bytes;
  node.current = bytes;
  // Replacing the inode drops its pending changes; open handles on a reused inode read the new
  // bytes.
  d.inodes[inode] = node;
  d.names[path] = inode;
  d.durableNames[path] = inode;
}

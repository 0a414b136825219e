// tallydb: looks into, backs up, moves and repairs a database directory of tallyd while the
// daemon is stopped. It works through the daemon's own store code and takes the daemon's
// directory lock for the length of one command, so it never works beside a running daemon.
//
// Output: results and findings on standard output; errors and the store's own diagnostics on
// standard error. Every command that opens a store runs the recovery the daemon's start runs
// (an interrupted commit is completed, an unmarked journal tail dropped); stat and check first
// report the marker and journals as they stood before it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "base/ByteSpan.h"
#include "base/Diag.h"
#include "base/List.h"
#include "base/StdStreams.h"
#include "dbdir/dbswitch.h"
#include "ladderdb/LadderDB.h"
#include "tallydb/dbdir.h"
#include "tallydb/dumptext.h"
#include "tallydb/storecheck.h"
#include "udb/UDB.h"
#include "udb/UDBData.h"

namespace {

// Used by dump: after every kSyncEvery records, the walk syncs the store if nothing is dirty.
constexpr int kSyncEvery = 1000;  // records between cache trims in long walks

const char kHelp[] =
    "usage: tallydb COMMAND DIR [ARGS]\n"
    "Looks into, backs up and repairs a tallyd database directory (the daemon's -d, by\n"
    "default /jffs/db) while the daemon is stopped. Takes the daemon's lock: a directory\n"
    "in use is refused.\n"
    "\n"
    "  stat DIR           live database, record count, data file size and live bytes, index\n"
    "                     entries and free pids, marker and journals\n"
    "  check DIR          verifies switch file, marker, journals, index, data file and the\n"
    "                     skip list; prints one line per finding\n"
    "  dump DIR [PREFIX]  writes every record (whose key starts with PREFIX) as text\n"
    "  load DIR < FILE    stores every record of a dump in one transaction (adds or replaces\n"
    "                     keys; creates the database when DIR is missing or empty)\n"
    "  salvage DIR OUT    rebuilds in OUT (missing or empty) a sound database from every\n"
    "                     current record DIR still holds, reachable or not\n"
    "  compact DIR        copies the live records into the other database and switches to\n"
    "                     it, as the daemon does; refused when check has findings\n"
    "  help               this text\n"
    "\n"
    "Dump text: a first line \"tallydb dump 1\", then one line per record: the key, a TAB,\n"
    "the value. Bytes 0x20-0x7e stand for themselves except \\, written \\\\; every other\n"
    "byte is written \\xHH (so the daemon's trailing zero byte shows as \\x00). PREFIX is\n"
    "written the same way.\n"
    "\n"
    "Opening a store recovers it as the daemon's start does (completes an interrupted\n"
    "commit, drops an unmarked journal tail).\n"
    "\n"
    "Exit status: 0 done and sound; 1 findings or failure; 2 usage; 3 directory missing,\n"
    "not a database, or in use by a running tallyd.\n";

// Store diagnostics seen so far: a walk that met damage says so in its exit status.
int g_storeDiagnostics = 0;

// Store diagnostic sink installed by main. It passes the text to standard error and counts it, so
// dump can tell whether its walk met damage by comparing the count before and after.
void diagToStderr(const char* text, void*) {
  fputs(text, stderr);
  g_storeDiagnostics++;
}

// Finding sinks for storecheck. check prints bare lines on standard output. salvage and compact
// pass the directory path as context, so their stderr lines read "PATH: finding".
void findingToStdout(void*, const char* line) { printf("%s\n", line); }
void findingToStderr(void* context, const char* line) {
  fprintf(stderr, "%s: %s\n", static_cast<const char*>(context), line);
}

// --- marker and journals, before the open (tallydb_dir_open_scan) ---

const char* tallydb_marker_text(const UDBMarkerScan* marker) {
  // Describes the marker for stat: first the file's state, then the value of a readable byte. Any
  // byte other than 0 or 1 is treated as 1.
  switch (marker->state) {
    case kUDBMarkerMissing:
      return "missing (the next open creates it empty and empties both journals)";
    case kUDBMarkerEmpty:
      return "empty (the store never committed; the next open empties both journals)";
    case kUDBMarkerUnreadable: return "unreadable (read as 1)";
    case kUDBMarkerByte: break;
  }
  switch (marker->byte) {
    case 0: return "0 (clean)";
    case 1: return "1 (a commit was interrupted; the next open completes it)";
  }
  return "damaged (read as 1)";
}

void tallydb_print_journal(const char* name, const JFileJournalScan* j) {
  // Size, record counts and the problem offset are printed only for a journal that exists and
  // holds bytes; missing and empty ones show their state alone.
  printf("%-15s%s", name, JFile_journalStateName_(j->state));
  if (j->state != kJournalMissing && j->state != kJournalEmpty) {
    printf(", %lld bytes, %d whole records, %lld committed", static_cast<long long>(j->size),
           j->records, static_cast<long long>(j->committedLength));
    if (j->problemAt >= 0) printf(", problem at %lld", static_cast<long long>(j->problemAt));
  }
  printf("\n");
}

// Findings about the journals: only what the next open would get wrong. An open that empties
// both journals (the marker's rule, shared with the open) leaves nothing in them that matters.
int tallydb_check_journal(FILE* out, const char* name, const JFileJournalScan* j, bool replays) {
  if (!replays) return 0;
  switch (j->state) {
    case kJournalDamaged:
      fprintf(out,
              "%s: a damaged record at %lld; an open applies what precedes it and loses the rest\n",
              name, static_cast<long long>(j->problemAt));
      return 1;
    case kJournalUnreadable:
      fprintf(out, "%s: cannot be read\n", name);
      return 1;
    case kJournalCut:
    case kJournalTail:
      // A marker read as 1 promises both journals end committed.
      fprintf(out,
              "%s: %lld bytes after its last committed record although the marker says the "
              "commit was whole; an open drops them\n",
              name, static_cast<long long>(j->size - j->keptLength));
      return 1;
    // Every other state yields no finding.
    default:
      return 0;
  }
}

// Findings about the switch file, the marker and the journals, printed to `out`.
int tallydb_check_files(FILE* out, const tallydb_dir* dir, const UDBFileScan* files) {
  // One finding is counted per problem: the switch file, the marker's state, the marker's size and
  // each journal. A marker that is both damaged and too long counts twice.
  int findings = 0;
  char text[16];
  // A negative result means the switch file could not be read. The live number printed then comes
  // from dir, which tallydb_dir_open_scan filled.
  long n = dbswitch_readText_capacity_into_(dir->path, sizeof text, text);
  if (n < 0) {
    fprintf(out, "switch file: missing (database %d is used)\n", dir->live.number);
    findings++;
  } else if (!dbswitch_isExact_count_(text, static_cast<size_t>(n))) {
    // Each escaped byte takes at most four characters (\xHH), so 4 * 16 + 1 holds any 16 bytes
    // read plus the terminating zero.
    char shown[4 * sizeof text + 1];
    shown[dumptext_escape_count_into_(reinterpret_cast<uint8_t*>(text), static_cast<size_t>(n),
                                      shown)] = '\0';
    fprintf(out, "switch file: holds \"%s\", not 0 or 1 (database %d is used)\n", shown,
            dir->live.number);
    findings++;
  }
  const UDBMarkerScan* m = &files->marker;
  if (m->state == kUDBMarkerMissing) {
    fprintf(out, "marker: file missing (an open creates it empty and empties both journals)\n");
    findings++;
  } else if (m->state == kUDBMarkerUnreadable) {
    fprintf(out, "marker: cannot be read (read as 1)\n");
    findings++;
  } else if (m->state == kUDBMarkerByte && m->byte > 1) {
    fprintf(out, "marker: holds %d, neither 0 nor 1 (read as 1)\n", m->byte);
    findings++;
  }
  // The size is checked apart from the state, so a marker whose byte reads 0 can still be reported
  // as too long.
  if (m->regular && m->size > 1) {
    fprintf(out, "marker: %lld bytes, one expected\n", static_cast<long long>(m->size));
    findings++;
  }
  findings += tallydb_check_journal(out, "index journal", &files->index, files->replays);
  findings += tallydb_check_journal(out, "data journal", &files->data, files->replays);
  return findings;
}

// --- commands ---

int tallydb_stat(int, char** argv) {
  tallydb_dir dir;
  UDBFileScan files;
  int status = tallydb_dir_open_scan(&dir, argv[0], &files);
  if (status != kExitOk) return status;
  tallydb_look look;
  // Opened with no sink: findings are counted into image->findings but not printed.
  if (!tallydb_look_open(&dir, nullptr, nullptr, &look)) return kExitFailed;
  storecheck_image* image = look.image;
  // Database numbers are 0 and 1, so the other one is 1 minus the live one.
  int other = 1 - dir.live.number;
  char otherName[32];
  snprintf(otherName, sizeof otherName, "%d.%s", other, kUDBDataSuffix);

  printf("%-15s%s\n", "directory", dir.path);
  printf("%-15s%d%s\n", "live database", dir.live.number,
         dir.live.switchDamaged ? " (switch file damaged)" : "");
  // The header is a record of the store but not one of the database's.
  uint32_t current = image->count - (storecheck_recordOfPid_(image, 1) ? 1 : 0);
  printf("%-15s%u reachable, %u current\n", "records", image->reachable, current);
  printf("%-15s%lld bytes, %lld live (a compaction would win %lld), %u stored copies\n",
         "data file", static_cast<long long>(image->dataFileSize),
         static_cast<long long>(image->liveBytes),
         static_cast<long long>(image->dataFileSize - image->liveBytes), image->dataRecords);
  printf("%-15s%u entries, %u free pids\n", "index", image->entryCount, image->freePids);
  printf("%-15s%s\n", "marker", tallydb_marker_text(&files.marker));
  tallydb_print_journal("index journal", &files.index);
  tallydb_print_journal("data journal", &files.data);
  if (dbswitch_has_(dir.path, otherName)) {
    printf("%-15sfiles of database %d remain (an interrupted compaction)\n", "other", other);
  }
  // stat returns kExitOk whatever the count; only check turns findings into a failing status.
  printf("%-15s%u%s\n", "findings", image->findings,
         image->findings ? " (see tallydb check)" : "");
  tallydb_look_release(&look);
  tallydb_dir_release(&dir);
  return kExitOk;
}

int tallydb_check(int, char** argv) {
  tallydb_dir dir;
  UDBFileScan files;
  int status = tallydb_dir_open_scan(&dir, argv[0], &files);
  if (status != kExitOk) return status;
  // Switch file, marker and journal findings print first. The store's findings follow through
  // findingToStdout as the check runs.
  uint32_t findings = static_cast<uint32_t>(tallydb_check_files(stdout, &dir, &files));
  tallydb_look look;
  if (!tallydb_look_open(&dir, findingToStdout, nullptr, &look)) {
    printf("store: cannot be opened\n");
    return kExitFailed;
  }
  // The total decides both the summary on stderr and the exit status.
  findings += look.image->findings;
  if (findings == 0) {
    fprintf(stderr, "sound: %u records\n", look.image->reachable);
  } else {
    fprintf(stderr, "%u findings\n", findings);
  }
  tallydb_look_release(&look);
  tallydb_dir_release(&dir);
  return findings == 0 ? kExitOk : kExitFailed;
}

// Writes one escaped field; `buffer` grows as needed.
bool tallydb_put_field(ByteSpan bytes, char** buffer, size_t* capacity) {
  // Escaping writes up to four characters per byte. The buffer only grows and is reused across
  // fields. If realloc fails, the old buffer stays in *buffer for the caller to free.
  size_t need = 4 * static_cast<size_t>(bytes.size) + 1;
  if (need > *capacity) {
    char* grown = static_cast<char*>(realloc(*buffer, need));
    if (!grown) return false;
    *buffer = grown;
    *capacity = need;
  }
  size_t n = dumptext_escape_count_into_(bytes.data, bytes.size, *buffer);
  // A short write counts as failure.
  return fwrite(*buffer, 1, n, stdout) == n;
}

bool tallydb_starts_with(ByteSpan key, const uint8_t* prefix, size_t n) {
  // An empty prefix matches every key.
  return key.size >= n && (n == 0 || memcmp(key.data, prefix, n) == 0);
}

int tallydb_dump(int argc, char** argv) {
  // PREFIX arrives escaped as in the dump text and is unescaped into bytes. Escapes only lengthen
  // the text, so its length bounds the bytes; the extra byte keeps the allocation non-empty for an
  // empty PREFIX.
  size_t prefixText = argc > 1 ? strlen(argv[1]) : 0;
  uint8_t* prefix = static_cast<uint8_t*>(malloc(prefixText + 1));
  long prefixLength = prefix ? dumptext_unescape_count_into_(argc > 1 ? argv[1] : "", prefixText, prefix) : -1;
  if (prefixLength < 0) {
    tallydb_fail("bad PREFIX (escapes as in the dump text: \\\\ and \\xHH)\n");
    free(prefix);
    return kExitUsage;
  }
  tallydb_dir dir;
  int status = tallydb_dir_open(&dir, argv[0]);
  // The database is opened only once the directory opened. If the directory fails, its status is
  // returned; if the database fails, kExitFailed is returned.
  LadderDB* db = status == kExitOk ? tallydb_open_db(dir.live.base) : nullptr;
  if (!db) {
    free(prefix);
    return status != kExitOk ? status : kExitFailed;
  }
  // Diagnostics counted from here on belong to this walk.
  int before = g_storeDiagnostics;
  printf("%s\n", kDumpTextHeader);
  ByteSpan p;
  ByteSpan_init_size_(&p, prefix, static_cast<uint32_t>(prefixLength));
  LadderDBCursor* cursor = LadderDB_newCursor(db);
  LadderDBRecord* r = LadderDBCursor_goto_(cursor, p);
  // When goto_ returns the header or a key that orders before the prefix, one step forward gives
  // the first candidate. For prefix k05, a return of k049 steps to k050.
  if (r && (r == db->header || ByteSpan_compare_(LadderDBRecord_keySpan(r), p) < 0)) {
    r = LadderDBCursor_next(cursor);
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  bool ok = true;
  // The walk ends at the first key without the prefix.
  for (int n = 1; r && tallydb_starts_with(LadderDBRecord_keySpan(r), prefix, prefixLength); n++) {
    // Each record is one line: the escaped key, a TAB, the escaped value. The first failed write
    // stops the walk.
    ok = tallydb_put_field(LadderDBRecord_keySpan(r), &buffer, &capacity) && putchar('\t') != EOF &&
         tallydb_put_field(LadderDBRecord_valueSpan(r), &buffer, &capacity) && putchar('\n') != EOF;
    if (!ok) break;
    // Only the cursor's record must stay: a sync with nothing to save trims the cache.
    if (n % kSyncEvery == 0 && db->dirtyList->count == 0) LadderDB_sync(db);
    r = LadderDBCursor_next(cursor);
  }
  LadderDBCursor_release(cursor);
  free(buffer);
  free(prefix);
  LadderDB_free(db);
  tallydb_dir_release(&dir);
  // fflush also catches buffered output that could not be written after the loop ended.
  if (fflush(stdout) != 0 || !ok) {
    tallydb_fail("cannot write the dump: %s\n", strerror(errno));
    return kExitFailed;
  }
  // A walk that met damage may have missed records, so a dump after any new diagnostic exits with
  // failure even though its output stands.
  if (g_storeDiagnostics != before) {
    tallydb_fail("the store reported damage: the dump may be incomplete (see tallydb check)\n");
    return kExitFailed;
  }
  return kExitOk;
}

int tallydb_load(int, char** argv) {
  tallydb_dir dir;
  // A directory that tallydb_dir_is_empty reports as empty (result 1) is created as a new
  // database. Anything else must open as an existing one.
  int empty = tallydb_dir_is_empty(argv[0]);
  int status = empty == 1 ? tallydb_dir_create(&dir, argv[0]) : tallydb_dir_open(&dir, argv[0]);
  LadderDB* db = status == kExitOk ? tallydb_open_db(dir.live.base) : nullptr;
  if (!db) return status != kExitOk ? status : kExitFailed;
  // Every line goes into one transaction, which is committed only after the whole input has been
  // read without error.
  LadderDB_begin(db);
  char* line = nullptr;
  size_t lineCapacity = 0;
  uint8_t* bytes = nullptr;
  size_t bytesCapacity = 0;
  long lineNumber = 0, added = 0, replaced = 0;
  const char* error = nullptr;
  for (ssize_t n; (n = getline(&line, &lineCapacity, stdin)) != -1;) {
    lineNumber++;
    // A last line without a line feed counts as cut input and stops the load rather than storing a
    // partial record.
    if (n == 0 || line[n - 1] != '\n') {
      error = "no line feed at the end";
      break;
    }
    // The line feed is dropped and n shortened, so the length covers only key, TAB and value.
    line[--n] = '\0';
    // The first line must match the dump header exactly; it stores nothing.
    if (lineNumber == 1) {
      if (strcmp(line, kDumpTextHeader) != 0) {
        error = "not a tallydb dump (first line)";
        break;
      }
      continue;
    }
    size_t keyLength, valueAt, valueLength;
    if (dumptext_split_count_(line, static_cast<size_t>(n), &keyLength, &valueAt, &valueLength) != 0) {
      error = "no TAB between key and value";
      break;
    }
    // Unescaping only shortens, so key plus value never need more than the line's n bytes. For
    // example, "k\x00<TAB>v" is 7 characters and unescapes to 3 bytes. The buffer grows to the
    // longest line and is reused.
    if (static_cast<size_t>(n) > bytesCapacity) {
      uint8_t* grown = static_cast<uint8_t*>(realloc(bytes, static_cast<size_t>(n)));
      if (!grown) {
        error = "out of memory";
        break;
      }
      bytes = grown;
      bytesCapacity = static_cast<size_t>(n);
    }
    long k = dumptext_unescape_count_into_(line, keyLength, bytes);
    // The value is unescaped right after the key's bytes, so key and value share one buffer. It is
    // skipped when the key already failed.
    long v = k < 0 ? -1 : dumptext_unescape_count_into_(line + valueAt, valueLength, bytes + k);
    if (v < 0) {
      error = "bad byte or escape";
      break;
    }
    ByteSpan key, value;
    ByteSpan_init_size_(&key, bytes, static_cast<uint32_t>(k));
    ByteSpan_init_size_(&value, bytes + k, static_cast<uint32_t>(v));
    // at_put_ returning true is counted as a replaced key.
    if (LadderDB_at_put_(db, key, value)) replaced++;
    else added++;
    LadderDB_sync(db);
  }
  if (!error && ferror(stdin)) error = "cannot read standard input";
  // An input with no line at all is refused. A header alone loads nothing and still commits.
  if (!error && lineNumber == 0) error = "empty input";
  free(line);
  free(bytes);
  status = kExitOk;
  if (error) {
    // Nothing was committed: the open transaction is thrown away by the next open.
    tallydb_fail("line %ld: %s; nothing loaded\n", lineNumber, error);
    status = kExitFailed;
  } else if (LadderDB_commit(db) != 0) {
    tallydb_fail("%s: the commit failed; nothing loaded\n", dir.live.base);
    status = kExitFailed;
  } else {
    printf("loaded %ld records into database %d of %s: %ld new, %ld replaced\n", added + replaced,
           dir.live.number, dir.path, added, replaced);
  }
  LadderDB_free(db);
  tallydb_dir_release(&dir);
  return status;
}

int tallydb_salvage(int, char** argv) {
  tallydb_dir from;
  int status = tallydb_dir_open(&from, argv[0]);
  if (status != kExitOk) return status;
  tallydb_look look;
  // Salvage reads the damaged store through the check's image. Findings go to stderr prefixed with
  // the source path, keeping stdout for the summary.
  if (!tallydb_look_open(&from, findingToStderr, from.path, &look)) return kExitFailed;
  storecheck_image* image = look.image;
  tallydb_dir to;
  // OUT is created as a new database directory.
  status = tallydb_dir_create(&to, argv[1]);
  LadderDB* db = status == kExitOk ? tallydb_open_db(to.live.base) : nullptr;
  if (!db) {
    tallydb_look_release(&look);
    return status != kExitOk ? status : kExitFailed;
  }
  LadderDB_begin(db);
  // pid 1 is taken as the store's header record, as stat does, and is not copied.
  storecheck_record* header = storecheck_recordOfPid_(image, 1);
  uint32_t reachable = 0, cutOff = 0, unreadable = 0, duplicates = 0;
  // Records the list no longer reaches go in first, so that for a key stored twice the one
  // the list reaches wins.
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t i = 0; i < image->count; i++) {
      storecheck_record* r = &image->records[i];
      // Bit 0 of onLevels marks a record the level-0 walk reached. Pass 0 takes the records
      // without it, pass 1 those with it.
      bool onList = (r->onLevels & 1u) != 0;
      if (r == header || onList != (pass == 1)) continue;
      ByteSpan bytes = UDB_fetch_(look.store, r->pid);
      LadderDBRecordDecoded d;
      const char* why = "";
      // A record with a negative level, or whose bytes fail the strict decode, is counted as
      // unreadable and skipped.
      if (r->level < 0 ||
          LadderDBRecord_decodeStrict_count_into_why_(bytes.data, bytes.size, &d, &why) != 0) {
        unreadable++;
        continue;
      }
      ByteSpan key, value;
      ByteSpan_init_size_(&key, d.key, d.keyLength);
      ByteSpan_init_size_(&value, d.value, d.valueLength);
      // A put that finds the key already present replaces it and counts a duplicate. Reachable
      // records come in the second pass, so their value is the one kept.
      if (LadderDB_at_put_(db, key, value)) duplicates++;
      LadderDB_sync(db);
      if (onList) reachable++;
      else cutOff++;
    }
  }
  status = kExitOk;
  if (LadderDB_commit(db) != 0) {
    tallydb_fail("%s: the commit failed\n", to.live.base);
    status = kExitFailed;
  } else {
    // Distinct keys stored = reachable + cutOff - duplicates. A key cut off under pid 7 and
    // reachable under pid 9 counts once in each pass and once as a duplicate, so it adds one.
    printf("salvaged %u records into %s: %u reachable, %u cut off from the list; %u duplicate "
           "keys dropped, %u records unreadable\n",
           reachable + cutOff - duplicates, to.path, reachable, cutOff, duplicates, unreadable);
  }
  LadderDB_free(db);
  tallydb_dir_release(&to);
  tallydb_look_release(&look);
  tallydb_dir_release(&from);
  return status;
}

int tallydb_compact(int, char** argv) {
  tallydb_dir dir;
  UDBFileScan files;
  int status = tallydb_dir_open_scan(&dir, argv[0], &files);
  if (status != kExitOk) return status;
  // A missing or damaged switch file leaves the live database a guess: a compaction of the
  // wrong one would delete the files that hold the newest data.
  int fileFindings = tallydb_check_files(stderr, &dir, &files);
  if (fileFindings != 0) {
    tallydb_fail("%s: %d findings in the switch file, marker or journals; a compaction could "
                 "copy the wrong database or lose a commit: see check, or use salvage\n",
                 dir.path, fileFindings);
    tallydb_dir_release(&dir);
    return kExitFailed;
  }
  // The copy takes what the level-0 walk reaches: on a damaged list that loses records.
  tallydb_look look;
  if (!tallydb_look_open(&dir, findingToStderr, dir.path, &look)) return kExitFailed;
  uint32_t findings = look.image->findings;
  // The image is released before the database is opened for the copy; only its finding count is
  // kept.
  tallydb_look_release(&look);
  if (findings != 0) {
    tallydb_fail("%s: %u findings; a compaction would lose what the list does not reach: use salvage\n",
         dir.path, findings);
    return kExitFailed;
  }
  LadderDB* db = tallydb_open_db(dir.live.base);
  if (!db) return kExitFailed;
  int from = dir.live.number;
  // maxPos before and after the switch gives the two data file sizes reported on success.
  int32_t before = LadderDB_maxPos(db);
  // db and the live number are passed by address. On success the message prints the number left in
  // dir.live.number and what LadderDB_maxPos reports for db afterwards.
  switch (dbswitch_compact_number_(&db, dir.path, &dir.live.number)) {
    case kSwitchDone:
      printf("compacted database %d into %d: data file %d -> %d bytes\n", from, dir.live.number,
             static_cast<int>(before), static_cast<int>(LadderDB_maxPos(db)));
      status = kExitOk;
      break;
    case kSwitchCopyFailed:
      tallydb_fail("%s: the copy failed; database %d is unchanged and still live\n", dir.path, from);
      status = kExitFailed;
      break;
    case kSwitchLosesRecords:
      tallydb_fail("%s: the copy did not reach every stored record; database %d is unchanged and "
                   "still live: use salvage\n",
                   dir.path, from);
      status = kExitFailed;
      break;
    case kSwitchFileFailed:
      // The rename may have gone through with only the directory's sync failing, so the switch
      // file may already name the copy; both databases hold the same records.
      tallydb_fail("%s: the copy into database %d is complete but the switch file could not be "
                   "written and synced; it may name either database, which hold the same "
                   "records (see stat)\n",
                   dir.path, 1 - from);
      status = kExitFailed;
      break;
  }
  LadderDB_free(db);
  tallydb_dir_release(&dir);
  return status;
}

int tallydb_help(int, char**) {
  fputs(kHelp, stdout);
  return kExitOk;
}

// minArgs and maxArgs bound the arguments after the command name. run receives that count and argv
// starting at DIR.
struct tallydb_command {
  const char* name;
  int minArgs;
  int maxArgs;
  int (*run)(int argc, char** argv);
};

// "tallydb dump DIR k0" gives n = 2, within dump's range of 1 to 2; dump then sees DIR as argv[0]
// and the prefix as argv[1].
const tallydb_command kCommands[] = {
    {"stat", 1, 1, tallydb_stat},       {"check", 1, 1, tallydb_check},
    {"dump", 1, 2, tallydb_dump},       {"load", 1, 1, tallydb_load},
    {"salvage", 2, 2, tallydb_salvage}, {"compact", 1, 1, tallydb_compact},
    {"help", 0, 0, tallydb_help},
};

}  // namespace

int main(int argc, char** argv) {
  // Started with a standard stream closed, the lock or a store file would take its number and
  // receive the dump or the messages.
  StdStreams_keepOpen();
  // From here on, every store diagnostic goes through diagToStderr, before any command runs.
  Diag_setSink_context_(diagToStderr, nullptr);
  // Without a command, the help goes to standard error with the usage status.
  if (argc < 2) {
    fputs(kHelp, stderr);
    return kExitUsage;
  }
  for (const tallydb_command& c : kCommands) {
    if (strcmp(argv[1], c.name) != 0) continue;
    int n = argc - 2;
    if (n < c.minArgs || n > c.maxArgs) {
      tallydb_fail("%s: wrong number of arguments (tallydb help)\n", c.name);
      return kExitUsage;
    }
    return c.run(n, argv + 2);
  }
  // -h and --help are checked only after the command table, as aliases of help.
  if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) return tallydb_help(0, argv);
  tallydb_fail("unknown command '%s' (tallydb help)\n", argv[1]);
  return kExitUsage;
}

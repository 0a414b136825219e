// The request commands against the live database. Keys are texts with their NUL, values the
// bytes after the key's separating space up to and including that NUL.
#include "mgr/commands.h"

#include <stdio.h>
#include <string.h>

#include "mgr/batch.h"
#include "mgr/scripts.h"
#include "mgr/span.h"
#include "wire/frame.h"

namespace {

struct cmd_entry {
  const char* name;
  cmd_handler handler;
};

// Splits "key value" at the first space: the key becomes a text, the value its own span.
// False when there is no space (the request is refused).
bool splitKeyValue(char* args, int32_t size, char** key, ByteSpan* value) {
  char* space = strchr(args, ' ');
  if (!space) return false;
  *space = '\0';
  *key = args;
  char* start = space + 1;
  *value = span_of(start, static_cast<uint32_t>(args + size - start));
  return true;
}

cmd_result replyText(struct ev_loop* loop, client* c, const char* text) {
  client_reply_text(loop, c, text);
  return kCmdFinished;
}

// The value's bytes as they are, or "none\n" for a key that is not stored.
cmd_result replyStored(struct ev_loop* loop, client* c, bool found, ByteSpan value) {
  if (!found) return replyText(loop, c, "none\n");
  client_reply(loop, c, value.data, static_cast<int32_t>(value.size));
  return kCmdFinished;
}

// set and ram store the value in any case; replace only over a stored key, and echoes it.
cmd_result storeValue(struct ev_loop* loop, client* c, char* args, int32_t size, bool replace) {
  char* key = nullptr;
  ByteSpan value;
  if (!splitKeyValue(args, size, &key, &value)) return client_refuse(loop, c);
  c->key = key;
  tallyd_server* s = c->server;
  batch_before_write(s);
  int replaced = replace ? LadderDB_at_replace_(s->db, span_of_text(key), value)
                         : LadderDB_at_put_(s->db, span_of_text(key), value);
  batch_after_write(s);
  if (!replace) return replyText(loop, c, "ok\n");
  return replyStored(loop, c, replaced != 0, value);
}

cmd_result cmd_set(struct ev_loop* loop, client* c, char* args, int32_t size) {
  return storeValue(loop, c, args, size, false);
}

cmd_result cmd_replace(struct ev_loop* loop, client* c, char* args, int32_t size) {
  return storeValue(loop, c, args, size, true);
}

cmd_result getStep(struct ev_loop* loop, client* c) {
  tallyd_server* s = c->server;
  batch_before_read(s);
  ByteSpan value = LadderDB_at_(s->db, span_of_text(c->key));
  return replyStored(loop, c, value.size != 0, value);
}

// A get behind an open batch waits for the commit that serves every read of this loop turn.
cmd_result cmd_get(struct ev_loop* loop, client* c, char* args, int32_t) {
  c->key = args;
  if (batch_wait_for_commit(c->server, c)) {
    c->yield = kYieldGet;
    return kCmdWait;
  }
  return getStep(loop, c);
}

cmd_result cmd_remove(struct ev_loop* loop, client* c, char* args, int32_t) {
  c->key = args;
  tallyd_server* s = c->server;
  batch_before_write(s);
  LadderDB_removeAt_(s->db, span_of_text(args));
  batch_after_write(s);
  return replyText(loop, c, "ok\n");
}

// Sends the current record of a listing, or its end.
cmd_result listStep(struct ev_loop* loop, client* c, LadderDBRecord* record) {
  if (!record) {
    if (c->cursor) LadderDBCursor_release(c->cursor);
    c->cursor = nullptr;
    c->key = c->prefix;
    c->yield = kYieldListEnd;
    client_reply_text(loop, c, "__end__\n");
    return kCmdYield;
  }
  ByteSpan key = LadderDBRecord_keySpan(record);
  ByteSpan value = LadderDBRecord_valueSpan(record);
  // The frame carries the key as text; keys of this daemon always end in their NUL, and the
  // record's bytes stay valid while the frame is formed.
  const char* text = reinterpret_cast<const char*>(key.data);
  if (key.size > 0 && text[key.size - 1] == '\0') {
    c->key = text;
  } else {
    size_t length = key.size < sizeof c->keyText ? key.size : sizeof c->keyText - 1;
    memcpy(c->keyText, key.data, length);
    c->keyText[length] = '\0';
    c->key = c->keyText;
  }
  client_reply(loop, c, value.data, static_cast<int32_t>(value.size));
  return kCmdYield;
}

cmd_result cmd_list(struct ev_loop* loop, client* c, char* args, int32_t) {
  tallyd_server* s = c->server;
  c->key = args;
  c->prefix = args;
  s->iterations++;
  c->yield = kYieldList;
  batch_before_read(s);
  LadderDBRecord* record =
      LadderDB_firstWithPrefix_cursor_(s->db, span_of_text(args), &c->cursor);
  return listStep(loop, c, record);
}

cmd_result cmd_list_resume(struct ev_loop* loop, client* c) {
  tallyd_server* s = c->server;
  if (c->yield == kYieldListEnd) {
    c->yield = kYieldNone;
    s->iterations--;
    return kCmdIdle;
  }
  batch_before_read(s);
  LadderDBRecord* record =
      LadderDB_nextWithPrefix_cursor_(s->db, span_of_text(c->prefix), c->cursor);
  return listStep(loop, c, record);
}

cmd_result cmd_count(struct ev_loop* loop, client* c, char* args, int32_t size, bool up) {
  char* key = nullptr;
  ByteSpan amountSpan;
  if (!splitKeyValue(args, size, &key, &amountSpan)) return client_refuse(loop, c);
  c->key = key;
  int32_t amount = 0;
  if (!str2int(reinterpret_cast<const char*>(amountSpan.data), &amount)) {
    return client_refuse(loop, c);
  }
  tallyd_server* s = c->server;
  batch_before_read(s);
  ByteSpan stored = LadderDB_at_(s->db, span_of_text(key));
  int32_t current = 0;
  if (stored.size != 0) {
    const char* text = reinterpret_cast<const char*>(stored.data);
    if (text[stored.size - 1] != '\0' || !str2int(text, &current)) {
      return replyText(loop, c, "error\n");
    }
  }
  // Counters wrap around; signed overflow would be undefined.
  uint32_t next = up ? static_cast<uint32_t>(current) + static_cast<uint32_t>(amount)
                     : static_cast<uint32_t>(current) - static_cast<uint32_t>(amount);
  char number[16];
  int length = snprintf(number, sizeof number, "%d", static_cast<int32_t>(next));
  ByteSpan value = span_of(number, static_cast<uint32_t>(length) + 1);
  batch_before_write(s);
  LadderDB_at_put_(s->db, span_of_text(key), value);
  batch_after_write(s);
  client_reply(loop, c, number, length + 1);
  return kCmdFinished;
}

cmd_result cmd_inc(struct ev_loop* loop, client* c, char* args, int32_t size) {
  return cmd_count(loop, c, args, size, true);
}

cmd_result cmd_desc(struct ev_loop* loop, client* c, char* args, int32_t size) {
  return cmd_count(loop, c, args, size, false);
}

const cmd_entry kCommands[] = {
    {"set", cmd_set},        {"ram", cmd_set},    {"replace", cmd_replace},
    {"get", cmd_get},        {"remove", cmd_remove}, {"list", cmd_list},
    {"inc", cmd_inc},        {"desc", cmd_desc},  {"delay", cmd_delay},
    {"fire", cmd_fire},
};

}  // namespace

cmd_result commands_run(struct ev_loop* loop, client* c, char* payload, int32_t length) {
  char* space = strchr(payload, ' ');
  if (!space) return client_refuse(loop, c);
  *space = '\0';
  c->command = payload;
  char* args = space + 1;
  int32_t size = static_cast<int32_t>(payload + length - args);
  for (const cmd_entry& entry : kCommands) {
    if (strcmp(entry.name, payload) == 0) return entry.handler(loop, c, args, size);
  }
  return client_refuse(loop, c);
}

cmd_result commands_resume(struct ev_loop* loop, client* c) {
  if (c->yield == kYieldFire) return cmd_fire_resume(loop, c);
  if (c->yield == kYieldGet) {
    c->yield = kYieldNone;
    return getStep(loop, c);
  }
  return cmd_list_resume(loop, c);
}

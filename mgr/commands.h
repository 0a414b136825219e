// The request commands of tallyd, dispatched from a table of name and handler. A request
// arrives as NUL-terminated text (the final line feed already replaced): "<command> <args>".
// Every handler queues its reply on the connection (mgr/connection.h); writes and reads of
// the live database go through the batch (mgr/batch.h).
#pragma once

#include <ev.h>
#include <stdint.h>

#include "mgr/connection.h"

// A command's handler: `args` is the text after the command word, `size` its bytes up to and
// including the payload's terminating NUL.
typedef cmd_result (*cmd_handler)(struct ev_loop* loop, client* c, char* args, int32_t size);

// Carries out one request; unknown commands and malformed requests are refused.
cmd_result commands_run(struct ev_loop* loop, client* c, char* payload, int32_t length);
// Goes on with the yielding command of the connection (list, fire).
cmd_result commands_resume(struct ev_loop* loop, client* c);

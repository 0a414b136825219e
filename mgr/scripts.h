// Delayed actions and events: scripts the daemon starts through the shell in the background.
//
// A delayed action is the record "__delay__<key>" = "<tick> <command>"; a running one also has
// an entry whose timer re-reads that record at every expiry, so removing or rewriting the
// record ends or changes the action. Event handlers are records "__event__<name>..." holding
// a command each, or the script files /usr/bin/<name>.sh and /jffs/scripts/<name>.sh.
#pragma once

#include <ev.h>
#include <stdint.h>

#include "mgr/connection.h"

// The delay and fire commands, with the command table's handler signature (mgr/commands.h).
cmd_result cmd_delay(struct ev_loop* loop, client* c, char* args, int32_t size);
cmd_result cmd_fire(struct ev_loop* loop, client* c, char* args, int32_t size);
// Ends fire once its reply is written.
cmd_result cmd_fire_resume(struct ev_loop* loop, client* c);
// Starts the delayed actions stored in the database (watcher data: the server); runs once, a
// while after start-up.
void delay_load_cb(struct ev_loop* loop, ev_timer* watcher, int events);

// The adapter log: every diagnostic of the web adapter, one time-stamped line
// per message, in a file of its own (never the web server's logs). The front
// end's description chooses the form: the common log in the agent home, or the
// per-server log named by `deblog` with its /tmp/web_log fallback.
#pragma once

#include <ctime>

constexpr int LOG_MESSAGE_SIZE = 1024;

// Path of the per-server log; empty until the front end's start-up names it.
extern char deblog[1024];

// The clock of the time stamps; tests fix it.
extern time_t (*logClock)();

// Appends one line with the message, unchanged. Never fails the caller.
void printErrorMsg(const char* message);

// Formats the message into a LOG_MESSAGE_SIZE buffer first.
void printErrorMsgf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Closes the stream, so the next message opens the log afresh (tests; a front
// end that renames its log).
void closeAdapterLog();

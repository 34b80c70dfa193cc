// The adapter log: every diagnostic of the web adapter, one time-stamped line
// per message, in a file of its own (never the web server's logs). The front
// end's description chooses the form: the common log in the agent home, or a
// per-server log named by the front end with its /tmp/web_log fallback.
#pragma once

#include <ctime>

namespace qv {

constexpr int LOG_MESSAGE_SIZE = 1024;

// The clock of the time stamps; tests fix it.
extern time_t (*logClock)();

// Appends one line with the message, unchanged. Never fails the caller.
void printErrorMsg(const char* message);

// Formats the message into a LOG_MESSAGE_SIZE buffer first.
void printErrorMsgf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Names the per-server log (empty: none yet, messages go to the fallback) and
// closes the stream, so the next message opens the log afresh.
void setAdapterLogPath(const char* path);

// Closes the stream, so the next message opens the log afresh.
void closeAdapterLog();

// The log's mutex, for fork handlers: held across a fork so that no other
// thread is half-way through a line, then released in the parent and
// initialised afresh in the child.
void lockAdapterLog();
void unlockAdapterLog();
void reinitAdapterLogLockInChild();

}  // namespace qv

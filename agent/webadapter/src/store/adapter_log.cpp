#include "adapter_log.h"

#include "agent_home.h"
#include "engine_state.h"
#include "safe_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

time_t (*logClock)() = [] { return time(nullptr); };

namespace {

// Path of the per-server log; empty until the front end names it.
char deblog[1024];

// Guards logFd and the writes; callers may hold the module mutex when they
// log, never the reverse.
pthread_mutex_t mt1 = PTHREAD_MUTEX_INITIALIZER;
int logFd = -1;
// The file logFd was opened on. The process we live in may close descriptors
// it did not open (daemons do, at start-up), and the number may then be a
// client's connection: a line is written only while the number still names
// this file.
dev_t logDevice;
ino_t logInode;

const char FALLBACK_LOG[] = "/tmp/web_log";

void writeAll(int fd, const char* text, std::size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Keeps the descriptor as the log's, remembering which file it is on.
void adoptLog(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        logFd = -1;
        return;
    }
    logFd = fd;
    logDevice = st.st_dev;
    logInode = st.st_ino;
}

// Whether logFd still names the file it was opened on. If not, the number is
// no longer ours: it is forgotten, never closed (it may be someone else's).
bool logStillOurs() {
    if (logFd < 0) return false;
    struct stat st;
    if (fstat(logFd, &st) == 0 && st.st_dev == logDevice && st.st_ino == logInode && S_ISREG(st.st_mode)) return true;
    logFd = -1;
    return false;
}

void stderrNotice(const char* format, const char* path) {
    char line[1200];
    int n = std::snprintf(line, sizeof line, format, path);
    if (n > 0) writeAll(2, line, std::strlen(line));
}

// Formats the line: time stamp, two blanks, [pid,] message, newline.
std::size_t formatLine(char* line, std::size_t size, const struct tm& t, const char* message, bool withPid) {
    int n;
    if (withPid)
        n = std::snprintf(line, size, "%02d/%02d/%04d %02d:%02d:%02d  pid: %ld, %s\n", t.tm_mday, t.tm_mon + 1,
                          t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(getpid()), message);
    else
        n = std::snprintf(line, size, "%02d/%02d/%04d %02d:%02d:%02d  %s\n", t.tm_mday, t.tm_mon + 1,
                          t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, message);
    if (n < 0) return 0;
    if (static_cast<std::size_t>(n) >= size) {
        // A message too long for the line still ends in a newline.
        line[size - 2] = '\n';
        return size - 1;
    }
    return static_cast<std::size_t>(n);
}

void logCommon(const char* text, std::size_t len) {
    if (!logStillOurs()) {
        char path[1024];
        agentPath(path, sizeof path, "logs/web_log");
        const int fd = safeOpenWrite(path, SAFE_APPEND, 0777, engineFrontEnd().logChmodOnlyWhenCreated);
        if (fd < 0) {
            stderrNotice("Log file %s could not be opened\n", path);
            return;
        }
        adoptLog(fd);
        if (logFd < 0) return;
    }
    writeAll(logFd, text, len);
}

void logPerServer(const char* text, std::size_t len) {
    if (logStillOurs()) {
        writeAll(logFd, text, len);
        return;
    }
    int fd = deblog[0] ? safeOpenWrite(deblog, SAFE_APPEND, 0777, false) : -1;
    if (fd >= 0) {
        adoptLog(fd);  // stays open for later messages
        if (logFd >= 0) writeAll(logFd, text, len);
        return;
    }
    stderrNotice("Log file could not be opened %s\n", deblog);
    // The fallback is reopened for each line, so that every later message
    // tries deblog first.
    fd = safeOpenWrite(FALLBACK_LOG, SAFE_APPEND, 0777, false);
    if (fd < 0) {
        stderrNotice("Could not even open log file %s\n", FALLBACK_LOG);
        return;
    }
    writeAll(fd, text, len);
    close(fd);
}

}  // namespace

void printErrorMsg(const char* message) {
    if (!message) return;
    time_t now = logClock();
    struct tm t;
    if (!localtime_r(&now, &t)) return;
    const bool perServer = engineFrontEnd().logForm == LOG_PER_SERVER;
    char line[LOG_MESSAGE_SIZE + 128];
    std::size_t len = formatLine(line, sizeof line, t, message, perServer);
    if (len == 0) return;

    pthread_mutex_lock(&mt1);
    if (perServer)
        logPerServer(line, len);
    else
        logCommon(line, len);
    pthread_mutex_unlock(&mt1);
}

void printErrorMsgf(const char* format, ...) {
    char message[LOG_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    printErrorMsg(message);
}

void closeAdapterLog() {
    pthread_mutex_lock(&mt1);
    if (logStillOurs()) close(logFd);
    logFd = -1;
    pthread_mutex_unlock(&mt1);
}

void lockAdapterLog() { pthread_mutex_lock(&mt1); }
void unlockAdapterLog() { pthread_mutex_unlock(&mt1); }
void reinitAdapterLogLockInChild() { pthread_mutex_init(&mt1, nullptr); }

void setAdapterLogPath(const char* path) {
    pthread_mutex_lock(&mt1);
    const int n = std::snprintf(deblog, sizeof deblog, "%s", path ? path : "");
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof deblog) deblog[0] = '\0';
    if (logStillOurs()) close(logFd);
    logFd = -1;
    pthread_mutex_unlock(&mt1);
}

}  // namespace qv

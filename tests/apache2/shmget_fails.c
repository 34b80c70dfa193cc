/* Test-only preload library: every System V segment creation fails as it
 * does when the system's segment limits are reached, so a test can start a
 * real server in that state without touching the machine's kernel limits. */
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

int shmget(key_t key, size_t size, int flags) {
    (void)key;
    (void)size;
    (void)flags;
    errno = ENOSPC;
    return -1;
}

/* A slow disc for tests: preloaded (LD_PRELOAD) into a program, it makes every read of a file
 * below the folder named by LUMETRA_TEST_SLOW_READ_DIR wait a while first, as a read from a
 * slow optical disc does. Reads of anything else (sockets, pipes, other files) are untouched.
 * With LUMETRA_TEST_SLOW_START_MS set, only the reads at a file's start wait, that many
 * milliseconds each: a drive that spins up, then reads at its pace. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const long kDelayNanoseconds = 40L * 1000 * 1000;

static int IsSlow(int fd) {
    const char* slow = getenv("LUMETRA_TEST_SLOW_READ_DIR");
    if (slow == NULL || *slow == '\0')
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    return strncmp(path, slow, strlen(slow)) == 0;
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real_read)(int, void*, size_t) = NULL;
    if (real_read == NULL)
        real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (IsSlow(fd)) {
        const char* start = getenv("LUMETRA_TEST_SLOW_START_MS");
        if (start == NULL || *start == '\0') {
            const struct timespec delay = {0, kDelayNanoseconds};
            nanosleep(&delay, NULL);
        } else if (lseek(fd, 0, SEEK_CUR) == 0) {
            const long ms = atol(start);
            const struct timespec delay = {ms / 1000, (ms % 1000) * 1000L * 1000};
            nanosleep(&delay, NULL);
        }
    }
    return real_read(fd, buffer, count);
}

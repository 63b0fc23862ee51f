// Directory locks: one Ostinel at a time in samples/ or in a session directory.

#include "session_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct flock whole_file(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// The pid holding the lock, 0 when none holds it (any more).
pid_t lock_holder(int fd) {
    struct flock lock = whole_file(F_WRLCK);
    if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
    return lock.l_pid;
}

void write_pid(int fd) {
    char text[32];
    int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) == 0 && length > 0) (void)!pwrite(fd, text, static_cast<size_t>(length), 0);
}

}  // namespace

int dir_lock_claim(const char* lock_path, const char* shown, int* fd_out) {
    int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return 0;
    // A holder that ends between the refused lock and the question is retried.
    for (int attempt = 0; attempt < 10; attempt++) {
        struct flock lock = whole_file(F_WRLCK);
        if (fcntl(fd, F_SETLK, &lock) == 0) {
            write_pid(fd);
            *fd_out = fd;
            return 1;
        }
        pid_t holder = lock_holder(fd);
        if (holder != 0) {
            fprintf(stderr, "%s is in use by another Ostinel (pid %ld)\n", shown, static_cast<long>(holder));
            close(fd);
            return -1;
        }
    }
    close(fd);
    return 0;
}

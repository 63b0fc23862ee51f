#include "samples_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "wav_io.h"

namespace {

const char* const SAMPLES_DIR = "samples";
const char* const LOCK_PATH = "samples/.ostinel.lock";

// Open for the whole run: closing it would release the lock.
int lock_fd = -1;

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

int samples_dir_claim(void) {
    mkdir(SAMPLES_DIR, 0755);
    int fd = open(LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return 0;
    // A holder that ends between the refused lock and the question is retried.
    for (int attempt = 0; attempt < 10; attempt++) {
        struct flock lock = whole_file(F_WRLCK);
        if (fcntl(fd, F_SETLK, &lock) == 0) {
            lock_fd = fd;
            write_pid(fd);
            wav_remove_stale_temps(SAMPLES_DIR);
            return 0;
        }
        pid_t holder = lock_holder(fd);
        if (holder != 0) {
            fprintf(stderr, "samples/ is in use by another Ostinel (pid %ld)\n", static_cast<long>(holder));
            close(fd);
            return -1;
        }
    }
    close(fd);
    return 0;
}

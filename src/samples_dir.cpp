#include "samples_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "session_lock.h"
#include "wav_io.h"

namespace {

const char* const SAMPLES_DIR = "samples";
const char* const LOCK_PATH = "samples/.ostinel.lock";

// Open for the whole run: closing it would release the lock.
int lock_fd = -1;

}  // namespace

int samples_dir_claim(void) {
    mkdir(SAMPLES_DIR, 0755);
    int fd = -1;
    int claimed = dir_lock_claim(LOCK_PATH, "samples/", &fd);
    if (claimed < 0) return -1;
    if (claimed > 0) {
        lock_fd = fd;
        wav_remove_stale_temps(SAMPLES_DIR);
    }
    return 0;
}

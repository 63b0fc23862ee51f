#pragma once
// Writing a file so that whoever reads it, even after a crash or a power loss, finds the old file
// or the whole new one, never a part: the new contents go to a temporary file beside the target,
// created exclusively and never through a link, synced, renamed over the target, and the
// directory synced. Every file the program writes goes through here.

#include <sys/types.h>

#include <climits>
#include <cstddef>

// A write in progress.
struct AtomicFile {
    int fd;
    char target[PATH_MAX];
    char temp[PATH_MAX];  // "<target>.tmp.<pid>.<n>"
};

// Starts writing `target`: refuses a target that exists as anything but a regular file or a link
// (a link is replaced, never followed), and creates a new temporary file beside it with `mode`
// less the umask. 0, or -1 with errno set and nothing created.
int atomic_file_open(AtomicFile* file, const char* target, mode_t mode);
// Appends all of `data`; 0 or -1.
int atomic_file_write(AtomicFile* file, const void* data, size_t size);
// Syncs and closes the temporary file, renames it over the target and syncs the directory; 0, or
// -1 with the temporary removed and the target as it was.
int atomic_file_commit(AtomicFile* file);
// Gives the write up: the temporary is closed and removed, the target untouched.
void atomic_file_abort(AtomicFile* file);

// The whole of `data` as the file `target`, in one call; 0 or -1.
int atomic_file_write_all(const char* target, const void* data, size_t size, mode_t mode);

// Removes from `dir` the temporary files of writers that died before their rename (a kill or a
// crash during a save): regular files named "<base>.tmp.<pid>.<n>" (or "<base>.tmp.<pid>", as
// older versions named them) whose process no longer exists, and whose base `ours` accepts
// (`counted`: the name has the ".<n>"). Links and the files of running writers stay. Returns how
// many were removed.
int atomic_file_remove_stale(const char* dir, bool (*ours)(const char* base, bool counted));

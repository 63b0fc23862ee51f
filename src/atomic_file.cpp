// The one atomic file writer and its cleaner of stale temporaries.

#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* TEMP_MARK = ".tmp.";

// Renaming over a device, pipe or directory would replace that node instead of writing a file.
bool target_replaceable(const char* target) {
    struct stat st;
    if (lstat(target, &st) != 0) return errno == ENOENT;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return true;
    errno = EEXIST;
    return false;
}

// Makes the rename itself durable: without it a power loss can bring the old name back.
void sync_directory_of(const char* path) {
    char dir[PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        size_t length = static_cast<size_t>(slash - path);
        memcpy(dir, path, length);
        dir[length] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The file is in place once renamed; a directory that cannot be synced (some file systems
    // refuse it) does not make the save a failure.
    fsync(fd);
    close(fd);
}

// Digits only, at least one.
bool all_digits(const char* text, size_t length) {
    if (length == 0) return false;
    for (size_t i = 0; i < length; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The writer of a temporary name "<base>.tmp.<pid>[.<n>]", with its base cut into `base`.
bool temp_writer(const char* name, char* base, size_t base_size, pid_t* pid, bool* counted) {
    const char* mark = strstr(name, TEMP_MARK);
    if (!mark || mark == name) return false;
    // The last mark: a base may itself hold one.
    for (const char* next = strstr(mark + 1, TEMP_MARK); next; next = strstr(next + 1, TEMP_MARK)) mark = next;
    const char* pid_text = mark + strlen(TEMP_MARK);
    const char* dot = strchr(pid_text, '.');
    size_t pid_length = dot ? static_cast<size_t>(dot - pid_text) : strlen(pid_text);
    if (!all_digits(pid_text, pid_length) || pid_length > 9) return false;
    if (dot && !all_digits(dot + 1, strlen(dot + 1))) return false;
    size_t base_length = static_cast<size_t>(mark - name);
    if (base_length >= base_size) return false;
    memcpy(base, name, base_length);
    base[base_length] = '\0';
    long value = 0;
    for (size_t i = 0; i < pid_length; i++) value = value * 10 + (pid_text[i] - '0');
    *pid = static_cast<pid_t>(value);
    *counted = dot != nullptr;
    return value > 0;
}

}  // namespace

int atomic_file_open(AtomicFile* file, const char* target, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    file->fd = -1;
    file->temp[0] = '\0';
    if (!target || strlen(target) >= sizeof file->target) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(file->target, target);
    if (!target_replaceable(target)) return -1;
    // Exclusive and never through a link: a name planted beforehand is never written into.
    for (int attempt = 0; attempt < 100; attempt++) {
        int length = snprintf(file->temp, sizeof file->temp, "%s%s%ld.%u", target, TEMP_MARK,
                              static_cast<long>(getpid()), counter++);
        if (length < 0 || static_cast<size_t>(length) >= sizeof file->temp) {
            errno = ENAMETOOLONG;
            return -1;
        }
        file->fd = open(file->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file->fd >= 0) return 0;
        if (errno != EEXIST) break;
    }
    file->temp[0] = '\0';
    return -1;
}

int atomic_file_write(AtomicFile* file, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(file->fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int atomic_file_commit(AtomicFile* file) {
    bool ok = fsync(file->fd) == 0;
    if (close(file->fd) != 0) ok = false;
    file->fd = -1;
    if (ok && rename(file->temp, file->target) != 0) ok = false;
    if (!ok) {
        int error = errno;
        unlink(file->temp);
        errno = error;
        return -1;
    }
    sync_directory_of(file->target);
    return 0;
}

void atomic_file_abort(AtomicFile* file) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    if (file->temp[0]) unlink(file->temp);
}

int atomic_file_write_all(const char* target, const void* data, size_t size, mode_t mode) {
    AtomicFile file;
    if (atomic_file_open(&file, target, mode) != 0) return -1;
    if (atomic_file_write(&file, data, size) != 0) {
        atomic_file_abort(&file);
        return -1;
    }
    return atomic_file_commit(&file);
}

int atomic_file_remove_stale(const char* dir, bool (*ours)(const char* base, bool counted)) {
    DIR* d = dir ? opendir(*dir ? dir : "/") : nullptr;
    if (!d) return 0;
    int removed = 0;
    while (dirent* entry = readdir(d)) {
        char base[NAME_MAX + 1];
        pid_t pid = 0;
        bool counted = false;
        if (!temp_writer(entry->d_name, base, sizeof base, &pid, &counted)) continue;
        if (ours && !ours(base, counted)) continue;
        // A writer that still runs may be renaming it right now.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(dirfd(d), entry->d_name, 0) == 0) removed++;
    }
    closedir(d);
    return removed;
}

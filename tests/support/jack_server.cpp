#include "jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

std::string jack_pool_name() {
    // CTest passes the allocated resource as "id:<n>,slots:1".
    const char* group = getenv("CTEST_RESOURCE_GROUP_0_JACK");
    std::string id = "0";
    if (group) {
        std::string text = group;
        size_t start = text.find("id:");
        if (start != std::string::npos) {
            start += 3;
            id = text.substr(start, text.find(',', start) - start);
        }
    }
    // A developer running several checkouts at once gives each its own prefix.
    const char* prefix = getenv("OSTINEL_TEST_SERVER_PREFIX");
    return std::string(prefix && *prefix ? prefix : "ostinel-test-") + id;
}

std::string jack_client_name(const std::string& role) { return role + "-" + std::to_string(getpid()); }

namespace {

// Every JACK process of a user shares one metadata store, /dev/shm/jack_db-<uid>, and a jackd
// that exits removes its files while other processes may be opening it (every jack_client_open
// does): such a process then fails, panics in libdb, hangs, or dies of SIGBUS on a region file
// that was just created anew and is still empty. Where a test cannot have a /dev/shm of its own
// (support/private-shm.sh needs root), the test processes that share it take this lock:
// exclusively while a server exits, shared while a server starts up and while the client opens of
// this file run.
class StoreLock {
public:
    explicit StoreLock(int operation) {
        fd_ = open("/dev/shm/ostinel-test-jack.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return;
        while (flock(fd_, operation) != 0 && errno == EINTR) {
        }
    }
    ~StoreLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

static bool server_answers() {
    jack_status_t status;
    jack_client_t* client =
        jack_client_open(jack_client_name("ostinel-probe").c_str(), JackNoStartServer, &status);
    if (!client) return false;
    jack_client_close(client);
    return true;
}

bool jack_server_start(JackServer* server, unsigned rate, unsigned period) {
    server->name = jack_pool_name();
    server->rate = rate;
    server->period = period;
    setenv("JACK_DEFAULT_SERVER", server->name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);

    std::string rate_text = std::to_string(rate);
    std::string period_text = std::to_string(period);
    // Held until the server answers or has gone: the new jackd opens the store as it starts, and
    // so does each probe.
    auto starting = std::make_unique<StoreLock>(LOCK_SH);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Should the test process die without stopping it, the server still exits cleanly and
        // gives its slot back (a machine runs at most 8 servers).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A generous client timeout: sanitizer builds on a busy machine answer slowly.
        // The server's own lines go to a log beside the test, for diagnosing a failed run.
        std::string log = "jackd-" + server->name + ".log";
        int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log_fd >= 0) {
            dup2(log_fd, STDOUT_FILENO);
            dup2(log_fd, STDERR_FILENO);
        }
        execlp("jackd", "jackd", "--no-realtime", "-t", "5000", "-n", server->name.c_str(), "-d", "dummy",
               "-r", rate_text.c_str(), "-p", period_text.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    server->pid = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (server_answers()) return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            server->pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    starting.reset();  // stopping takes the lock exclusively
    jack_server_stop(server);
    return false;
}

void jack_server_stop(JackServer* server) {
    if (server->pid <= 0) return;
    // Until it has exited: the server removes the store's files on its way out.
    StoreLock exiting(LOCK_EX);
    kill(server->pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(server->pid, &status, WNOHANG) == server->pid) {
            server->pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(server->pid, SIGKILL);
    waitpid(server->pid, &status, 0);
    server->pid = -1;
}

bool jack_server_set_period(JackServer* server, unsigned period) {
    StoreLock opening(LOCK_SH);
    jack_status_t status;
    jack_client_t* client =
        jack_client_open(jack_client_name("ostinel-bufsize").c_str(), JackNoStartServer, &status);
    if (!client) return false;
    int result = jack_set_buffer_size(client, period);
    jack_client_close(client);
    if (result == 0) server->period = period;
    return result == 0;
}

#include "jack_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "process.h"
#include "wait.h"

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

constexpr int PROBE_DEADLINE_MS = 10000 * WAIT_SCALE;
constexpr int SERVER_EXIT_DEADLINE_MS = 10000 * WAIT_SCALE;

// Runs the probe (support/probe/jack_probe.cpp) to its end, at most PROBE_DEADLINE_MS; false if
// no server answered. One that outlives its deadline fails the test: the server has stopped
// answering. Ending the probe also closes its sockets, which sets free a server blocked on them.
bool run_probe(ChildProcess* probe) {
    if (!process_run(probe, OSTINEL_JACK_PROBE, {jack_client_name("ostinel-probe")}, PROBE_DEADLINE_MS)) {
        ADD_FAILURE() << "the JACK server did not answer a probe within " << PROBE_DEADLINE_MS << " ms"
                      << (probe->exited ? "" : " (it could not be started)");
        return false;
    }
    return probe->term_signal == 0 && probe->exit_code == 0;
}

bool server_answers() {
    ChildProcess probe;
    return run_probe(&probe);
}

// Whether the child has exited within `ms`, reaping it if so.
bool reaped_within(pid_t pid, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status;
    do {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace

bool jack_server_ports(JackPortList* list) {
    list->clear();
    ChildProcess probe;
    if (!run_probe(&probe)) return false;
    std::istringstream lines(probe.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("   ", 0) == 0) {
            if (!list->empty()) list->back().second.push_back(line.substr(3));
        } else if (!line.empty()) {
            list->push_back({line, {}});
        }
    }
    return true;
}

bool jack_server_has_port(const std::string& name) {
    JackPortList list;
    if (!jack_server_ports(&list)) return false;
    for (const auto& [port, connections] : list)
        if (port == name) return true;
    return false;
}

bool jack_server_ports_connected(const std::string& from, const std::string& to) {
    JackPortList list;
    if (!jack_server_ports(&list)) return false;
    for (const auto& [port, connections] : list)
        if (port == from) return std::find(connections.begin(), connections.end(), to) != connections.end();
    return false;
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000 * WAIT_SCALE);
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
    if (!reaped_within(server->pid, SERVER_EXIT_DEADLINE_MS)) {
        ADD_FAILURE() << "jackd " << server->name << " still running " << SERVER_EXIT_DEADLINE_MS
                      << " ms after SIGTERM; killed";
        kill(server->pid, SIGKILL);
        if (!reaped_within(server->pid, SERVER_EXIT_DEADLINE_MS))
            ADD_FAILURE() << "jackd " << server->name << " still there after SIGKILL";
    }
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

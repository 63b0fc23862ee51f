#pragma once
// A private JACK server on the dummy backend for one test, under a name from a small pool
// (ostinel-test-0 .. -3, chosen by the CTest resource allocated to the test), so that tests never
// touch a user's server and a stale slot of an earlier crash is reclaimed by the next clean run.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct JackServer {
    pid_t pid = -1;
    std::string name;
    unsigned rate = 0;
    unsigned period = 0;
};

// The pool name for this test process.
std::string jack_pool_name();

// A JACK client name of this test process: `role`, then the process id. jackd names a client's
// notification socket after the client and the user only (/dev/shm/jack_<name>_<uid>_0), not after
// the server, so two clients of one name that open at the same time on two servers take each
// other's socket and one of them fails to open. The tests of other servers run in other processes.
std::string jack_client_name(const std::string& role);

// Starts the server and waits until a client can connect (at most 10 s, longer in a sanitizer build). Sets
// JACK_DEFAULT_SERVER and JACK_NO_START_SERVER in this process's environment, so that child processes and
// clients opened here reach it and never start a server of their own. Returns false on failure.
bool jack_server_start(JackServer* server, unsigned rate = 48000, unsigned period = 256);

// SIGTERM and wait; one still running after 10 s (longer in a sanitizer build) fails the test and
// is killed.
void jack_server_stop(JackServer* server);

// Changes the server's period size (jack_set_buffer_size through a short-lived client).
bool jack_server_set_period(JackServer* server, unsigned period);

// The server's ports, each with the ports connected to it.
using JackPortList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Asks the server through a short-lived client in a child process, which is ended at a deadline:
// a JACK call can block for good once the server has stopped answering, and a test must fail then,
// not hang. A probe that outlives its deadline fails the test. False if the server did not answer.
bool jack_server_ports(JackPortList* list);
// Whether the server has the port "<client>:<port>".
bool jack_server_has_port(const std::string& name);
// Whether the port `from` is connected to the port `to`.
bool jack_server_ports_connected(const std::string& from, const std::string& to);

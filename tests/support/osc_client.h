#pragma once
// An OSC peer for the tests: a UDP socket of its own bound to a loopback address, which sends
// messages to a server and receives what comes back (answers, pushes), each with the time it
// arrived. liblo only builds and reads the messages, so the socket stays where the test puts it.

#include <lo/lo.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

struct OscReceived {
    std::string path;
    std::string types;
    std::vector<std::string> args;  // strings as they are, numbers in decimal ("%g" for floats)
    std::chrono::steady_clock::time_point at;
};

struct OscClient {
    int fd = -1;
    int port = 0;                  // our own, for "osc.udp://127.0.0.1:<port>/"
    sockaddr_storage server{};     // where send goes
    socklen_t server_length = 0;
    std::vector<OscReceived> received;
};

// Binds to `address` (a loopback address) on a free port; false on failure.
bool osc_client_open(OscClient* client, const char* address = "127.0.0.1");
void osc_client_close(OscClient* client);
// Where the messages go: `address`:`port` (loopback only).
bool osc_client_target(OscClient* client, const char* address, int port);
// Our own URL, for subscribe and get.
std::string osc_client_url(const OscClient* client);
// Sends one message with `types` and the arguments (liblo's varargs: int32 for i, double for f,
// const char* for s). The send's result: false when the kernel refused it (a port refused).
#define osc_client_send(client, path, ...) osc_client_send_args(client, path, __VA_ARGS__, LO_ARGS_END)
bool osc_client_send_args(OscClient* client, const char* path, const char* types, ...);
// Receives what arrives within `ms` (returns at once when `ms` is 0 and nothing waits).
void osc_client_pump(OscClient* client, int ms);
// Waits up to `ms` for a message with `path` at or after position `from`; its position or -1.
int osc_client_wait(OscClient* client, const std::string& path, int ms, size_t from = 0);
// A free UDP port on 127.0.0.1 at the moment of asking.
int osc_free_port();

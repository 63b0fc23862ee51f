#pragma once
// A small session manager of our own for the tests: an OSC server on loopback (liblo) that
// records every message it receives and sends the manager's requests to the client that
// announced itself.

#include <lo/lo.h>

#include <string>
#include <vector>

struct OscMessage {
    std::string path;
    std::string types;
    std::vector<std::string> args;  // strings as they are, integers in decimal
};

struct NsmTestServer {
    lo_server server = nullptr;
    std::string url;
    std::vector<OscMessage> received;
    lo_address client = nullptr;  // the source of the last announce
};

// Opens the server on a free UDP port of 127.0.0.1; false on failure.
bool nsm_test_server_start(NsmTestServer* s);
void nsm_test_server_stop(NsmTestServer* s);

// Receives until a message with `path` (and, if given, `first_arg` as its first argument) has
// arrived at or after position `from` of `received`, or `timeout_ms` passed. Returns its position
// or -1.
int nsm_test_server_wait(NsmTestServer* s, const std::string& path, int timeout_ms, size_t from = 0,
                         const std::string& first_arg = "");
// Receives whatever arrives within `ms`.
void nsm_test_server_pump(NsmTestServer* s, int ms);

// Sends to the announced client: the open request, the save request, and the announce's reply.
bool nsm_test_server_open(NsmTestServer* s, const std::string& path, const std::string& client_id);
bool nsm_test_server_save(NsmTestServer* s);
bool nsm_test_server_welcome(NsmTestServer* s);
// Refuses the announce with /error and `code`.
bool nsm_test_server_refuse(NsmTestServer* s, int code, const std::string& message);

// A stranger: sends `path` with string arguments `args` to the announced client from a socket of
// its own bound to `source_ip` (a loopback address), `count` times. Returns the port it sent from,
// or -1.
int nsm_test_stranger_send(NsmTestServer* s, const std::string& source_ip, const std::string& path,
                           const std::vector<std::string>& args, int count = 1);

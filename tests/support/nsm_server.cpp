/*
 * Plays the session manager's end of the NSM dialogue over UDP with liblo, so that a test can
 * script what a client is told and see what it sends. The server has no thread of its own:
 * messages are taken in only during pump or wait, which run the handler on the calling thread and
 * append to `received`. A client's announce sets the address that all the sending calls use; until
 * one has been taken in, they fail.
 */
#include "nsm_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// liblo packs arguments as they lie in the message, so an argument may be misaligned for lo_arg:
// read its bytes instead of its members.
std::string string_arg(lo_arg* arg) { return reinterpret_cast<const char*>(arg); }

// liblo has converted the arguments to host byte order before it calls a handler, so the copied
// bytes are the value itself.
int32_t int_arg(lo_arg* arg) {
    int32_t value;
    memcpy(&value, arg, sizeof value);
    return value;
}

int record_message(const char* path, const char* types, lo_arg** argv, int argc, lo_message msg, void* data) {
    NsmTestServer* s = static_cast<NsmTestServer*>(data);
    OscMessage m;
    m.path = path;
    m.types = types;
    for (int i = 0; i < argc; i++) {
        switch (types[i]) {
            case 's': m.args.push_back(string_arg(argv[i])); break;
            case 'i': m.args.push_back(std::to_string(int_arg(argv[i]))); break;
            // A placeholder keeps `args` in step with `types`: "sfi" with "a", 0.5 and 7 becomes
            // "a", "?", "7".
            default: m.args.push_back("?"); break;
        }
    }
    if (m.path == "/nsm/server/announce") {
        // A repeated announce replaces the address, so later sends go to the latest client.
        if (s->client) lo_address_free(s->client);
        // The source address belongs to the message and goes away with it, hence the copy by way
        // of its URL, a string the caller must free.
        char* source = lo_address_get_url(lo_message_get_source(msg));
        s->client = lo_address_new_from_url(source);
        free(source);
    }
    s->received.push_back(m);
    return 0;
}

}  // namespace

bool nsm_test_server_start(NsmTestServer* s) {
    // A null port lets the system pick a free one; the URL below reports it.
    s->server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    if (!s->server) return false;
    // Not inherited by the program under test, whose sockets the tests look at.
    int fd = lo_server_get_socket_fd(s->server);
    if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // Null for path and types matches every message, so unexpected ones are recorded too.
    lo_server_add_method(s->server, nullptr, nullptr, record_message, s);
    s->url = "osc.udp://127.0.0.1:" + std::to_string(lo_server_get_port(s->server)) + "/";
    return true;
}

void nsm_test_server_stop(NsmTestServer* s) {
    if (s->client) lo_address_free(s->client);
    s->client = nullptr;
    if (s->server) lo_server_free(s->server);
    s->server = nullptr;
}

void nsm_test_server_pump(NsmTestServer* s, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) lo_server_recv_noblock(s->server, 10);
}

// Returns the index in `received`, so passing that index plus one as `from` finds the next match.
// An empty `first_arg` accepts any arguments, or none.
int nsm_test_server_wait(NsmTestServer* s, const std::string& path, int timeout_ms, size_t from,
                         const std::string& first_arg) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t k = from; k < s->received.size(); k++) {
            const OscMessage& m = s->received[k];
            if (m.path == path && (first_arg.empty() || (!m.args.empty() && m.args[0] == first_arg)))
                return static_cast<int>(k);
        }
        // Checked after the scan, so a message already recorded is found even with a timeout of 0,
        // and one taken in by the last receive still counts.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        lo_server_recv_noblock(s->server, 10);
    }
}

// Sending from the server's own socket gives the message the source address that the client
// announced itself to. True means only that it was sent, not that the client has acted on it.
bool nsm_test_server_open(NsmTestServer* s, const std::string& path, const std::string& client_id) {
    return s->client && lo_send_from(s->client, s->server, LO_TT_IMMEDIATE, "/nsm/client/open", "sss",
                                     path.c_str(), "Test session", client_id.c_str()) >= 0;
}

bool nsm_test_server_save(NsmTestServer* s) {
    return s->client && lo_send_from(s->client, s->server, LO_TT_IMMEDIATE, "/nsm/client/save", "") >= 0;
}

bool nsm_test_server_welcome(NsmTestServer* s) {
    return s->client && lo_send_from(s->client, s->server, LO_TT_IMMEDIATE, "/reply", "ssss",
                                     "/nsm/server/announce", "Welcome", "test-nsm", ":server-control:") >= 0;
}

bool nsm_test_server_refuse(NsmTestServer* s, int code, const std::string& message) {
    return s->client && lo_send_from(s->client, s->server, LO_TT_IMMEDIATE, "/error", "sis",
                                     "/nsm/server/announce", code, message.c_str()) >= 0;
}

// Sends from a socket of its own, so the client sees a source other than the server's. Returns the
// source port in host byte order, or -1 on failure.
int nsm_test_stranger_send(NsmTestServer* s, const std::string& source_ip, const std::string& path,
                           const std::vector<std::string>& args, int count) {
    if (!s->client) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    sockaddr_in to = local;
    socklen_t length = sizeof local;
    // The port in `local` is still 0 at the bind, so the system chooses one, and getsockname
    // writes it back for the return value.
    bool ready = inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr) == 1 &&
                 bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                 inet_pton(AF_INET, lo_address_get_hostname(s->client), &to.sin_addr) == 1;
    to.sin_port = htons(static_cast<uint16_t>(atoi(lo_address_get_port(s->client))));
    lo_message message = lo_message_new();
    for (const std::string& arg : args) lo_message_add_string(message, arg.c_str());
    size_t size = 0;
    // Given no buffer, liblo allocates one, which is freed below.
    void* packet = ready ? lo_message_serialise(message, path.c_str(), nullptr, &size) : nullptr;
    lo_message_free(message);
    bool sent = packet != nullptr;
    // Stops at the first failed send; a `count` of 0 sends nothing and still returns the port.
    for (int k = 0; sent && k < count; k++)
        if (sendto(fd, packet, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) sent = false;
    free(packet);
    close(fd);
    return sent ? ntohs(local.sin_port) : -1;
}

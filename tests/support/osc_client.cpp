/*
 * Gives a test one unconnected UDP socket as an OSC endpoint. Opening binds it and notes its port,
 * and a send serialises one liblo message to the stored target, so open and target come before the
 * first send. Only the pump reads the socket: it appends to `received`, which the wait searches
 * between short pumps. Nothing is locked, so one thread uses a client at a time.
 */
#include "osc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Parses literal addresses only, IPv4 first and then IPv6, with no name lookup: "localhost" gives
// false. Zeroing `out` first leaves the fields not set here, such as the IPv6 scope, at 0.
bool numeric_address(const char* address, int port, sockaddr_storage* out, socklen_t* length) {
    *out = {};
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof(sockaddr_in);
        return true;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// liblo's arguments lie at 4-byte alignment: read by their bytes.
template <class T>
T value_of(const lo_arg* arg) {
    T value;
    memcpy(&value, arg, sizeof value);
    return value;
}

// "%g" keeps six significant digits, so a float 0.1 reads "0.1" while 1234567 reads "1.23457e+06".
// A type not listed gives its own letter and its argument is not read: T becomes "T".
std::string argument_text(char type, lo_arg* arg) {
    char text[64];
    switch (type) {
        case 'i': snprintf(text, sizeof text, "%d", value_of<int32_t>(arg)); return text;
        case 'h': snprintf(text, sizeof text, "%lld", static_cast<long long>(value_of<int64_t>(arg))); return text;
        case 'f': snprintf(text, sizeof text, "%g", value_of<float>(arg)); return text;
        case 'd': snprintf(text, sizeof text, "%g", value_of<double>(arg)); return text;
        case 's':
        case 'S': return reinterpret_cast<const char*>(arg);
        default: return std::string(1, type);
    }
}

}  // namespace

bool osc_client_open(OscClient* client, const char* address) {
    sockaddr_storage own;
    socklen_t length;
    if (!numeric_address(address, 0, &own, &length)) return false;
    client->fd = socket(own.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client->fd < 0) return false;
    // Room for a burst of answers while the test is busy sending.
    int bytes = 4 << 20;
    setsockopt(client->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Port 0 lets the kernel choose; getsockname reads the choice back. A failure from here on
    // leaves `fd` set, so osc_client_close still has the socket to release.
    if (bind(client->fd, reinterpret_cast<sockaddr*>(&own), length) != 0) return false;
    if (getsockname(client->fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
    client->port = ntohs(own.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(own).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(own).sin6_port);
    return true;
}

void osc_client_close(OscClient* client) {
    if (client->fd >= 0) close(client->fd);
    client->fd = -1;
}

bool osc_client_target(OscClient* client, const char* address, int port) {
    return numeric_address(address, port, &client->server, &client->server_length);
}

std::string osc_client_url(const OscClient* client) {
    return "osc.udp://127.0.0.1:" + std::to_string(client->port) + "/";
}

// Call it through the macro, which appends the LO_ARGS_END that liblo looks for after the last
// argument. When liblo rejects the arguments, nothing is sent and the result is false.
bool osc_client_send_args(OscClient* client, const char* path, const char* types, ...) {
    lo_message message = lo_message_new();
    va_list args;
    va_start(args, types);
    int added = lo_message_add_varargs(message, types, args);
    va_end(args);
    bool sent = false;
    if (added == 0) {
        size_t length = 0;
        void* data = lo_message_serialise(message, path, nullptr, &length);
        sent = data && sendto(client->fd, data, length, 0, reinterpret_cast<sockaddr*>(&client->server),
                              client->server_length) == static_cast<ssize_t>(length);
        free(data);
    }
    lo_message_free(message);
    return sent;
}

void osc_client_pump(OscClient* client, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait = {client->fd, POLLIN, 0};
        // Past the deadline the timeout is 0, so datagrams already queued are still read and the
        // function returns once none is waiting.
        if (poll(&wait, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) return;
        char buffer[65536];
        ssize_t n = recv(client->fd, buffer, sizeof buffer, 0);
        if (n <= 0) continue;  // a refused datagram of ours reported here
        int result = 0;
        lo_message message = lo_message_deserialise(buffer, static_cast<size_t>(n), &result);
        if (!message) continue;
        OscReceived r;
        // Taken when the datagram is read: one that sat in the socket while nobody pumped is
        // stamped later than it came in.
        r.at = std::chrono::steady_clock::now();
        char* path = lo_get_path(buffer, n);
        r.path = path ? path : "";
        r.types = lo_message_get_types(message);
        lo_arg** argv = lo_message_get_argv(message);
        // argv points into the message, so the texts are copied out before it is freed.
        for (size_t k = 0; k < r.types.size(); k++) r.args.push_back(argument_text(r.types[k], argv[k]));
        lo_message_free(message);
        client->received.push_back(r);
    }
}

int osc_client_wait(OscClient* client, const std::string& path, int ms, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Searching before the clock is checked also finds what the last pump brought in. With
        // `ms` 0 only this search runs and the socket is not read.
        for (size_t k = from; k < client->received.size(); k++)
            if (client->received[k].path == path) return static_cast<int>(k);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        // A pump does not stop at a match, so short slices bound the delay: a wait of 50 ms pumps
        // for about 20, 20 and 10.
        osc_client_pump(client, static_cast<int>(left.count() < 20 ? left.count() : 20));
    }
}

// Returns 0 on failure. The socket is closed before returning, so that a server can bind the port.
int osc_free_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

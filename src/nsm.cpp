// The session manager's client over OSC: liblo builds and reads the messages, our own UDP socket
// carries them. liblo's servers listen on every interface; ours listens on the one that leads to
// the manager, and takes messages from the manager's address and port only.

#include "nsm.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "session.h"
#include "text.h"

namespace {

// liblo packs arguments as they lie in the message, so a string argument may be misaligned for
// lo_arg: take its bytes, not the member.
const char* string_arg(lo_arg* arg) { return reinterpret_cast<const char*>(arg); }

constexpr const char* APPLICATION_NAME = "Ostinel";
constexpr const char* CAPABILITIES = ":message:dirty:";
constexpr int API_MAJOR = 1;
constexpr int API_MINOR = 1;
// A save the manager asks for may write every clip: long enough for 64 full ones.
constexpr int SAVE_TIMEOUT_MS = 20000;
// The largest datagram UDP carries.
constexpr size_t PACKET_MAX = 65536;

// Sends one message to the manager from our socket, so that its answers come back to it.
void send_message(Nsm* nsm, const char* path, lo_message message) {
    if (!message) return;
    size_t size = 0;
    void* packet = lo_message_serialise(message, path, nullptr, &size);
    if (packet) {
        std::lock_guard<std::mutex> guard(nsm->send_lock);
        (void)!sendto(nsm->socket_fd, packet, size, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&nsm->manager_address), nsm->manager_length);
        free(packet);
    }
    lo_message_free(message);
}

void send_reply(Nsm* nsm, const char* to, const char* text) {
    lo_message message = lo_message_new();
    lo_message_add_string(message, to);
    lo_message_add_string(message, text);
    send_message(nsm, "/reply", message);
}

void send_error(Nsm* nsm, const char* to, int32_t code, const char* text) {
    lo_message message = lo_message_new();
    lo_message_add_string(message, to);
    lo_message_add_int32(message, code);
    lo_message_add_string(message, text);
    send_message(nsm, "/error", message);
}

// A control character (C0, DEL or the UTF-8 form of a C1): what no client name may hold.
bool has_control_bytes(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return true;
        if (p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return true;
    }
    return false;
}

void on_open(Nsm* nsm, lo_arg** argv) {
    const char* path = string_arg(argv[0]);
    const char* client_id = string_arg(argv[2]);
    // The client id becomes the JACK client name and is printed; the path is made a directory.
    if (path[0] != '/') {
        send_error(nsm, "/nsm/client/open", NSM_ERR_BAD_PROJECT, "The session path must be absolute");
        return;
    }
    if (!client_id[0] || has_control_bytes(client_id)) {
        send_error(nsm, "/nsm/client/open", NSM_ERR_GENERAL, "The client_id is empty or holds control characters");
        return;
    }
    std::unique_lock<std::mutex> guard(nsm->lock);
    if (nsm->opened) {
        guard.unlock();
        // Switching to another session would need a new JACK client: not offered (no :switch:).
        send_error(nsm, "/nsm/client/open", NSM_ERR_NOT_NOW, "A session is already open");
        return;
    }
    nsm->opened = true;
    nsm->path = path;
    nsm->client_id = client_id;
    guard.unlock();
    sem_post(&nsm->event);
}

void on_save(Nsm* nsm) {
    Engine* engine = nsm->engine.load();
    uint32_t ticket = 0;
    if (!engine) {
        send_error(nsm, "/nsm/client/save", NSM_ERR_NO_SESSION_OPEN, "No session open");
        return;
    }
    if (session_request_save(engine, true, &ticket) != 0 ||
        session_wait_saved(engine, ticket, SAVE_TIMEOUT_MS) != 0) {
        send_error(nsm, "/nsm/client/save", NSM_ERR_GENERAL, "The session could not be saved");
        return;
    }
    send_reply(nsm, "/nsm/client/save", "Saved");
}

void on_error(Nsm* nsm, lo_arg** argv) {
    if (strcmp(string_arg(argv[0]), "/nsm/server/announce") != 0) return;
    std::unique_lock<std::mutex> guard(nsm->lock);
    nsm->refused = true;
    nsm->refusal = string_arg(argv[2]);
    guard.unlock();
    sem_post(&nsm->event);
}

// Everything else the manager sends (the announce's reply, session_is_loaded, GUI requests) needs
// no answer.
void dispatch(Nsm* nsm, char* packet, size_t size) {
    // The path is the packet's first string; bundles are not part of the protocol.
    if (size == 0 || packet[0] != '/' || !memchr(packet, '\0', size)) return;
    int result = 0;
    lo_message message = lo_message_deserialise(packet, size, &result);
    if (!message) return;
    const char* types = lo_message_get_types(message);
    lo_arg** argv = lo_message_get_argv(message);
    if (!types) types = "";
    if (strcmp(packet, "/nsm/client/open") == 0 && strcmp(types, "sss") == 0)
        on_open(nsm, argv);
    else if (strcmp(packet, "/nsm/client/save") == 0 && types[0] == '\0')
        on_save(nsm);
    else if (strcmp(packet, "/error") == 0 && strcmp(types, "sis") == 0)
        on_error(nsm, argv);
    lo_message_free(message);
}

bool same_peer(const sockaddr_storage& a, socklen_t a_length, const Nsm* nsm) {
    const sockaddr_storage& b = nsm->manager_address;
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const sockaddr_in& x = reinterpret_cast<const sockaddr_in&>(a);
        const sockaddr_in& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6& x = reinterpret_cast<const sockaddr_in6&>(a);
        const sockaddr_in6& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return a_length == nsm->manager_length && memcmp(&a, &b, a_length) == 0;
}

void report_stranger(Nsm* nsm, const sockaddr_storage& from, socklen_t length) {
    if (nsm->stranger_reported) return;
    nsm->stranger_reported = true;
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    fprintf(stderr, "Ignoring OSC messages from %s port %s: not the session manager\n", host, port);
}

void* receive_loop(void* arg) {
    Nsm* nsm = static_cast<Nsm*>(arg);
    char* packet = static_cast<char*>(malloc(PACKET_MAX));
    if (!packet) return nullptr;
    for (;;) {
        pollfd fds[2] = {{nsm->socket_fd, POLLIN, 0}, {nsm->stop_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage from;
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(nsm->socket_fd, packet, PACKET_MAX, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        if (!same_peer(from, length, nsm)) {
            report_stranger(nsm, from, length);
            continue;
        }
        dispatch(nsm, packet, static_cast<size_t>(n));
    }
    free(packet);
    return nullptr;
}

bool start_thread_without_signals(Nsm* nsm) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int started = pthread_create(&nsm->thread, nullptr, receive_loop, nsm);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started == 0;
}

// The manager's address from its URL, and a socket bound to the local address that leads to it
// (loopback for a manager on loopback), on a port of its own.
bool open_socket(Nsm* nsm, const char* url) {
    lo_address parsed = lo_address_new_from_url(url);
    if (!parsed) return false;
    bool udp = lo_address_get_protocol(parsed) == LO_UDP;
    const char* host = lo_address_get_hostname(parsed);
    const char* port = lo_address_get_port(parsed);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    bool resolved = udp && host && port && getaddrinfo(host, port, &hints, &found) == 0 && found;
    lo_address_free(parsed);
    if (!resolved) return false;
    memcpy(&nsm->manager_address, found->ai_addr, found->ai_addrlen);
    nsm->manager_length = found->ai_addrlen;
    int family = found->ai_family;
    freeaddrinfo(found);

    sockaddr_storage local;
    socklen_t local_length = sizeof local;
    int probe = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool routed = probe >= 0 &&
                  connect(probe, reinterpret_cast<const sockaddr*>(&nsm->manager_address), nsm->manager_length) == 0 &&
                  getsockname(probe, reinterpret_cast<sockaddr*>(&local), &local_length) == 0;
    if (probe >= 0) close(probe);
    if (!routed) return false;
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
    else if (family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
    nsm->socket_fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nsm->socket_fd < 0) return false;
    return bind(nsm->socket_fd, reinterpret_cast<const sockaddr*>(&local), local_length) == 0;
}

}  // namespace

int nsm_start(Nsm* nsm, const char* url, const char* executable) {
    if (!nsm || !url || !executable) return -1;
    if (sem_init(&nsm->event, 0, 0) != 0) return -1;
    nsm->event_ready = true;
    if (!open_socket(nsm, url) || pipe2(nsm->stop_pipe, O_CLOEXEC) != 0 || !start_thread_without_signals(nsm)) {
        fprintf(stderr, "Cannot reach the session manager at %s\n", url);
        return -1;
    }
    nsm->thread_running = true;
    const char* slash = strrchr(executable, '/');
    const char* name = slash ? slash + 1 : executable;
    lo_message announce = lo_message_new();
    lo_message_add_string(announce, APPLICATION_NAME);
    lo_message_add_string(announce, CAPABILITIES);
    lo_message_add_string(announce, name);
    lo_message_add_int32(announce, API_MAJOR);
    lo_message_add_int32(announce, API_MINOR);
    lo_message_add_int32(announce, static_cast<int32_t>(getpid()));
    size_t size = 0;
    void* packet = lo_message_serialise(announce, "/nsm/server/announce", nullptr, &size);
    lo_message_free(announce);
    ssize_t sent = -1;
    if (packet) {
        std::lock_guard<std::mutex> guard(nsm->send_lock);
        sent = sendto(nsm->socket_fd, packet, size, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&nsm->manager_address), nsm->manager_length);
        free(packet);
    }
    if (sent < 0) {
        fprintf(stderr, "Cannot reach the session manager at %s\n", url);
        return -1;
    }
    return 0;
}

int nsm_wait_open(Nsm* nsm, bool (*signalled)(void)) {
    for (;;) {
        // A signal ends the wait; `signalled` tells, looked at every tenth of a second.
        if (signalled()) return -2;
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_sec++;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        if (sem_timedwait(&nsm->event, &until) != 0) continue;
        std::lock_guard<std::mutex> guard(nsm->lock);
        if (nsm->refused) {
            std::string shown(TEXT_ESCAPED_SIZE(nsm->refusal.size()), '\0');
            text_escape_controls(nsm->refusal.c_str(), shown.data(), shown.size());
            fprintf(stderr, "The session manager refused the announce: %s\n", shown.c_str());
            return -1;
        }
        if (nsm->opened) return 0;
    }
}

void nsm_answer_open(Nsm* nsm, Engine* engine, int32_t code, const char* message) {
    if (!nsm || !nsm->thread_running) return;
    if (code == 0) {
        nsm->engine.store(engine);
        send_reply(nsm, "/nsm/client/open", message);
    } else {
        send_error(nsm, "/nsm/client/open", code, message);
    }
}

void nsm_report_dirty(void* arg, bool dirty) {
    Nsm* nsm = static_cast<Nsm*>(arg);
    if (!nsm || !nsm->thread_running) return;
    send_message(nsm, dirty ? "/nsm/client/is_dirty" : "/nsm/client/is_clean", lo_message_new());
}

void nsm_stop(Nsm* nsm) {
    if (!nsm || !nsm->thread_running) return;
    nsm->engine.store(nullptr);
    // The receiver finishes the request it is answering (a save), then sees the stop.
    (void)!write(nsm->stop_pipe[1], "x", 1);
    pthread_join(nsm->thread, nullptr);
    nsm->thread_running = false;
}

void nsm_cleanup(Nsm* nsm) {
    if (!nsm) return;
    nsm_stop(nsm);
    for (int& fd : nsm->stop_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (nsm->socket_fd >= 0) close(nsm->socket_fd);
    nsm->socket_fd = -1;
    if (nsm->event_ready) sem_destroy(&nsm->event);
    nsm->event_ready = false;
}

/*
 * Connects a test client's callbacks to JACK and takes the client down again, with
 * ThreadSanitizer's ignore calls compiled in only when that sanitizer is on.
 */
#include "jack_peer.h"

#if defined(__SANITIZE_THREAD__)
#define PEER_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Nested, because a preprocessor without __has_feature could not parse the call.
#define PEER_UNDER_TSAN 1
#endif
#endif

#ifdef PEER_UNDER_TSAN
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

void jack_peer_ignore_begin() { __tsan_ignore_thread_begin(); }
void jack_peer_ignore_end() { __tsan_ignore_thread_end(); }
#else
void jack_peer_ignore_begin() {}
void jack_peer_ignore_end() {}
#endif

static int count_xrun(void* arg) {
    static_cast<std::atomic<uint32_t>*>(arg)->fetch_add(1);
    return 0;
}

bool jack_peer_activate(jack_client_t* client, JackProcessCallback process, void* peer,
                        std::atomic<uint32_t>* xruns) {
    // JACK accepts callbacks only while the client is inactive, so activation comes last.
    jack_set_process_callback(client, process, peer);
    if (xruns) jack_set_xrun_callback(client, count_xrun, xruns);
    return jack_activate(client) == 0;
}

void jack_peer_close(jack_client_t* client) {
    if (!client) return;
    jack_deactivate(client);
    jack_client_close(client);
}

std::string jack_peer_port(jack_client_t* client, const char* port) {
    // Asks JACK for the name, which may differ from the one requested.
    return std::string(jack_get_client_name(client)) + ":" + port;
}

#pragma once
// Plumbing for the test clients that play against the engine under a private server: a process
// callback ThreadSanitizer ignores, an xrun counter, activation, port names, a poll, and a
// fixture holding the server and the engine.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine_internal.h"
#include "jack_server.h"
#include "wait.h"

// Brackets a peer's process callback. JACK hands the port buffers between the clients through
// futexes in shared memory, which ThreadSanitizer cannot see; the engine's own threads stay checked.
void jack_peer_ignore_begin();
void jack_peer_ignore_end();

// Ends the bracket as it leaves scope: also when JACK cancels the client's thread inside the
// callback at deactivation, which unwinds the stack.
struct JackPeerIgnored {
    JackPeerIgnored() { jack_peer_ignore_begin(); }
    ~JackPeerIgnored() { jack_peer_ignore_end(); }
    JackPeerIgnored(const JackPeerIgnored&) = delete;
    JackPeerIgnored& operator=(const JackPeerIgnored&) = delete;
};

// The process callback that runs `Part` of the peer record passed as its argument.
template <class Peer, void (Peer::*Part)(jack_nframes_t)>
int jack_peer_process(jack_nframes_t nframes, void* arg) {
    JackPeerIgnored ignored;
    (static_cast<Peer*>(arg)->*Part)(nframes);
    return 0;
}

// Sets the process callback (with `peer` as its argument) and, unless `xruns` is null, an xrun
// callback that counts into `xruns`; then activates the client. False if activation failed.
bool jack_peer_activate(jack_client_t* client, JackProcessCallback process, void* peer,
                        std::atomic<uint32_t>* xruns);

// Deactivates and closes the client, if there is one.
void jack_peer_close(jack_client_t* client);

// "<client>:<port>" for a port of `client`.
std::string jack_peer_port(jack_client_t* client, const char* port);

// The private server and the engine under test as a client of it. A test's TearDown closes its
// own clients first and then calls this one, which stops the engine (if it was initialised) and
// the server.
class JackEngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (engine_ready) {
            engine_stop(engine.get());
            engine_cleanup(engine.get());
        }
        jack_server_stop(&server);
    }

    // Initialises and starts the engine as client `name`; use under ASSERT_NO_FATAL_FAILURE.
    void start_engine(const char* role) {
        ASSERT_EQ(engine_init(engine.get(), jack_client_name(role).c_str()), 0);
        engine_ready = true;
        ASSERT_EQ(engine_start(engine.get()), 0);
    }

    JackServer server;
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
    bool engine_ready = false;
};

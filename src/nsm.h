#pragma once
// The session manager's client (NSM, API 1.1), over OSC on a socket and a thread of our own. When
// NSM_URL is set the program announces itself and opens nothing until the manager sends
// /nsm/client/open: then the client_id becomes the JACK client name and the path the session
// directory. Saves the manager asks for go through the session's worker; the worker's dirty and
// clean reports go back to the manager.

#include <lo/lo.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine.h"

// The protocol's error codes.
enum NsmError : int32_t {
    NSM_ERR_GENERAL = -1,
    NSM_ERR_INCOMPATIBLE_API = -2,
    NSM_ERR_BLACKLISTED = -3,
    NSM_ERR_LAUNCH_FAILED = -4,
    NSM_ERR_NO_SUCH_FILE = -5,
    NSM_ERR_NO_SESSION_OPEN = -6,
    NSM_ERR_UNSAVED_CHANGES = -7,
    NSM_ERR_NOT_NOW = -8,
    NSM_ERR_BAD_PROJECT = -9,
    NSM_ERR_CREATE_FAILED = -10,
};

struct Nsm {
    // Our UDP socket, bound to the local address that leads to the manager, and the manager's
    // address: datagrams from anywhere else are ignored (and reported once).
    int socket_fd = -1;
    sockaddr_storage manager_address = {};
    socklen_t manager_length = 0;
    pthread_t thread = {};  // receives and answers the manager's requests
    bool thread_running = false;
    int stop_pipe[2] = {-1, -1};
    bool stranger_reported = false;  // the receiver's
    std::mutex send_lock;            // replies (the receiver) and dirty reports (the worker)
    sem_t event;                     // posted when the manager opens a session or refuses the announce
    bool event_ready = false;
    std::mutex lock;  // guards the fields up to `engine`
    bool opened = false;
    bool refused = false;
    std::string path;
    std::string client_id;
    std::string refusal;
    std::atomic<Engine*> engine{nullptr};  // set while saves may be requested
};

// Opens the socket, starts the receiving thread (SIGINT and SIGTERM blocked in it, so that they
// reach the front end) and announces the program to the manager at `url` (osc.udp only). Returns
// -1 with a message on failure. An open whose path is not absolute, or whose client_id is empty
// or holds control characters, is refused with the protocol's error, and the wait goes on.
int nsm_start(Nsm* nsm, const char* url, const char* executable);
// Waits for /nsm/client/open: 0 when it came (path and client_id are set), -1 when the manager
// refused the announce (reported), -2 when `signalled` says a signal came, which it asks every
// tenth of a second.
int nsm_wait_open(Nsm* nsm, bool (*signalled)(void));
// Answers the open: /reply when `code` is 0, else /error with the code and message. With an engine
// given, the manager's saves are taken from now on.
void nsm_answer_open(Nsm* nsm, Engine* engine, int32_t code, const char* message);
// A SessionDirtyCallback: tells the manager whether the set has unsaved changes.
void nsm_report_dirty(void* nsm, bool dirty);
// Stops taking requests and waits for the receiving thread; a save being answered is finished first.
void nsm_stop(Nsm* nsm);
// Frees the rest, once nothing reports anymore (after engine_stop).
void nsm_cleanup(Nsm* nsm);

// The session manager's client over OSC (liblo).

#include "nsm.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "session.h"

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

// Sends from the server thread's own socket, so the manager sees the address it has to answer. The
// caller must not hold send_lock: the mutex is not recursive, and locking it again would deadlock.
void send_reply(Nsm* nsm, const char* to, const char* message) {
    std::lock_guard<std::mutex> guard(nsm->send_lock);
    lo_send_from(nsm->manager, lo_server_thread_get_server(nsm->thread), LO_TT_IMMEDIATE, "/reply", "ss", to,
                 message);
}

void send_error(Nsm* nsm, const char* to, int32_t code, const char* message) {
    std::lock_guard<std::mutex> guard(nsm->send_lock);
    lo_send_from(nsm->manager, lo_server_thread_get_server(nsm->thread), LO_TT_IMMEDIATE, "/error", "sis", to,
                 code, message);
}

// liblo's errors (a socket that fails, a malformed message) are reported and otherwise ignored.
void on_liblo_error(int number, const char* message, const char* where) {
    fprintf(stderr, "OSC error %d: %s (%s)\n", number, message ? message : "", where ? where : "");
}

// Runs on liblo's thread and hands the path and client id to nsm_wait_open through the fields
// under lock and the semaphore. The answer is not sent here but by nsm_answer_open, once the
// outcome is known. opened stays set, so the two strings are written once and a second open gets
// an error.
int on_open(const char*, const char*, lo_arg** argv, int, lo_message, void* data) {
    Nsm* nsm = static_cast<Nsm*>(data);
    std::unique_lock<std::mutex> guard(nsm->lock);
    if (nsm->opened) {
        guard.unlock();
        // Switching to another session would need a new JACK client: not offered (no :switch:).
        send_error(nsm, "/nsm/client/open", NSM_ERR_NOT_NOW, "A session is already open");
        return 0;
    }
    nsm->opened = true;
    nsm->path = string_arg(argv[0]);
    nsm->client_id = string_arg(argv[2]);
    guard.unlock();
    sem_post(&nsm->event);
    return 0;
}

// Blocks liblo's thread until the worker has done the ticket or the timeout passes, so other
// messages from the manager wait meanwhile. A refused request, a failed write and a timeout give
// the manager the same error.
int on_save(const char*, const char*, lo_arg**, int, lo_message, void* data) {
    Nsm* nsm = static_cast<Nsm*>(data);
    Engine* engine = nsm->engine.load();
    uint32_t ticket = 0;
    if (!engine) {
        send_error(nsm, "/nsm/client/save", NSM_ERR_NO_SESSION_OPEN, "No session open");
        return 0;
    }
    if (session_request_save(engine, true, &ticket) != 0 ||
        session_wait_saved(engine, ticket, SAVE_TIMEOUT_MS) != 0) {
        send_error(nsm, "/nsm/client/save", NSM_ERR_GENERAL, "The session could not be saved");
        return 0;
    }
    send_reply(nsm, "/nsm/client/save", "Saved");
    return 0;
}

// An error about the announce wakes nsm_wait_open with the text in argv[2]; errors about other
// messages are dropped, since nothing waits for them.
int on_error(const char*, const char*, lo_arg** argv, int, lo_message, void* data) {
    Nsm* nsm = static_cast<Nsm*>(data);
    if (strcmp(string_arg(argv[0]), "/nsm/server/announce") != 0) return 0;
    std::unique_lock<std::mutex> guard(nsm->lock);
    nsm->refused = true;
    nsm->refusal = string_arg(argv[2]);
    guard.unlock();
    sem_post(&nsm->event);
    return 0;
}

// Everything else the manager sends (the announce's reply, session_is_loaded, GUI requests) needs
// no answer.
int on_other(const char*, const char*, lo_arg**, int, lo_message, void*) { return 0; }

// A new thread inherits its creator's signal mask, so the two signals are blocked just around the
// start, and the caller's mask is put back whether or not the start succeeded.
bool start_thread_without_signals(lo_server_thread thread) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int started = lo_server_thread_start(thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started == 0;
}

}  // namespace

int nsm_start(Nsm* nsm, const char* url, const char* executable) {
    if (!nsm || !url || !executable) return -1;
    if (sem_init(&nsm->event, 0, 0) != 0) return -1;
    nsm->manager = lo_address_new_from_url(url);
    // A null port lets liblo choose a free one; the protocol comes from the manager's address,
    // since a socket of another kind could not reach it.
    nsm->thread = nsm->manager ? lo_server_thread_new_with_proto(
                                     nullptr, lo_address_get_protocol(nsm->manager), on_liblo_error)
                               : nullptr;
    if (!nsm->thread) {
        fprintf(stderr, "Cannot reach the session manager at %s\n", url);
        return -1;
    }
    lo_server_thread_add_method(nsm->thread, "/nsm/client/open", "sss", on_open, nsm);
    lo_server_thread_add_method(nsm->thread, "/nsm/client/save", "", on_save, nsm);
    lo_server_thread_add_method(nsm->thread, "/error", "sis", on_error, nsm);
    // Null path and types match whatever message comes. liblo tries the methods in the order they
    // were added and stops at one returning 0, so this catch-all has to stay last.
    lo_server_thread_add_method(nsm->thread, nullptr, nullptr, on_other, nsm);
    if (!start_thread_without_signals(nsm->thread)) {
        fprintf(stderr, "Cannot reach the session manager at %s\n", url);
        return -1;
    }
    const char* slash = strrchr(executable, '/');
    const char* name = slash ? slash + 1 : executable;
    std::lock_guard<std::mutex> guard(nsm->send_lock);
    if (lo_send_from(nsm->manager, lo_server_thread_get_server(nsm->thread), LO_TT_IMMEDIATE,
                     "/nsm/server/announce", "sssiii", APPLICATION_NAME, CAPABILITIES, name, API_MAJOR,
                     API_MINOR, static_cast<int>(getpid())) < 0) {
        fprintf(stderr, "Cannot reach the session manager at %s\n", url);
        return -1;
    }
    return 0;
}

int nsm_wait_open(Nsm* nsm, bool (*signalled)(void)) {
    for (;;) {
        // A signal ends the wait; `signalled` tells, looked at every tenth of a second.
        if (signalled()) return -2;
        // sem_timedwait takes an absolute CLOCK_REALTIME time with the nanoseconds below one
        // second, hence the carry: 950000000 + 100000000 gives 1050000000, which becomes one
        // second more and 50000000.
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
            fprintf(stderr, "The session manager refused the announce: %s\n", nsm->refusal.c_str());
            return -1;
        }
        if (nsm->opened) return 0;
    }
}

void nsm_answer_open(Nsm* nsm, Engine* engine, int32_t code, const char* message) {
    if (!nsm || !nsm->thread) return;
    if (code == 0) {
        // Stored before the reply goes out: the manager may ask for a save as soon as it has the
        // reply, and on_save refuses while there is no engine.
        nsm->engine.store(engine);
        send_reply(nsm, "/nsm/client/open", message);
    } else {
        send_error(nsm, "/nsm/client/open", code, message);
    }
}

void nsm_report_dirty(void* arg, bool dirty) {
    Nsm* nsm = static_cast<Nsm*>(arg);
    if (!nsm || !nsm->thread) return;
    std::lock_guard<std::mutex> guard(nsm->send_lock);
    lo_send_from(nsm->manager, lo_server_thread_get_server(nsm->thread), LO_TT_IMMEDIATE,
                 dirty ? "/nsm/client/is_dirty" : "/nsm/client/is_clean", "");
}

void nsm_stop(Nsm* nsm) {
    if (!nsm || !nsm->thread) return;
    // From here a new save request gets the no-session error; one that loaded the pointer earlier
    // finishes, because the stop joins liblo's thread. The engine must therefore live until this
    // function returns.
    nsm->engine.store(nullptr);
    lo_server_thread_stop(nsm->thread);
}

void nsm_cleanup(Nsm* nsm) {
    if (!nsm) return;
    // The thread goes before the semaphore and the address, which its handlers use. The nulled
    // pointers make a second call do nothing and nsm_report_dirty return early.
    if (nsm->thread) {
        lo_server_thread_free(nsm->thread);
        nsm->thread = nullptr;
        sem_destroy(&nsm->event);
    }
    if (nsm->manager) {
        lo_address_free(nsm->manager);
        nsm->manager = nullptr;
    }
}

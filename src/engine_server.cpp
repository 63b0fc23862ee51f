// The server connection: a record of the client's connections kept up to date while the server
// runs, and the client opened again, with its ports and connections, when a server of the same
// name comes back after the one it had went away.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine_internal.h"

namespace {

constexpr long RETRY_NS = 1000000000;  // asking for a lost server: once a second
// A closing client's ports go within milliseconds of its connections.
constexpr long DOUBT_NS = 200000000;

// While the server is away every attempt to reach it makes libjack print its own lines on our
// terminal; our one line says it instead. Back, libjack prints as it does by default.
void quiet_jack_line(const char*) {}
void jack_error_line(const char* text) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
}
void jack_info_line(const char* text) {
    fprintf(stdout, "%s\n", text);
    fflush(stdout);
}

// Sleeps until woken, or until `until` when given; then takes every wake posted meanwhile, since
// the pass that follows looks at everything they announce.
void watcher_sleep(Engine* engine, const timespec* until) {
    if (until) {
        while (sem_clockwait(&engine->watcher_wake, CLOCK_MONOTONIC, until) != 0 && errno == EINTR) {
        }
    } else {
        while (sem_wait(&engine->watcher_wake) != 0 && errno == EINTR) {
        }
    }
    while (sem_trywait(&engine->watcher_wake) == 0) {
    }
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool same_connection(const EngineConnection& a, const EngineConnection& b) {
    return a.port == b.port && strcmp(a.other, b.other) == 0;
}

bool holds(const EngineConnections* record, const EngineConnection& entry) {
    for (int i = 0; i < record->count; i++)
        if (same_connection(record->entries[i], entry)) return true;
    return false;
}

// Reads the client's connections into the record. A connection that is gone because its peer went
// away (the port no longer exists: a client quit or restarts, or the server is going) stays in the
// record as pending, wanted back when the peer is; one gone while both ports remain was undone on
// purpose and is forgotten, once `resolve` says that a closing client would have taken its port
// away by now (until then it is doubtful, and not made again).
void record_connections(Engine* engine, bool resolve) {
    EngineConnections* record = engine->connections;
    EngineConnections fresh;
    fresh.count = 0;
    for (int port = 0; port < engine_port_total(); port++) {
        jack_port_t* ours = engine_port(engine, port);
        if (!ours) continue;
        const char** others = jack_port_get_all_connections(engine->client, ours);
        for (int k = 0; others && others[k] && fresh.count < ENGINE_MAX_CONNECTIONS; k++) {
            EngineConnection& entry = fresh.entries[fresh.count++];
            entry.port = port;
            entry.pending = false;
            entry.doubtful = false;
            snprintf(entry.other, sizeof entry.other, "%s", others[k]);
        }
        jack_free(others);
    }
    for (int i = 0; i < record->count && fresh.count < ENGINE_MAX_CONNECTIONS; i++) {
        EngineConnection entry = record->entries[i];
        if (holds(&fresh, entry)) continue;
        if (entry.pending || !jack_port_by_name(engine->client, entry.other)) {
            entry.pending = true;
            entry.doubtful = false;
            fresh.entries[fresh.count++] = entry;
        } else if (!(entry.doubtful && resolve)) {
            entry.doubtful = true;
            fresh.entries[fresh.count++] = entry;
        }
    }
    *record = fresh;
}

bool connect_one(Engine* engine, const EngineConnection& entry) {
    jack_port_t* ours = engine_port(engine, entry.port);
    if (!ours) return false;
    const char* our_name = jack_port_name(ours);
    bool output = (jack_port_flags(ours) & JackPortIsOutput) != 0;
    int result = output ? jack_connect(engine->client, our_name, entry.other)
                        : jack_connect(engine->client, entry.other, our_name);
    return result == 0 || result == EEXIST;
}

bool any_pending(const EngineConnections* record) {
    for (int i = 0; i < record->count; i++)
        if (record->entries[i].pending) return true;
    return false;
}

bool any_doubtful(const EngineConnections* record) {
    for (int i = 0; i < record->count; i++)
        if (record->entries[i].doubtful) return true;
    return false;
}

// Every connection is to be made again (the client was deactivated or opened anew); those still
// in doubt are taken as undone on purpose, as they were before a doubt was kept.
void mark_all_pending(EngineConnections* record) {
    int kept = 0;
    for (int i = 0; i < record->count; i++) {
        if (record->entries[i].doubtful) continue;
        record->entries[kept] = record->entries[i];
        record->entries[kept++].pending = true;
    }
    record->count = kept;
}

// Tries every pending connection whose peer's port is there (looked up in the library, without
// asking the server, which would log each refused attempt); the others stay pending.
void connect_pending(Engine* engine) {
    EngineConnections* record = engine->connections;
    for (int i = 0; i < record->count; i++) {
        EngineConnection& entry = record->entries[i];
        if (!entry.pending || !jack_port_by_name(engine->client, entry.other)) continue;
        if (connect_one(engine, entry)) entry.pending = false;
    }
}

// Opens the client again under the name it had; false while no server answers under it. The dead
// client is closed first, so that the library starts afresh with the new server's shared memory;
// nothing of it stays for the period (its lights port) or the timebase. With `client_lock` held.
bool reopen_client(Engine* engine) {
    if (engine->client) {
        jack_client_close(engine->client);
        engine->client = nullptr;
        engine->controller_out_port = nullptr;
        engine->timebase_held = false;
        engine->transport->drives_jack.store(false);
    }
    jack_status_t status = static_cast<jack_status_t>(0);
    engine->client = jack_client_open(
        engine->client_name, static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (!engine->client) return false;
    if (!engine_attach_client(engine) || engine_activate(engine) != 0) {
        jack_client_close(engine->client);
        engine->client = nullptr;
        return false;
    }
    engine->server_lost.store(false);
    engine->running.store(true);
    // The new server's store knows nothing of the ports' names.
    if (engine->started) engine_ports_publish_metadata(engine);
    jack_set_error_function(jack_error_line);
    jack_set_info_function(jack_info_line);
    engine->gone_reported = false;
    mark_all_pending(engine->connections);
    connect_pending(engine);
    engine->connections_changed.store(true);
    engine_report(false, "JACK server back; reconnected");
    // --timebase-master holds the timebase again, on the internal clock as at the start.
    if (engine->transport->clock_source_atomic.load() == CLOCK_SOURCE_INTERNAL) engine_sync_acquire_timebase(engine);
    return true;
}

void* watcher_main(void* arg) {
    Engine* engine = static_cast<Engine*>(arg);
    pthread_setname_np(pthread_self(), "ostinel-watch");
    timespec next_retry = engine_deadline_after(RETRY_NS);
    timespec doubt_until = {};
    bool doubts = false;
    while (!engine->watcher_stop.load()) {
        // Only a lost server needs asking for without a wake, and doubtful connections deciding;
        // a pending peer wakes the watcher when it registers.
        bool lost = engine->server_lost.load();
        bool active = !lost && engine->process_active.load();
        // --timebase-master also looks once a second whether another client took the timebase.
        bool timebase = active && engine->timebase_master_wanted;
        const timespec* until = lost || timebase ? &next_retry : nullptr;
        if (doubts && (!until || earlier(doubt_until, *until))) until = &doubt_until;
        // A change marked by the watcher itself (a reopened client) is looked at without a wake.
        if (!(active && engine->connections_changed.load())) watcher_sleep(engine, until);
        if (engine->watcher_stop.load()) break;
        bool retry = engine_deadline_passed(next_retry);
        if (retry) next_retry = engine_deadline_after(RETRY_NS);
        std::lock_guard<std::mutex> owner(engine->client_lock);
        if (engine->server_lost.load()) {
            if (!engine->gone_reported) {
                engine->gone_reported = true;
                jack_set_error_function(quiet_jack_line);
                jack_set_info_function(quiet_jack_line);
                engine_report(false, "JACK server gone; waiting for it to come back");
            }
            if (retry) reopen_client(engine);
            continue;
        }
        if (!engine->process_active.load()) continue;
        bool decide = doubts && engine_deadline_passed(doubt_until);
        if (engine->connections_changed.exchange(false) || decide) {
            record_connections(engine, decide);
            if (decide || !doubts) {
                doubts = any_doubtful(engine->connections);
                doubt_until = engine_deadline_after(DOUBT_NS);
            }
        }
        if (engine->peer_registered.exchange(false) && any_pending(engine->connections)) connect_pending(engine);
        if (retry) engine_sync_watch_timebase(engine);
    }
    return nullptr;
}

}  // namespace

void engine_on_port_connect(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) {
    Engine* engine = static_cast<Engine*>(arg);
    // A device plugged in (or a bridge restarted) shows nothing of ours: whatever connects to the
    // lights' port gets the whole surface, sent by the period (refresh_on_connection).
    jack_port_t* lights = engine->controller_out_port;
    if (connect && lights && (jack_port_by_id(engine->client, a) == lights || jack_port_by_id(engine->client, b) == lights))
        engine->controller_connect_pending.store(true);
    engine->connections_changed.store(true);
    engine_watcher_wake(engine);
}

void engine_on_client_registration(const char* name, int registered, void* arg) {
    (void)name;
    if (!registered) return;
    Engine* engine = static_cast<Engine*>(arg);
    engine->peer_registered.store(true);
    engine_watcher_wake(engine);
}

void engine_on_port_registration(jack_port_id_t port, int registered, void* arg) {
    (void)port;
    if (!registered) return;
    Engine* engine = static_cast<Engine*>(arg);
    engine->peer_registered.store(true);
    engine_watcher_wake(engine);
}

void engine_watcher_wake(Engine* engine) { sem_post(&engine->watcher_wake); }

timespec engine_deadline_after(long ns) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += ns;
    t.tv_sec += t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
    return t;
}

bool engine_deadline_passed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void engine_restore_connections(Engine* engine) {
    if (!engine || !engine->connections || engine->connections->count == 0) return;
    mark_all_pending(engine->connections);
    connect_pending(engine);
    engine->connections_changed.store(true);
    engine_watcher_wake(engine);
}

int engine_watcher_start(Engine* engine) {
    if (!engine || engine->watcher_running || !engine->connections) return 0;
    engine->watcher_stop.store(false);
    engine->connections_changed.store(true);
    if (pthread_create(&engine->watcher_thread, nullptr, watcher_main, engine) != 0) return -1;
    engine->watcher_running = true;
    return 0;
}

void engine_watcher_stop(Engine* engine) {
    if (!engine || !engine->watcher_running) return;
    engine->watcher_stop.store(true);
    engine_watcher_wake(engine);
    pthread_join(engine->watcher_thread, nullptr);
    engine->watcher_running = false;
}

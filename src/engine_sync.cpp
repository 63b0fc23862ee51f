// The engine in a JACK studio: JACK's transport queried for the period, requests to it, and the
// timebase held as master. The transport's own side is in transport_sync.cpp.

#include <jack/transport.h>

#include "engine_internal.h"

namespace {

void start_jack_transport(void* arg) { jack_transport_start(static_cast<jack_client_t*>(arg)); }
void stop_jack_transport(void* arg) { jack_transport_stop(static_cast<jack_client_t*>(arg)); }
void locate_jack_transport(void* arg, jack_nframes_t frame) {
    jack_transport_locate(static_cast<jack_client_t*>(arg), frame);
}

// Called by JACK on the process thread, for the frames it asks about.
void timebase_callback(jack_transport_state_t state, jack_nframes_t nframes, jack_position_t* pos,
                       int new_pos, void* arg) {
    (void)state;
    (void)nframes;
    (void)new_pos;
    transport_fill_bbt(static_cast<Engine*>(arg)->transport, pos);
}

}  // namespace

void engine_sync_init(Engine* engine) {
    engine->transport->jack_control = JackTransportControl{start_jack_transport, stop_jack_transport,
                                                           locate_jack_transport, engine->client};
}

void engine_sync_query(Engine* engine, JackTransportView* view) {
    *view = JackTransportView{};
    if (engine->transport->clock_source != CLOCK_SOURCE_JACK) return;
    jack_position_t pos;
    jack_transport_state_t state = jack_transport_query(engine->client, &pos);
    view->rolling = state == JackTransportRolling;
    view->starting = state == JackTransportStarting;
    view->frame = pos.frame;
    view->has_bbt = (pos.valid & JackPositionBBT) != 0;
    if (!view->has_bbt) return;
    view->bar = pos.bar;
    view->beat = pos.beat;
    view->tick = pos.tick;
    view->ticks_per_beat = pos.ticks_per_beat;
    view->beats_per_bar = pos.beats_per_bar;
    view->beats_per_minute = pos.beats_per_minute;
}

void engine_sync_acquire_timebase(Engine* engine) {
    if (!engine->timebase_master_wanted || engine->timebase_held || !engine->client) return;
    if (jack_set_timebase_callback(engine->client, 1, timebase_callback, engine) != 0) {
        // Through the sink: asked for again from the grid, the line shows on its message line.
        engine_report(true, "JACK timebase master already taken");
        return;
    }
    engine->timebase_held = true;
    engine->transport->drives_jack.store(true);
}

void engine_sync_watch_timebase(Engine* engine) {
    if (!engine->timebase_master_wanted || !engine->client) return;
    if (engine->transport->clock_source_atomic.load() != CLOCK_SOURCE_INTERNAL) return;
    // A conditional request succeeds while we hold the timebase or nobody does, and is refused
    // while another client holds it: JACK tells a master nothing when it loses the timebase.
    bool ours = jack_set_timebase_callback(engine->client, 1, timebase_callback, engine) == 0;
    if (ours == engine->timebase_held) return;
    engine->timebase_held = ours;
    engine->transport->drives_jack.store(ours);
    if (!ours) engine_report(true, "JACK timebase master taken by another client");
}

void engine_sync_release_timebase(Engine* engine) {
    if (!engine->timebase_held) return;
    engine->transport->drives_jack.store(false);
    engine->timebase_held = false;
    if (!engine->server_lost.load()) jack_release_timebase(engine->client);
}

void engine_sync_clock_source_chosen(Engine* engine, ClockSource source) {
    // The watcher may be replacing the client meanwhile.
    std::lock_guard<std::mutex> owner(engine->client_lock);
    if (source == CLOCK_SOURCE_INTERNAL)
        engine_sync_acquire_timebase(engine);
    else
        engine_sync_release_timebase(engine);
}

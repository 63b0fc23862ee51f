// The port table and what is made from it.

#include "engine_ports.h"

#include <jack/metadata.h>

#include <cstdint>
#include <cstdio>

#include "engine_internal.h"

namespace {

bool with_master(const Engine* engine) { return engine->master_outputs; }

// A controller profile's lights, or lights driven by a MIDI map.
bool with_lights(const Engine* engine) { return engine->lights.profile != nullptr || engine->lights.tracking; }

constexpr const char* AUDIO = JACK_DEFAULT_AUDIO_TYPE;
constexpr const char* MIDI = JACK_DEFAULT_MIDI_TYPE;
constexpr const char* MIDI_FAILURE = "Failed to register MIDI ports";

// The columns' ports first (in and out of each column together), then the single ports.
constexpr EnginePortRow PORT_ROWS[] = {
    {"audio_in_%d", "Column %d in", AUDIO, false, true, [](Engine* e, int c) { return &e->audio_in_ports[c]; },
     nullptr, PORT_LATENCY_PASS, "Failed to register audio port %d"},
    {"audio_out_%d", "Column %d out", AUDIO, true, true, [](Engine* e, int c) { return &e->audio_out_ports[c]; },
     nullptr, PORT_LATENCY_PASS, "Failed to register audio port %d"},
    {"midi_control_in", "Pads in", MIDI, false, false, [](Engine* e, int) { return &e->midi_in_port; }, nullptr,
     PORT_LATENCY_PASS, MIDI_FAILURE},
    {"midi_scene_in", "Scenes in", MIDI, false, false, [](Engine* e, int) { return &e->midi_scene_in_port; },
     nullptr, PORT_LATENCY_PASS, MIDI_FAILURE},
    {"midi_clock_in", "Clock in", MIDI, false, false, [](Engine* e, int) { return &e->midi_clock_in_port; },
     nullptr, PORT_LATENCY_PASS, MIDI_FAILURE},
    {"midi_out", "MIDI out", MIDI, true, false, [](Engine* e, int) { return &e->midi_out_port; }, nullptr,
     PORT_LATENCY_PASS, MIDI_FAILURE},
    // The lights of a pad controller (--controller, or a map's lights): not on any signal's path.
    {"controller_out", "Controller lights", MIDI, true, false,
     [](Engine* e, int) { return &e->controller_out_port; }, with_lights, PORT_LATENCY_NONE, MIDI_FAILURE},
    // --master: the columns after gain, mute and solo, panned into a stereo pair.
    {"master_out_l", "Master L", AUDIO, true, false, [](Engine* e, int) { return &e->master_out_ports[0]; },
     with_master, PORT_LATENCY_PASS, "Failed to register the master outputs"},
    {"master_out_r", "Master R", AUDIO, true, false, [](Engine* e, int) { return &e->master_out_ports[1]; },
     with_master, PORT_LATENCY_PASS, "Failed to register the master outputs"},
};

constexpr int ROW_COUNT = sizeof PORT_ROWS / sizeof PORT_ROWS[0];

constexpr int count_per_column() {
    int n = 0;
    for (const EnginePortRow& row : PORT_ROWS) n += row.per_column ? 1 : 0;
    return n;
}

constexpr int PER_COLUMN = count_per_column();
constexpr int TOTAL = PER_COLUMN * NUM_CHANNELS + (ROW_COUNT - PER_COLUMN);
static_assert(TOTAL <= ENGINE_PORT_MAX, "raise ENGINE_PORT_MAX for the new ports");

// The k-th row that is (or is not) per column.
const EnginePortRow* nth_row(bool per_column, int k) {
    for (const EnginePortRow& row : PORT_ROWS) {
        if (row.per_column != per_column) continue;
        if (k-- == 0) return &row;
    }
    return nullptr;
}

bool wanted(const EnginePortRow& row, const Engine* engine) { return !row.wanted || row.wanted(engine); }

// The library sends the server each property change without waiting for it, and the server
// passes each on to every client. Asked a question, the server answers only after it has handled
// everything sent before it, so this returns once the changes are out. Until then a short-lived
// client that closes may find a burst of them still unread on its way out: jackd then blocks on
// that client's full notification socket while the client waits for the answer to its close, and
// the whole server hangs.
void wait_for_property_changes(Engine* engine) {
    char* uuid = jack_get_uuid_for_client_name(engine->client, engine->client_name);
    jack_free(uuid);
}

// The store is one per user, and a server of that user that exits takes it away, so a property
// may be gone by now: only one still there is removed (the library complains aloud otherwise).
void remove_own_property(jack_client_t* client, jack_uuid_t uuid, const char* key) {
    char* value = nullptr;
    char* type = nullptr;
    if (jack_get_property(uuid, key, &value, &type) != 0) return;
    jack_free(value);
    jack_free(type);
    jack_remove_property(client, uuid, key);
}

}  // namespace

int engine_port_total(void) { return TOTAL; }

bool engine_port_row(int index, const EnginePortRow** row, int* column) {
    if (index < 0 || index >= TOTAL) return false;
    if (index < PER_COLUMN * NUM_CHANNELS) {
        *row = nth_row(true, index % PER_COLUMN);
        *column = index / PER_COLUMN;
    } else {
        *row = nth_row(false, index - PER_COLUMN * NUM_CHANNELS);
        *column = 0;
    }
    return true;
}

jack_port_t* engine_port(Engine* engine, int index) {
    const EnginePortRow* row;
    int column;
    if (!engine_port_row(index, &row, &column)) return nullptr;
    return *row->member(engine, column);
}

bool engine_ports_register(Engine* engine, bool afresh) {
    for (int index = 0; index < TOTAL; index++) {
        const EnginePortRow* row;
        int column;
        engine_port_row(index, &row, &column);
        jack_port_t** slot = row->member(engine, column);
        if (afresh) *slot = nullptr;
        if (*slot || !wanted(*row, engine)) continue;
        char name[64];
        snprintf(name, sizeof name, row->name, column);
        *slot = jack_port_register(engine->client, name, row->type, row->output ? JackPortIsOutput : JackPortIsInput, 0);
        if (!*slot) {
            fprintf(stderr, row->failure, column);
            fputc('\n', stderr);
            return false;
        }
    }
    return true;
}

// Pretty names and the order for patchbays, published while the engine runs. They only help the
// user, so a store that refuses them (no metadata support in the server) changes nothing else.
void engine_ports_publish_metadata(Engine* engine) {
    for (int index = 0; index < TOTAL; index++) {
        jack_port_t* port = engine_port(engine, index);
        if (!port) continue;
        const EnginePortRow* row;
        int column;
        engine_port_row(index, &row, &column);
        jack_uuid_t uuid = jack_port_uuid(port);
        char name[64];
        snprintf(name, sizeof name, row->pretty, column + 1);
        char place[16];
        snprintf(place, sizeof place, "%d", index + 1);
        jack_set_property(engine->client, uuid, JACK_METADATA_PRETTY_NAME, name, "text/plain");
        jack_set_property(engine->client, uuid, JACK_METADATA_ORDER, place, "http://www.w3.org/2001/XMLSchema#int");
    }
    wait_for_property_changes(engine);
}

// The store outlives the client, so the properties go with the stop. While the client is
// active: removed after deactivation, the notification of the change makes the close wait for
// the server forever.
void engine_ports_remove_metadata(Engine* engine) {
    // A server that went away took the properties with it, and talking to it could only wait.
    if (engine->server_lost.load()) return;
    for (int index = 0; index < TOTAL; index++) {
        jack_port_t* port = engine_port(engine, index);
        if (!port) continue;  // not wanted, or its registration failed
        jack_uuid_t uuid = jack_port_uuid(port);
        remove_own_property(engine->client, uuid, JACK_METADATA_PRETTY_NAME);
        remove_own_property(engine->client, uuid, JACK_METADATA_ORDER);
    }
}

void engine_ports_propagate_latency(Engine* engine, jack_latency_callback_mode_t mode) {
    // Capture latency flows from the inputs to the outputs, playback latency the other way.
    bool from_outputs = mode != JackCaptureLatency;
    jack_latency_range_t widest = {UINT32_MAX, 0};
    for (int index = 0; index < TOTAL; index++) {
        const EnginePortRow* row;
        int column;
        engine_port_row(index, &row, &column);
        jack_port_t* port = *row->member(engine, column);
        if (!port || row->latency != PORT_LATENCY_PASS || row->output != from_outputs) continue;
        jack_latency_range_t range;
        jack_port_get_latency_range(port, mode, &range);
        if (range.min < widest.min) widest.min = range.min;
        if (range.max > widest.max) widest.max = range.max;
    }
    if (widest.min == UINT32_MAX) widest.min = 0;
    for (int index = 0; index < TOTAL; index++) {
        const EnginePortRow* row;
        int column;
        engine_port_row(index, &row, &column);
        jack_port_t* port = *row->member(engine, column);
        if (!port || row->latency != PORT_LATENCY_PASS || row->output == from_outputs) continue;
        jack_port_set_latency_range(port, mode, &widest);
    }
}

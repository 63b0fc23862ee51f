#pragma once
// The engine's JACK ports, one table: registration (at start, with a controller, and after the
// client is opened again), the names patchbays show, the order, latency propagation and the
// connection memory are all made from it. A new port is one row.

#include <jack/jack.h>
#include <jack/types.h>

#include <cstddef>

struct Engine;

// How a port takes part in the latency the engine reports for other clients.
enum EnginePortLatency : int {
    PORT_LATENCY_NONE = 0,  // no signal passes through: left as JACK has it
    PORT_LATENCY_PASS = 1,  // on the signal path: gets the widest latency of the other side
};

struct EnginePortRow {
    const char* name;    // JACK's short name; a column's port has "%d" for the column (from 0)
    const char* pretty;  // the name a patchbay shows; "%d" for the column counted from 1
    const char* type;    // JACK_DEFAULT_AUDIO_TYPE or JACK_DEFAULT_MIDI_TYPE
    bool output;
    bool per_column;  // one port for each of the NUM_CHANNELS columns
    // The engine's field that holds the port's handle (`column` is 0 for a single port).
    jack_port_t** (*member)(Engine* engine, int column);
    // Whether the engine has this port now (null: always); asked whenever ports are registered.
    bool (*wanted)(const Engine* engine);
    EnginePortLatency latency;
    const char* failure;  // the message when it cannot be registered ("%d": the column)
};

// Ports in the table, each column's port counted once per column; their indices (0 up to this)
// are the registration order: the ports of each column together, column by column, then the
// single ports in the table's order. The patchbays' order is the index plus one.
constexpr int ENGINE_PORT_MAX = 40;
int engine_port_total(void);

// The table row and column of port `index`; false outside the table.
bool engine_port_row(int index, const EnginePortRow** row, int* column);
// Port `index`'s handle on the engine's client, or null while it is not registered.
jack_port_t* engine_port(Engine* engine, int index);

// Registers on `engine->client` every wanted port not registered yet; `afresh` first forgets the
// handles (a client opened anew has none of the old ones). false, with the row's message printed,
// when one cannot be registered.
bool engine_ports_register(Engine* engine, bool afresh);
// Publishes each registered port's pretty name and order (a store that refuses them changes
// nothing), and removes them again before the client goes.
void engine_ports_publish_metadata(Engine* engine);
void engine_ports_remove_metadata(Engine* engine);
// What JACK does for a client without a latency callback, for the ports on the signal path: each
// on one side gets the widest range of those on the other.
void engine_ports_propagate_latency(Engine* engine, jack_latency_callback_mode_t mode);

#pragma once
// Remote control over OSC (liblo, UDP): control surfaces, phones and scripts drive the engine as
// the line front end does. The methods are one table (path, argument types, handler, help); a new
// method is one row. liblo's server thread takes each message, checks it and submits it to the
// command queue or the save/load queue, and never waits for the engine; a bad message is answered
// `/ostinel/error s:path s:message` to its sender and not acted on. Subscribers get the changes
// from a push thread that reads the mirrors the screens read. Nothing runs in the period.
//
// The server listens on 127.0.0.1 unless another address is given (`--osc-host`), so that only
// programs of this machine can drive it by default.

#include <cstddef>

#include "engine.h"

struct Osc;

// Pushes to one subscriber: at most this many messages a second (changes beyond it are merged:
// each clip's latest state, the latest beat); dropped once its sends have failed for this long.
constexpr int OSC_PUSH_RATE = 25;
constexpr int OSC_SUBSCRIBER_DROP_MS = 10000;
constexpr int OSC_MAX_SUBSCRIBERS = 16;

// One method of the table, for the help and the manual page.
struct OscMethodRow {
    const char* path;
    const char* types;     // the argument types it takes ("i", "is", ""), before the optional ones
    const char* optional;  // types that may follow ("i"), or ""
    const char* arguments; // the arguments as the help names them ("<clip 0-63> [<wait 0|1>]")
    const char* help;
};

// The table, in the order of the manual page.
const OscMethodRow* osc_method_rows(size_t* count);

// Binds the UDP socket on `host` (null: 127.0.0.1) and `port`, before the engine starts. On
// failure prints "Cannot open OSC port P: <reason>" on standard error and returns null.
Osc* osc_open(int port, const char* host);
// Serves the engine from now on: liblo's thread and the push thread (started with the quit
// signals blocked, so that they reach the main thread). -1 with a message when they cannot start.
int osc_start(Osc* osc, Engine* engine);
// Stops taking messages and pushing, and frees everything; null is ignored.
void osc_close(Osc* osc);

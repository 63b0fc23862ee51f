// The OSC server: one table of methods on liblo's server thread, and the push thread that serves
// the subscribers from the screens' mirrors.

#include "osc.h"

#include <lo/lo.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ostinel_version.h"
#include "text.h"

namespace {

// With no host given the socket binds to loopback, so only programs on the same machine can reach
// the server. A wider binding has to be asked for by passing a host to osc_open.
constexpr const char* DEFAULT_HOST = "127.0.0.1";
constexpr size_t URL_SIZE = 256;
// How often the push thread looks at the mirrors: well inside the 100 ms a change may take.
constexpr int PUSH_POLL_MS = 5;
// Failures further apart than this start a new count: the subscriber answered meanwhile.
constexpr int FAILURE_GAP_MS = 2000;
// Sends in a row that report no failure: the subscriber is there again.
constexpr int OK_IN_A_ROW = 3;
// Room for a burst from a control surface while liblo's thread catches up (the kernel may cap it).
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;

// The longest file name a load request carries (the save/load queue keeps 255 bytes of it).
constexpr size_t FILE_NAME_MAX = 255;

const char* const QUEUE_FULL = "Command queue full, dropping command";
const char* const SAVE_LOAD_QUEUE_FULL = "Save/Load queue full, dropping request";

// Milliseconds on the monotonic clock, so that setting the wall clock cannot disturb the push rate
// or the failure timing. 12 s and 345678901 ns give 12345. Seconds are widened before the
// multiplication, so it is done in 64 bits.
int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A destination checked once: the address pushes and answers go to.
struct Destination {
    // Large enough for an IPv4 or an IPv6 address; `length` says how much of it is in use and goes
    // to sendto and connect with it.
    sockaddr_storage address;
    socklen_t length;
};

// One slot of the fixed subscriber table. The sent_* fields hold the last values the kernel
// accepted for this subscriber, and a push is due while they differ from the mirrors. The slot
// owns `fd` while `used` is set. While the threads run, it is touched only with Osc::lock held.
struct Subscriber {
    bool used;
    char url[URL_SIZE];
    int fd;  // connected to the subscriber, so that a refused datagram is reported on a later send
    int32_t sent_state[NUM_CLIPS];
    bool sent_waiting[NUM_CLIPS];
    uint32_t sent_bar, sent_beat;
    // The times of the last OSC_PUSH_RATE sends, oldest at `next`.
    int64_t sent_at[OSC_PUSH_RATE];
    // Index into sent_at. It names both the oldest send and the place the next one overwrites.
    int next;
    int64_t failing_since;  // 0: no failure counting
    int64_t last_failure;
    // Counts accepted sends since the last refusal. On a dead port accepted and refused sends can
    // alternate, because a refusal is reported late, so a single success proves nothing.
    int ok_in_a_row;
};

// What the screens show, read once for every subscriber.
struct Mirrors {
    int32_t state[NUM_CLIPS];
    bool waiting[NUM_CLIPS];
    uint32_t bar, beat;
};

}  // namespace

// Shared by three threads: the caller's (open, start, close), liblo's, which runs the methods, and
// the push thread. `engine` is borrowed and must outlive both threads; osc_close does not free it.
struct Osc {
    int port;
    // Owned here until osc_start has duplicated it onto liblo's descriptor, then closed and set to
    // -1 so that osc_close does not close it a second time.
    int socket_fd;  // bound by osc_open, handed to liblo by osc_start
    lo_server_thread thread;
    Engine* engine;
    std::mutex lock;  // the subscribers: liblo's thread adds and removes, the push thread sends
    Subscriber subscribers[OSC_MAX_SUBSCRIBERS];
    std::thread pusher;
    // Guards `stopping` alone and is separate from `lock`. The push thread holds it except while
    // waiting in stop_wake, and takes `lock` inside it; code that needs both must keep that order.
    std::mutex stop_lock;
    std::condition_variable stop_wake;
    bool stopping;
};

namespace {

// ---------------------------------------------------------------------------------------------
// What the methods read: the mirrors every front end reads

ClipState clip_state(Engine* engine, int clip) { return engine_clip_state(engine, clip); }
TransportState transport_state(Engine* engine) {
    return static_cast<TransportState>(engine_transport(engine)->state_atomic.load());
}
// The raw value is in hundredths of a BPM: 12050 reads as 120.5.
double transport_bpm(Engine* engine) { return engine_transport(engine)->bpm_atomic_raw.load() / 100.0; }
ClockSource clock_source(Engine* engine) {
    return static_cast<ClockSource>(engine_transport(engine)->clock_source_atomic.load());
}
QuantizeMode quantize_mode(Engine* engine) { return engine_quantize_mode(engine); }

// The values are read one after another, not as one snapshot. A clip that changes after its turn
// is simply found different on the next pass.
void read_mirrors(Engine* engine, Mirrors* m) {
    for (int k = 0; k < NUM_CLIPS; k++) {
        m->state[k] = clip_state(engine, k);
        m->waiting[k] = engine_clip_pending(engine, k);
    }
    engine_transport_bar_beat(engine, &m->bar, &m->beat);
}

// ---------------------------------------------------------------------------------------------
// Sending

// Sends one message to a destination through `fd` (connected when `to` is null); the send's result.
ssize_t send_message(int fd, const Destination* to, const char* path, lo_message message) {
    // A message whose serialised form exceeds the buffer is refused, not cut. The largest answer
    // is the one for "clips" or "waiting": with 64 clips, "clips" takes 16 bytes of path, 68 of
    // type tags and 256 of integers, 340 in all.
    size_t length = lo_message_length(message, path);
    char buffer[2048];
    if (length > sizeof buffer) return -1;
    lo_message_serialise(message, path, buffer, &length);
    // MSG_DONTWAIT keeps a full socket buffer from stalling the calling thread, be it liblo's or
    // the push thread; the caller sees a negative result instead.
    if (to)
        return sendto(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&to->address), to->length);
    return send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// After osc_start this descriptor is the socket bound by osc_open, so answers sent through it
// leave from the port the client wrote to.
int server_fd(Osc* osc) { return lo_server_get_socket_fd(lo_server_thread_get_server(osc->thread)); }

// ---------------------------------------------------------------------------------------------
// One message being handled

struct Call {
    Osc* osc;
    const char* path;
    const char* types;
    lo_arg** argv;
    int argc;
    lo_message message;
    char error[ENGINE_MESSAGE_SIZE];
};

// The attribute makes the compiler check the arguments against the format. fail returns false, so
// a method can store its message and end in one statement; on_message then sends the text. A
// message longer than `error` is cut.
bool fail(Call* call, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool fail(Call* call, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(call->error, sizeof call->error, format, args);
    va_end(args);
    return false;
}

// Input echoed in a message, with its control characters shown as escapes.
struct Echo {
    char text[TEXT_ESCAPED_SIZE(URL_SIZE)];
};
Echo echo(const char* input) {
    Echo e;
    text_escape_controls(input, e.text, sizeof e.text);
    return e;
}

bool has(const Call* call, int k) { return k < call->argc; }

// liblo's arguments point into the message at 4-byte alignment: read them by their bytes, not as
// members of the 8-byte lo_arg.
template <class T>
T arg_value(const Call* call, int k) {
    T value;
    memcpy(&value, call->argv[k], sizeof value);
    return value;
}

// The k-th argument as a whole number; false (nothing stored) when it is none or out of `int`.
bool int_arg(const Call* call, int k, int* value) {
    if (!has(call, k)) return false;
    // The sent type decides how many bytes are read: 8 for 'h', 4 for anything else, so types_fit
    // must have passed the message first. The range test matters for 'h': 4294967296 cut to 32
    // bits would become 0 and name the first clip.
    int64_t v = call->types[k] == 'h' ? arg_value<int64_t>(call, k) : arg_value<int32_t>(call, k);
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// Has no check that the argument exists, so it may be used only for a required 'f' in the method's
// row. types_fit has then left just the four numeric types, and the default case is 'i'.
double number_arg(const Call* call, int k) {
    switch (call->types[k]) {
        case 'f': return arg_value<float>(call, k);
        case 'd': return arg_value<double>(call, k);
        case 'h': return static_cast<double>(arg_value<int64_t>(call, k));
        default: return arg_value<int32_t>(call, k);
    }
}

// liblo keeps a string's bytes in place in the message, so the argument's address is the string
// itself. Like number_arg it expects types_fit to have checked that the argument is there.
const char* string_arg(const Call* call, int k) { return reinterpret_cast<const char*>(call->argv[k]); }

// Whether an argument of type `sent` fits the table's `wanted`: i takes both integer sizes, f any
// number, s strings and symbols.
bool type_fits(char wanted, char sent) {
    switch (wanted) {
        case 'i': return sent == 'i' || sent == 'h';
        case 'f': return sent == 'f' || sent == 'd' || sent == 'i' || sent == 'h';
        case 's': return sent == 's' || sent == 'S';
        default: return false;
    }
}

bool clip_arg(Call* call, int k, int* clip) {
    // engine_valid_clip runs only when int_arg has stored a number, so a missing or oversized
    // argument gets the same message as an index outside the grid.
    if (!int_arg(call, k, clip) || !engine_valid_clip(*clip)) return fail(call, "Clip index must be 0-%d", NUM_CLIPS - 1);
    return true;
}

bool scene_arg(Call* call, int k, int* scene) {
    if (!int_arg(call, k, scene) || !engine_valid_scene(*scene))
        return fail(call, "Scene index must be 0-%d", GRID_ROWS - 1);
    return true;
}

// The optional last argument of a trigger: 1 waits for the boundary as a MIDI trigger does.
bool wait_arg(Call* call, int k, bool* wait) {
    *wait = false;
    // A missing argument is not an error: the trigger then acts as with 0.
    if (!has(call, k)) return true;
    int value;
    if (!int_arg(call, k, &value) || (value != 0 && value != 1)) return fail(call, "Wait must be 0 or 1");
    *wait = value == 1;
    return true;
}

// Turns an engine result into a method's result. Any value but 0 is reported as a full queue, so a
// method has to test for other reasons to refuse before it makes the engine call.
bool queued(Call* call, int result) { return result == 0 || fail(call, "%s", QUEUE_FULL); }

// ---------------------------------------------------------------------------------------------
// Reply addresses: only the sender's own host may be sent to, so that nobody can turn the server
// on a third party by naming it.

bool resolve(const char* host, const char* port, Destination* out) {
    // The family is left open, so IPv4 and IPv6 both work. The numeric flags keep getaddrinfo from
    // asking a name server, which could hold up liblo's thread for seconds.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return false;
    memcpy(&out->address, found->ai_addr, found->ai_addrlen);
    out->length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// Compares family and address but not the port: a client sending from port 5000 may ask for its
// answers on port 9000 of the same host. Any other address family counts as different.
bool same_host(const Destination& a, const Destination& b) {
    if (a.address.ss_family != b.address.ss_family) return false;
    if (a.address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a.address).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b.address).sin_addr.s_addr;
    if (a.address.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(a.address).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6&>(b.address).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// The destination `url` names ("osc.udp://host:port/"), or the sender itself for "". Only UDP,
// only numeric hosts (and localhost), and only the sender's own host.
bool reply_destination(Call* call, const char* url, Destination* out) {
    // The sender is resolved first since it is needed in both cases: as the destination when no
    // URL is given, and as the host to compare a given URL with.
    lo_address source = lo_message_get_source(call->message);
    Destination sender;
    if (!source || !resolve(lo_address_get_hostname(source), lo_address_get_port(source), &sender))
        return fail(call, "Cannot tell the sender's address");
    if (!*url) {
        *out = sender;
        return true;
    }
    if (lo_url_get_protocol_id(url) != LO_UDP) return fail(call, "Not an osc.udp:// address: %s", echo(url).text);
    char* host = lo_url_get_hostname(url);
    char* port = lo_url_get_port(url);
    // resolve takes numeric hosts only, so the one accepted name is translated here. It becomes
    // the IPv4 loopback address, which matches only a sender that came in over IPv4 loopback.
    const char* numeric = host && strcasecmp(host, "localhost") == 0 ? "127.0.0.1" : host;
    bool ok = numeric && port && resolve(numeric, port, out);
    // liblo allocates both strings for the caller. They are freed before the checks so that each
    // way out is covered; free accepts null, and the messages below use `url`.
    free(host);
    free(port);
    if (!ok) return fail(call, "Not an osc.udp://host:port/ address with a numeric host: %s", echo(url).text);
    // `out` is already filled when this refuses, so callers must not use it after a false result.
    if (!same_host(*out, sender)) return fail(call, "Reply address must be the sender's own: %s", echo(url).text);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Methods

bool run_clip_trigger(Call* call) {
    int clip = -1;
    bool wait;
    if (!clip_arg(call, 0, &clip) || !wait_arg(call, 1, &wait)) return false;
    Engine* engine = call->osc->engine;
    // With wait set the clip goes through engine_launch_clip, which waits for the boundary;
    // otherwise through engine_trigger_clip. run_scene_trigger makes the same choice for a row of
    // clips.
    return queued(call, wait ? engine_launch_clip(engine, clip) : engine_trigger_clip(engine, clip));
}

// The overdub's own checks first, so that the sender hears why; a refusal after them is the queue's.
bool run_clip_overdub(Call* call) {
    int clip = -1;
    if (!clip_arg(call, 0, &clip)) return false;
    Engine* engine = call->osc->engine;
    // queued would call any refusal a full queue. Testing the layer count and the clip's state
    // here gives the sender the real reason.
    if (engine_overdub_layers(engine) == 0) return fail(call, "Overdub is off (--overdub-layers 0)");
    ClipState state = engine_clip_state(engine, clip);
    if (state != CLIP_LOOPING && state != CLIP_OVERDUBBING)
        return fail(call, "Clip %d is not looping, cannot overdub", clip);
    return queued(call, engine_toggle_overdub(engine, clip));
}

bool run_clip_reset(Call* call) {
    int clip = -1;
    return clip_arg(call, 0, &clip) && queued(call, engine_reset_clip(call->osc->engine, clip));
}

bool run_scene_trigger(Call* call) {
    int scene = -1;
    bool wait;
    if (!scene_arg(call, 0, &scene) || !wait_arg(call, 1, &wait)) return false;
    Engine* engine = call->osc->engine;
    return queued(call, wait ? engine_launch_scene(engine, scene) : engine_trigger_scene(engine, scene));
}

bool run_play(Call* call) { return queued(call, engine_transport_play(call->osc->engine)); }
bool run_pause(Call* call) { return queued(call, engine_transport_pause(call->osc->engine)); }
bool run_stop(Call* call) { return queued(call, engine_transport_stop(call->osc->engine)); }

bool run_bpm(Call* call) {
    double bpm = number_arg(call, 0);
    // Written so that NaN fails the test as well.
    if (!(bpm >= TRANSPORT_MIN_BPM && bpm <= TRANSPORT_MAX_BPM))
        return fail(call, "BPM must be between 1.0 and 999.0");
    return queued(call, engine_set_bpm(call->osc->engine, bpm));
}

bool run_quantize(Call* call) {
    const char* word = string_arg(call, 0);
    QuantizeMode mode;
    if (strcasecmp(word, "off") == 0)
        mode = QUANTIZE_OFF;
    else if (strcasecmp(word, "beat") == 0)
        mode = QUANTIZE_BEAT;
    else if (strcasecmp(word, "bar") == 0)
        mode = QUANTIZE_BAR;
    else
        return fail(call, "Usage: quantize off|beat|bar");
    return queued(call, engine_set_quantize_mode(call->osc->engine, mode));
}

bool run_clock(Call* call) {
    const char* word = string_arg(call, 0);
    ClockSource source;
    if (strcasecmp(word, "internal") == 0)
        source = CLOCK_SOURCE_INTERNAL;
    else if (strcasecmp(word, "midi") == 0)
        source = CLOCK_SOURCE_MIDI;
    else if (strcasecmp(word, "jack") == 0)
        source = CLOCK_SOURCE_JACK;
    else
        return fail(call, "Unknown clock source: %s", echo(word).text);
    return queued(call, engine_set_clock_source(call->osc->engine, source));
}

// The line's form: "<bars>", "<beats>b" or "off"; 1 to 9999.
bool run_length(Call* call) {
    const char* text = string_arg(call, 0);
    // These starting values are what "off" sends to the engine: a count of 0, with `bars` of no
    // consequence to the parsing.
    uint32_t count = 0;
    bool bars = true;
    if (strcasecmp(text, "off") != 0) {
        char* end = nullptr;
        // strtoul reports overflow only through errno and leaves it alone on success, so an old
        // error has to be cleared first.
        errno = 0;
        unsigned long value = strtoul(text, &end, 10);
        // "8b" stops at the b with nothing after it and means 8 beats; "8" stops at the end and
        // means 8 bars; "8bars" fits neither and is refused.
        bool beats = end && (*end == 'b' || *end == 'B') && end[1] == '\0';
        // The digit test looks at the first character because strtoul would also take leading
        // spaces and a sign. It rejects the empty string too.
        if (errno != 0 || !isdigit(static_cast<unsigned char>(*text)) || value == 0 || value > 9999 ||
            !(*end == '\0' || beats))
            return fail(call, "Usage: length <bars>|<beats>b|off");
        count = static_cast<uint32_t>(value);
        bars = !beats;
    }
    // The engine reports the length set, or the samples a take would need, through the sink.
    if (engine_set_record_length(call->osc->engine, count, bars) != 0)
        return fail(call, "A take of that length does not fit in a clip at this tempo");
    return true;
}

bool run_undo(Call* call) { return queued(call, engine_undo_action(call->osc->engine)); }
bool run_redo(Call* call) { return queued(call, engine_redo_action(call->osc->engine)); }

bool run_save(Call* call) {
    int clip = -1;
    if (!clip_arg(call, 0, &clip)) return false;
    // fail runs only when the request was refused; the whole expression is true exactly when the
    // request was queued.
    return engine_request_save(call->osc->engine, clip) == 0 || fail(call, "%s", SAVE_LOAD_QUEUE_FULL);
}

// Load and import: a clip and a file name, through the worker's queue.
bool run_file_request(Call* call, int (*request)(Engine*, int, const char*), const char* word) {
    int clip = -1;
    if (!clip_arg(call, 0, &clip)) return false;
    const char* file = string_arg(call, 1);
    // types_fit only proves that a string was sent, and an empty one is still a string. `word`
    // puts the calling method's name into the usage text.
    if (!*file) return fail(call, "Usage: %s <clip_index> <filename>", word);
    // Cut short it would name another file.
    if (strlen(file) > FILE_NAME_MAX) return fail(call, "File name too long (at most %zu bytes)", FILE_NAME_MAX);
    return request(call->osc->engine, clip, file) == 0 || fail(call, "%s", SAVE_LOAD_QUEUE_FULL);
}

bool run_load(Call* call) { return run_file_request(call, engine_request_load, "load"); }
bool run_import(Call* call) { return run_file_request(call, engine_request_import, "import"); }

bool column_arg(Call* call, int k, int* column) {
    if (!int_arg(call, k, column) || !engine_valid_column(*column)) return fail(call, "Column must be 0-7");
    return true;
}

// The number is narrowed to float before it is tested, so the value checked is the very one the
// engine gets. `db` is written even when the result is false.
bool gain_arg(Call* call, int k, float* db) {
    *db = static_cast<float>(number_arg(call, k));
    return engine_valid_gain_db(*db) || fail(call, "Gain must be -60.0 to 6.0 dB or -inf");
}

bool run_gain(Call* call) {
    int column = -1;
    float db = 0.0f;
    // The chain stops at the first failure: with both arguments wrong the sender hears about the
    // column, and nothing is queued.
    return column_arg(call, 0, &column) && gain_arg(call, 1, &db) &&
           queued(call, engine_set_column_gain(call->osc->engine, column, db));
}

bool run_master_gain(Call* call) {
    float db = 0.0f;
    return gain_arg(call, 0, &db) && queued(call, engine_set_master_gain(call->osc->engine, db));
}

// Mute and solo: 1 on, 0 off, and without the second argument a toggle.
bool run_switch(Call* call, int (*set)(Engine*, int, MixerSwitch), const char* name) {
    int column = -1;
    if (!column_arg(call, 0, &column)) return false;
    // Leaving out the second argument must differ from sending 0, so toggle is the starting value
    // and only a number that was sent replaces it.
    MixerSwitch how = MIXER_SWITCH_TOGGLE;
    if (has(call, 1)) {
        int value = -1;
        if (!int_arg(call, 1, &value) || (value != 0 && value != 1)) return fail(call, "%s must be 0 or 1", name);
        how = value ? MIXER_SWITCH_ON : MIXER_SWITCH_OFF;
    }
    return queued(call, set(call->osc->engine, column, how));
}

bool run_mute(Call* call) { return run_switch(call, engine_set_column_mute, "Mute"); }
bool run_solo(Call* call) { return run_switch(call, engine_set_column_solo, "Solo"); }

bool run_pan(Call* call) {
    int column = -1;
    if (!column_arg(call, 0, &column)) return false;
    float pan = static_cast<float>(number_arg(call, 1));
    if (!engine_valid_pan(pan)) return fail(call, "Pan must be -1.0 to 1.0");
    return queued(call, engine_set_column_pan(call->osc->engine, column, pan));
}

// What /ostinel/get answers: the reply's path is /ostinel/<what>.
bool add_value(Engine* engine, const char* what, lo_message reply) {
    if (strcmp(what, "clips") == 0) {
        for (int k = 0; k < NUM_CLIPS; k++) lo_message_add_int32(reply, clip_state(engine, k));
    } else if (strcmp(what, "waiting") == 0) {
        for (int k = 0; k < NUM_CLIPS; k++) lo_message_add_int32(reply, engine_clip_pending(engine, k) ? 1 : 0);
    } else if (strcmp(what, "beat") == 0) {
        uint32_t bar, beat;
        engine_transport_bar_beat(engine, &bar, &beat);
        // An OSC 'i' is a signed 32-bit integer, hence the cast of the unsigned counters.
        lo_message_add_int32(reply, static_cast<int32_t>(bar));
        lo_message_add_int32(reply, static_cast<int32_t>(beat));
    } else if (strcmp(what, "transport") == 0) {
        lo_message_add_string(reply, transport_state_to_string(transport_state(engine)));
    } else if (strcmp(what, "bpm") == 0) {
        lo_message_add_float(reply, static_cast<float>(transport_bpm(engine)));
    } else if (strcmp(what, "quantize") == 0) {
        lo_message_add_string(reply, quantize_mode_to_string(quantize_mode(engine)));
    } else if (strcmp(what, "clock") == 0) {
        lo_message_add_string(reply, clock_source_to_string(clock_source(engine)));
    } else if (strcmp(what, "version") == 0) {
        lo_message_add_string(reply, OSTINEL_VERSION_TEXT);
    } else {
        // Nothing has been added to the reply here. run_get uses the result to choose between
        // sending the reply and reporting an unknown value.
        return false;
    }
    return true;
}

bool run_get(Call* call) {
    const char* what = string_arg(call, 0);
    Destination to;
    // The destination is settled before the value is looked up, so a request with a bad reply
    // address gets that error even if the value is unknown too.
    if (!reply_destination(call, has(call, 1) ? string_arg(call, 1) : "", &to)) return false;
    lo_message reply = lo_message_new();
    bool known = add_value(call->osc->engine, what, reply);
    if (known) {
        // `what` has matched one of the fixed words by now, so the path is one of a known few:
        // "bpm" is answered on /ostinel/bpm with one float.
        std::string path = std::string("/ostinel/") + what;
        send_message(server_fd(call->osc), &to, path.c_str(), reply);
    }
    lo_message_free(reply);
    if (!known)
        return fail(call, "Unknown value: %s (clips, waiting, beat, transport, bpm, quantize, clock, version)",
                    echo(what).text);
    return true;
}

// The subscriber's URL as kept: "" stands for the sender's own address.
bool subscriber_url(Call* call, char* url, size_t size) {
    const char* given = string_arg(call, 0);
    if (*given) {
        snprintf(url, size, "%s", given);
        return true;
    }
    lo_address source = lo_message_get_source(call->message);
    // lo_address_get_url returns an allocated string that the caller must free. The text is copied
    // into `url`, in the same form the table stores and compares.
    char* own = source ? lo_address_get_url(source) : nullptr;
    if (own) snprintf(url, size, "%s", own);
    free(own);
    return own || fail(call, "Cannot tell the sender's address");
}

bool run_subscribe(Call* call) {
    char url[URL_SIZE];
    Destination to;
    if (!subscriber_url(call, url, sizeof url) || !reply_destination(call, url, &to)) return false;
    Osc* osc = call->osc;
    Mirrors now;
    // Taken before the slot is filled and stored as already sent. A change after this moment
    // differs from the stored values, so the push thread finds it on its next pass.
    read_mirrors(osc->engine, &now);
    std::lock_guard<std::mutex> guard(osc->lock);
    Subscriber* free_slot = nullptr;
    // The loop runs through the whole table before a free slot is used, because the same URL may
    // sit behind a gap left by an earlier unsubscribe. Stopping at the first gap could subscribe
    // it twice.
    for (Subscriber& s : osc->subscribers) {
        if (s.used && strcmp(s.url, url) == 0) return true;  // already: nothing changes
        if (!s.used && !free_slot) free_slot = &s;
    }
    if (!free_slot) return fail(call, "Too many subscribers (at most %d)", OSC_MAX_SUBSCRIBERS);
    // Each subscriber has its own socket, so a refusal reported on it can only concern that
    // subscriber. connect on a datagram socket sends nothing; it fixes the peer and lets the
    // kernel report refusals.
    int fd = socket(to.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
        // Saved before close, which may change errno.
        int error = errno;
        if (fd >= 0) close(fd);
        return fail(call, "Cannot send to %s: %s", echo(url).text, strerror(error));
    }
    Subscriber& s = *free_slot;
    // Clears what the slot's last holder left behind: its send times would hold back the new
    // subscriber, and its failure count could get it dropped.
    s = Subscriber{};
    s.used = true;
    snprintf(s.url, sizeof s.url, "%s", url);
    s.fd = fd;
    // Changes from now on: the state as it is now is what /ostinel/get answers.
    memcpy(s.sent_state, now.state, sizeof s.sent_state);
    memcpy(s.sent_waiting, now.waiting, sizeof s.sent_waiting);
    s.sent_bar = now.bar;
    s.sent_beat = now.beat;
    return true;
}

// While the threads run the caller must hold Osc::lock, since the push thread sends through this
// descriptor. Setting fd to -1 prevents a second close of a number the system may have given to
// another file.
void drop(Subscriber* s) {
    if (s->fd >= 0) close(s->fd);
    s->used = false;
    s->fd = -1;
}

bool run_unsubscribe(Call* call) {
    char url[URL_SIZE];
    Destination to;
    // reply_destination is called for its checks; the address itself is not used. A client can
    // therefore end only subscriptions on its own host.
    if (!subscriber_url(call, url, sizeof url) || !reply_destination(call, url, &to)) return false;
    std::lock_guard<std::mutex> guard(call->osc->lock);
    for (Subscriber& s : call->osc->subscribers) {
        // Entries are matched by the text of the URL, so it must be spelled as it was when
        // subscribing.
        if (s.used && strcmp(s.url, url) == 0) {
            drop(&s);
            return true;
        }
    }
    return fail(call, "Not subscribed: %s", echo(url).text);
}

// `row` is the part osc_method_rows hands out; `run` stays private. run returns true when done, or
// false after fail has stored the message for the sender.
struct Method {
    OscMethodRow row;
    bool (*run)(Call* call);
};

// The second and third strings are the required and the optional argument types, and types_fit
// enforces them before run is called. The handlers depend on that: number_arg and string_arg read
// an argument without asking whether it was sent, so a row and its handler must be changed
// together.
const Method METHODS[] = {
    {{"/ostinel/clip/trigger", "i", "i", "<clip 0-63> [<wait 0|1>]",
      "Trigger a clip; with 1 it waits for the beat or bar as a MIDI trigger does"},
     run_clip_trigger},
    {{"/ostinel/clip/reset", "i", "", "<clip 0-63>", "Reset a clip"}, run_clip_reset},
    {{"/ostinel/clip/overdub", "i", "", "<clip 0-63>", "Start or end overdubbing a looping clip"}, run_clip_overdub},
    {{"/ostinel/scene/trigger", "i", "i", "<scene 0-7> [<wait 0|1>]",
      "Trigger a scene; with 1 it waits for the beat or bar"},
     run_scene_trigger},
    {{"/ostinel/transport/play", "", "", "", "Start transport"}, run_play},
    {{"/ostinel/transport/pause", "", "", "", "Pause transport"}, run_pause},
    {{"/ostinel/transport/stop", "", "", "", "Stop transport"}, run_stop},
    {{"/ostinel/bpm", "f", "", "<bpm 1.0-999.0>", "Set BPM"}, run_bpm},
    {{"/ostinel/quantize", "s", "", "off|beat|bar", "Set quantize mode"}, run_quantize},
    {{"/ostinel/clock", "s", "", "internal|midi|jack", "Set clock source"}, run_clock},
    {{"/ostinel/length", "s", "", "<bars>|<beats>b|off", "Set the length of takes begun on a boundary"},
     run_length},
    {{"/ostinel/undo", "", "", "", "Undo the newest change"}, run_undo},
    {{"/ostinel/redo", "", "", "", "Redo the oldest change undone"}, run_redo},
    {{"/ostinel/save", "i", "", "<clip 0-63>", "Save a clip as the line's save does"}, run_save},
    {{"/ostinel/load", "is", "", "<clip 0-63> <file>", "Load a WAV file into a clip"}, run_load},
    {{"/ostinel/import", "is", "", "<clip 0-63> <file>", "Import any audio file libsndfile reads into a clip"},
     run_import},
    {{"/ostinel/gain", "if", "", "<column 0-7> <dB -60.0-6.0 or -inf>", "Set a column's gain"}, run_gain},
    {{"/ostinel/master/gain", "f", "", "<dB -60.0-6.0 or -inf>", "Set the master outputs' gain"},
     run_master_gain},
    {{"/ostinel/mute", "i", "i", "<column 0-7> [<on 0|1>]", "Mute (1) or unmute (0) a column; without 0|1 toggle"},
     run_mute},
    {{"/ostinel/solo", "i", "i", "<column 0-7> [<on 0|1>]", "Solo (1) or unsolo (0) a column; without 0|1 toggle"},
     run_solo},
    {{"/ostinel/pan", "if", "", "<column 0-7> <pan -1.0-1.0>", "Pan a column, -1 left to 1 right"}, run_pan},
    {{"/ostinel/get", "s", "s", "<what> [<reply url>]",
      "Answer /ostinel/<what> once: clips, waiting, beat, transport, bpm, quantize, clock or version"},
     run_get},
    {{"/ostinel/subscribe", "s", "", "<url>",
      "Push /ostinel/clip/state, /ostinel/waiting and /ostinel/beat on every change (\"\": the sender)"},
     run_subscribe},
    {{"/ostinel/unsubscribe", "s", "", "<url>", "Stop the pushes to that address"}, run_unsubscribe},
};

constexpr size_t METHOD_COUNT = sizeof METHODS / sizeof METHODS[0];

const Method* find_method(const char* path) {
    for (const Method& m : METHODS)
        if (strcmp(m.row.path, path) == 0) return &m;
    return nullptr;
}

bool types_fit(const OscMethodRow& row, const char* types) {
    size_t required = strlen(row.types), optional = strlen(row.optional), sent = strlen(types);
    // For mute, with "i" required and "i" optional, one or two integers pass while none or three
    // are refused.
    if (sent < required || sent > required + optional) return false;
    for (size_t k = 0; k < sent; k++) {
        // Past the required types the index restarts in the optional ones: with one required type,
        // argument 1 is compared with optional[0].
        char wanted = k < required ? row.types[k] : row.optional[k - required];
        if (!type_fits(wanted, types[k])) return false;
    }
    return true;
}

// Errors go to the address the datagram came from, even when the message named another reply URL,
// since that URL may be what was wrong. The offending path is the first argument, so the client
// can tell which command failed.
void answer_error(Call* call) {
    lo_address source = lo_message_get_source(call->message);
    if (!source) return;
    lo_send_from(source, lo_server_thread_get_server(call->osc->thread), LO_TT_IMMEDIATE, "/ostinel/error", "ss",
                 call->path, call->error);
}

int on_message(const char* path, const char* types, lo_arg** argv, int argc, lo_message message, void* data) {
    // `types` is replaced by "" when null because types_fit measures it with strlen. `error`
    // starts empty and is filled by fail.
    Call call{static_cast<Osc*>(data), path, types ? types : "", argv, argc, message, ""};
    const Method* method = find_method(path);
    bool done;
    if (!method)
        done = fail(&call, "Unknown command: %s", echo(path).text);
    else if (!types_fit(method->row, call.types))
        done = fail(&call, "Usage: %s %s", method->row.path,
                    *method->row.arguments ? method->row.arguments : "(no arguments)");
    else
        done = method->run(&call);
    if (!done) answer_error(&call);
    // Zero tells liblo the message was handled. That holds for failures too, as they have been
    // answered already.
    return 0;
}

void on_liblo_error(int, const char*, const char*) {
    // A malformed datagram: liblo drops it, and there is nobody to answer.
}

// ---------------------------------------------------------------------------------------------
// Pushes

bool may_send(const Subscriber& s, int64_t now) {
    // sent_at is a ring of the last OSC_PUSH_RATE send times, so the oldest decides: if it is from
    // 5000, the next send may go at 6000. This limits any 1000 ms to OSC_PUSH_RATE sends, not just
    // each calendar second. A 0 marks an entry not used yet.
    int64_t oldest = s.sent_at[s.next];
    return oldest == 0 || now - oldest >= 1000;
}

// A send the kernel took counts against the rate; a refusal reported for an earlier one starts or
// continues the failure count, and the message is tried again later.
bool push(Subscriber* s, int64_t now, const char* path, int32_t a, int32_t b) {
    lo_message message = lo_message_new();
    lo_message_add_int32(message, a);
    lo_message_add_int32(message, b);
    ssize_t sent = send_message(s->fd, nullptr, path, message);
    lo_message_free(message);
    if (sent >= 0) {
        s->sent_at[s->next] = now;
        s->next = (s->next + 1) % OSC_PUSH_RATE;
        // A refusal arrives on a send after the one that caused it, so the failure count ends only
        // after OK_IN_A_ROW accepted sends in succession.
        if (++s->ok_in_a_row >= OK_IN_A_ROW) s->failing_since = 0;
        return true;
    }
    // These mean the local side is short of buffer space and say nothing about the subscriber, so
    // they do not count as failures. The value stays unsent and is tried again on a later pass.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    // failing_since keeps the start of the run: refusals at 10000 and 11500 leave it at 10000,
    // while a next one at 14000 comes more than 2000 ms after the last and moves it to 14000.
    if (s->failing_since == 0 || now - s->last_failure > FAILURE_GAP_MS) s->failing_since = now;
    s->last_failure = now;
    s->ok_in_a_row = 0;
    return false;
}

// Sends what changed, within the rate: clip states first, then waiting launches, then the beat.
void serve(Subscriber* s, const Mirrors& m, int64_t now) {
    // The rate is asked before each clip. What does not fit stays different from its sent_* copy
    // and goes out on a later pass with the value it has then, so states in between are skipped,
    // and a clip that has returned to its sent state causes no message.
    for (int k = 0; k < NUM_CLIPS && may_send(*s, now); k++)
        if (s->sent_state[k] != m.state[k] && push(s, now, "/ostinel/clip/state", k, m.state[k]))
            s->sent_state[k] = m.state[k];
    for (int k = 0; k < NUM_CLIPS && may_send(*s, now); k++)
        if (s->sent_waiting[k] != m.waiting[k] && push(s, now, "/ostinel/waiting", k, m.waiting[k] ? 1 : 0))
            s->sent_waiting[k] = m.waiting[k];
    // The beat comes last, so under a tight rate it gives way to clip changes. Bar and beat travel
    // together, and a late push carries the current position, not the ones missed.
    if ((s->sent_bar != m.bar || s->sent_beat != m.beat) && may_send(*s, now) &&
        push(s, now, "/ostinel/beat", static_cast<int32_t>(m.bar), static_cast<int32_t>(m.beat))) {
        s->sent_bar = m.bar;
        s->sent_beat = m.beat;
    }
}

void push_loop(Osc* osc) {
    std::unique_lock<std::mutex> stop(osc->stop_lock);
    while (!osc->stopping) {
        // wait_for releases stop_lock while it sleeps, which is when osc_close can set `stopping`.
        // An early wake does no harm: it only makes one pass come sooner.
        osc->stop_wake.wait_for(stop, std::chrono::milliseconds(PUSH_POLL_MS));
        if (osc->stopping) break;
        Mirrors m;
        read_mirrors(osc->engine, &m);
        int64_t now = now_ms();
        // Held for the whole pass, so liblo's thread cannot add or remove a subscriber while its
        // slot is being served. The mirrors are read before it to keep the locked part short.
        std::lock_guard<std::mutex> guard(osc->lock);
        for (Subscriber& s : osc->subscribers) {
            if (!s.used) continue;
            serve(&s, m, now);
            // Tested after serve, so accepted sends in this same pass can still end the failure
            // count and save the subscriber.
            if (s.failing_since != 0 && now - s.failing_since >= OSC_SUBSCRIBER_DROP_MS) {
                engine_report(false, "OSC subscriber %s dropped: it stopped answering", echo(s.url).text);
                drop(&s);
            }
        }
    }
}

// The quit signals stay with the main thread: threads started here inherit the mask.
sigset_t block_quit_signals() {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}

}  // namespace

const OscMethodRow* osc_method_rows(size_t* count) {
    // Static, so the returned pointer stays valid and the caller frees nothing. Each call writes
    // the same rows again in the order of METHODS; `count` may be null.
    static OscMethodRow rows[METHOD_COUNT];
    for (size_t k = 0; k < METHOD_COUNT; k++) rows[k] = METHODS[k].row;
    if (count) *count = METHOD_COUNT;
    return rows;
}

// Binds the port without needing an engine, so a bad host or a port in use shows before anything
// is started. Returns null after printing the reason; otherwise the caller owns the result and
// ends it with osc_close, whether or not osc_start was called.
Osc* osc_open(int port, const char* host) {
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // Only the port must be numeric. Unlike resolve, this accepts a host name, because it runs
    // once in the caller's thread and not for each message.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int resolved = getaddrinfo(host ? host : DEFAULT_HOST, service, &hints, &found);
    if (resolved != 0) {
        fprintf(stderr, "Cannot open OSC port %d: %s\n", port, gai_strerror(resolved));
        return nullptr;
    }
    int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        // Kept aside because close and freeaddrinfo below may change errno before the message is
        // printed.
        error = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        fprintf(stderr, "Cannot open OSC port %d: %s\n", port, strerror(error));
        return nullptr;
    }
    int bytes = RECEIVE_BUFFER_BYTES;
    // The result is ignored on purpose: with a smaller buffer the server still works and only has
    // less room for bursts.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // The parentheses matter: they zero the plain members first, so `thread` is null, `stopping`
    // false and no slot is used. osc_close relies on this when osc_start never ran.
    Osc* osc = new Osc();
    osc->port = port;
    osc->socket_fd = fd;
    // Zero is a valid descriptor, so an empty slot is marked with -1.
    for (Subscriber& s : osc->subscribers) s.fd = -1;
    return osc;
}

int osc_start(Osc* osc, Engine* engine) {
    if (!osc || !engine) return -1;
    osc->engine = engine;
    // liblo binds its own socket to every interface; ours, bound to the chosen address, takes its
    // place under the same descriptor before liblo's thread reads from it.
    osc->thread = lo_server_thread_new_with_proto(nullptr, LO_UDP, on_liblo_error);
    // dup2 closes liblo's own socket and puts ours under the same number in one step, so liblo
    // goes on using the descriptor it knows. It must happen before the thread starts, or messages
    // could be read from the wrong socket.
    if (!osc->thread || dup2(osc->socket_fd, server_fd(osc)) < 0) {
        fprintf(stderr, "Cannot open OSC port %d: %s\n", osc->port, strerror(errno));
        return -1;
    }
    close(osc->socket_fd);
    osc->socket_fd = -1;
    // Null for path and types matches any message, so unknown paths and wrong arguments reach
    // on_message too and get an error answer.
    lo_server_thread_add_method(osc->thread, nullptr, nullptr, on_message, osc);
    // Both threads are created between this call and the restoring one below, since a thread takes
    // over the mask of its creator at creation.
    sigset_t previous = block_quit_signals();
    int started = lo_server_thread_start(osc->thread);
    // Started only once the server thread runs. After a failure `pusher` is not joinable, and
    // osc_close skips it.
    if (started == 0) osc->pusher = std::thread(push_loop, osc);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started != 0) {
        fprintf(stderr, "Cannot open OSC port %d: the server thread did not start\n", osc->port);
        return -1;
    }
    return 0;
}

// Accepts an Osc in any state osc_open or osc_start can leave, and null. The order matters:
// liblo's thread stops first so that no new subscriber can arrive, then the push thread, and only
// then are the server and the sockets released that both were using.
void osc_close(Osc* osc) {
    if (!osc) return;
    if (osc->thread) lo_server_thread_stop(osc->thread);
    if (osc->pusher.joinable()) {
        {
            std::lock_guard<std::mutex> guard(osc->stop_lock);
            // Set under stop_lock, which the push thread gives up only while waiting. It therefore
            // either sees the flag at its next test or is asleep and gets the notify; the wake
            // cannot be lost.
            osc->stopping = true;
        }
        osc->stop_wake.notify_all();
        osc->pusher.join();
    }
    if (osc->thread) lo_server_thread_free(osc->thread);
    if (osc->socket_fd >= 0) close(osc->socket_fd);
    // Needs no lock: both threads that used the table have ended.
    for (Subscriber& s : osc->subscribers)
        if (s.used) drop(&s);
    delete osc;
}

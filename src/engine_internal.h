#pragma once
// The engine's machinery behind engine.h: the command and save/load queues, command execution,
// the undo history, quantized triggers, the load mailbox, the period and the real-time thread's
// messages. For the engine's own files, tests and benchmarks; front ends include engine.h only.

// The build defines this for the engine, the tests and the benchmarks, and not for the front ends.
#ifndef OSTINEL_ENGINE_INTERNALS
#error "engine_internal.h is the engine's own: front ends include engine.h"
#endif

#include <jack/midiport.h>
#include <pthread.h>
#include <semaphore.h>

#include <ctime>
#include <mutex>

#include "engine.h"
#include "engine_ports.h"
#include "midi_io.h"
#include "ring.h"

// ---------------------------------------------------------------------------------------------
// The clip record; front ends read `state` and `buffer_size`.

struct Clip {
    std::atomic<int32_t> state;  // a ClipState
    float* buffer;               // the engine's clip capacity; replaced only by an installed load
    std::atomic<size_t> buffer_size;
    size_t write_position;
    size_t read_position;
    bool is_playing;
    // Counts the takes: raised whenever a recording starts from empty, so that a save can tell
    // that the samples it copied were overwritten by a new take meanwhile.
    std::atomic<uint32_t> take_count;
    // Mirrors for the screens, stored at the period's end: read_position while looping,
    // write_position while recording.
    std::atomic<size_t> play_position;
    std::atomic<size_t> recorded_length;
};

// ---------------------------------------------------------------------------------------------
// Records the engine keeps inside its own record. Their functions are in engine_internal.h.

enum CommandType : int32_t {
    CMD_TRIGGER_CLIP = 0,
    CMD_TRIGGER_SCENE = 1,
    CMD_RESET_CLIP = 2,
    CMD_SET_QUANTIZE_MODE = 3,
    CMD_SET_QUANTIZE_THRESHOLD = 4,
    CMD_RESET_TRANSPORT = 5,
    CMD_UNDO = 6,
    CMD_REDO = 7,
    CMD_TRANSPORT_PLAY = 8,
    CMD_TRANSPORT_PAUSE = 9,
    CMD_TRANSPORT_STOP = 10,
    CMD_TRANSPORT_TOGGLE_PLAY = 11,
    CMD_SET_CLOCK_SOURCE = 12,
    CMD_SET_BPM = 13,
    CMD_TOGGLE_OVERDUB = 14,
    // The mixer: `index` the column (MIXER_MASTER for the master's gain), `value` the setting
    // (float bits for gains in dB, steps and pans; a MixerSwitch; a MonitorMode).
    CMD_SET_GAIN = 40,
    CMD_STEP_GAIN = 41,
    CMD_SET_MUTE = 42,
    CMD_SET_SOLO = 43,
    CMD_SET_PAN = 44,
    CMD_SET_MONITOR = 45,
};

struct Command {
    CommandType type;
    int32_t index;
    jack_nframes_t value;
};

constexpr uint32_t COMMAND_QUEUE_SIZE = 64;

// Front ends and the period submit, the executing thread drains.
using CommandQueue = MpscRing<Command, COMMAND_QUEUE_SIZE>;

enum ActionType : int32_t {
    ACTION_TRIGGER_CLIP = 0,
    ACTION_TRIGGER_SCENE = 1,
    ACTION_RESET_CLIP = 2,
    ACTION_SET_QUANTIZE_MODE = 3,
    ACTION_SET_QUANTIZE_THRESHOLD = 4,
    ACTION_RESET_TRANSPORT = 5,
    ACTION_TRANSPORT_STATE_CHANGE = 6,
    // One overdub from its start to its end: the layer it replaced and the one it made.
    ACTION_OVERDUB = 7,
    // The mixer: `index` the column (MIXER_MASTER: the master), `value` the setting made and
    // `previous_mixer_value` the one before, encoded as their commands carry them.
    ACTION_SET_GAIN = 40,
    ACTION_SET_MUTE = 41,
    ACTION_SET_SOLO = 42,
    ACTION_SET_PAN = 43,
    ACTION_SET_MONITOR = 44,
};

// A clip's state, length and positions at one moment.
struct ClipSnapshot {
    ClipState state;
    size_t buffer_size;
    size_t write_position;
    size_t read_position;
};

struct UndoAction {
    ActionType type;
    int32_t index;
    jack_nframes_t value;
    ClipState previous_state;
    size_t previous_buffer_size;
    size_t previous_write_position;
    size_t previous_read_position;
    bool previous_rolling;
    uint32_t previous_clock_count;
    uint32_t previous_beat_position;
    uint32_t previous_bar_position;
    uint32_t previous_sample_position;
    QuantizeMode previous_quantize_mode;
    jack_nframes_t previous_quantize_threshold;
    uint32_t previous_mixer_value;
    // Overdub: the layer before it and the layer it made; which of them the record holds (an
    // OverdubHold, below); the head frames of the loop before it that were cross-faded with its
    // tail (--fade), which the new layer holds already mixed.
    float* layer_before;
    float* layer_after;
    int32_t layer_hold;
    size_t layer_crossfade;
    // Scene trigger: each clip of the row as it was, so that undo restores every clip's own state.
    ClipSnapshot previous_scene[GRID_COLS];
    // Transport state change: the command that was executed (play, pause or stop), for redo.
    CommandType transport_command;
    // Clip or scene launch under --exclusive-columns: how many clips of the launched columns it
    // stopped; what they were is in the engine's ColumnStops of the record's slot.
    int32_t exclusive_stops;
};

constexpr int32_t UNDO_HISTORY_SIZE = 256;

struct UndoHistory {
    UndoAction actions[UNDO_HISTORY_SIZE];
    std::atomic<int32_t> undo_index;
    std::atomic<int32_t> redo_index;
    std::atomic<int32_t> count;
    // Position of the oldest record whose slot no newer push has reused: undo stops there.
    std::atomic<int32_t> oldest_index;
};

enum SaveLoadType : int32_t {
    REQ_SAVE_CLIP = 0,
    REQ_LOAD_CLIP = 1,
    // Work for the open session (session.h): `clip_index` holds what to do, `take` its ticket.
    REQ_SESSION = 2,
    // Any audio file libsndfile reads, through the same hand-over as a load.
    REQ_IMPORT_CLIP = 3,
};

constexpr size_t SAVE_LOAD_FILENAME_SIZE = 256;

struct SaveLoadRequest {
    SaveLoadType type;
    int32_t clip_index;
    char filename[SAVE_LOAD_FILENAME_SIZE];
    // For saves queued by the engine: the clip's take when the request was made. A save whose take
    // has been replaced by the time the worker copies it fails instead of saving the new take.
    bool has_take;
    uint32_t take;
};

constexpr uint32_t SAVE_LOAD_QUEUE_SIZE = 64;

// Front ends and the period push, the worker pops; the period never waits in a push.
using SaveLoadQueue = MpscRing<SaveLoadRequest, SAVE_LOAD_QUEUE_SIZE>;

constexpr uint32_t MESSAGE_RING_SIZE = 1024;

// One line of the real-time thread: its code and, for the lines that name one, the clip.
struct MessageEntry {
    uint8_t code;
    int32_t clip;
};

// Lines of the real-time thread, as message codes, for another thread to print in order.
struct MessageRing {
    SpscRing<MessageEntry, MESSAGE_RING_SIZE> codes;
    std::atomic<uint32_t> dropped;  // lines lost to a full ring, reported when it drains
};

// A filled buffer that the worker hands to the period for installing.
struct LoadInstall {
    int32_t clip_index;
    float* buffer;
    size_t length;
    ClipState state;              // what the clip becomes: looping, or stopped for a restore
    std::atomic<int32_t> status;  // a LoadInstallStatus (engine_internal.h)
};

constexpr uint32_t LOAD_MAILBOX_SIZE = 4;

struct LoadMailbox {
    SpscRing<LoadInstall, LOAD_MAILBOX_SIZE> installs;  // worker -> period
    SpscRing<float*, LOAD_MAILBOX_SIZE> retired;        // period -> worker: replaced buffers to free
};

// Work that a module above the engine (the session) has the worker do, registered before the
// worker starts; the engine knows nothing of that module. Each may be null.
struct WorkerHooks {
    void (*start)(Engine* engine);  // as the worker starts, before it takes any request
    void (*idle)(Engine* engine);   // at every pass of the worker, between requests too
    void (*request)(Engine* engine, int32_t what, uint32_t ticket);  // a REQ_SESSION request
    // Where clip_index's take is saved; null: samples/clip_<N>.wav.
    void (*take_path)(Engine* engine, int clip_index, char* out, size_t size);
    // A save of a take to its file was tried: the file now holds it, or writing it failed.
    void (*take_written)(Engine* engine, int clip_index, uint32_t take, size_t length, bool written);
    // Where the session keeps its MIDI map (`map save` without a file); null: no such place.
    void (*map_path)(Engine* engine, char* out, size_t size);
};

struct QueuedTrigger;      // below
struct ColumnStops;        // below
struct Overdub;            // below
struct PeriodScratch;      // below
struct EngineConnections;  // below
struct MidiMapState;   // engine_midi_map.cpp

// The pending list's triggers by what they launch, counted as the list gains and loses them (only
// those of a clip or row that exists): the period's looks at what waits (the lights, the screen's
// marks, a gate's release) cost the same with one trigger waiting as with the pool full.
struct WaitingTriggers {
    uint16_t clip[NUM_CLIPS];     // clip launches, by clip
    uint16_t scene[GRID_ROWS];    // scene launches, by row
    uint16_t overdub[NUM_CLIPS];  // overdub toggles, by clip
};

// ---------------------------------------------------------------------------------------------
// Launch timing: quantized triggers act on the frame of the tick that completes their beat or
// bar, late hits within the threshold count as on it, and loops launched on a tick stay locked to
// the ticks (engine_triggers.cpp, engine_process.cpp); with them the state of --fade and
// --compensate-latency, which act on the same edges of a take.

// Per clip: where its take began and how many ticks it spans, and the lock of its loop.
struct ClipTiming {
    bool take_on_tick;          // the recording began on a boundary tick
    uint32_t take_start_count;  // the clock count of that tick
    uint32_t take_ticks;        // ticks from the take's first to its last boundary; 0: not on ticks
    uint32_t lock_ticks;        // the loop restarts every lock_ticks ticks after lock_origin; 0: free
    uint32_t lock_origin;
    // Recording around the take's ends: the latency its input is compensated by, the input
    // frames still to pass over before recording, and the recording that goes on past the take's
    // end (up to tail_end) for the compensated input still to come and for --fade's cross-fade.
    uint32_t take_latency;
    uint32_t skip;
    size_t tail_at;
    size_t tail_end;
    bool save_when_recorded;  // the automatic save waits until the take's last frame is in
    uint32_t fixed_ticks;     // a fixed-length take: it ends by itself this many ticks after its start
};

// How the trigger being executed is timed: on a boundary tick (its clock count), and how many
// frames after that tick it acts. All zero for triggers from commands.
struct TriggerTiming {
    bool on_tick;
    uint32_t clock_count;
    jack_nframes_t lateness;
    jack_nframes_t frame;  // the frame of the period it acts on
};

// A quantized trigger that arrived within the threshold after its boundary: acts at its frame as
// if it had acted on the boundary.
struct LateHit {
    int32_t index;
    bool is_scene;
    bool is_overdub;
    jack_nframes_t frame;
    jack_nframes_t lateness;
    uint32_t clock_count;
};

constexpr uint32_t LATE_HITS_MAX = 256;

// The last boundary before the current period: frames from it to the period's start.
struct LastBoundary {
    bool seen;
    uint64_t age;
    uint32_t clock_count;
};

// Per clip, with --fade: what the last segment played and the fades under way.
struct ClipFade {
    bool playing;          // looping at the end of the last segment
    size_t play_position;  // its read position, length and cross-faded head then, for a
    size_t play_size;      // fade-out past a stop (a reset clears the take's timing)
    size_t play_crossfade;
    uint32_t fade_in;        // frames of the fade-in played (fade frames: done)
    bool wrapped;            // wrapped since it started: its head is cross-faded with the tail
    uint32_t fade_out_left;  // frames of a fade-out past a stop still to play
    size_t fade_out_position;
    size_t fade_out_size;
    const float* fade_out_buffer;
    size_t fade_out_crossfade;  // the head's frames cross-faded with the tail, as when playing
    bool fade_out_wrapped;      // the fade-out plays a head that had wrapped: cross-faded
};

struct LaunchTiming {
    ClipTiming clips[NUM_CLIPS];
    // --fade: the frames of every fade (0: none, every sample as recorded) and its gains, rising
    // from 0 to 1 over fade_frames + 1 entries.
    uint32_t fade_frames;
    float fade_curve[FADE_MAX_FRAMES + 1];
    ClipFade fades[NUM_CLIPS];
    // --compensate-latency: per column, the capture latency of its input plus the playback
    // latency of its output, as JACK reports them (written by the latency callback).
    bool compensate_latency;
    std::atomic<uint32_t> latency[NUM_CHANNELS];
    std::atomic<bool> latency_reported;  // the banner has shown them: changes are printed
    uint64_t latency_capped[NUM_CHANNELS];  // the reported round trip last capped (0: none); JACK's thread
    TriggerTiming trigger;
    QueuedTrigger* fresh;  // the first pending trigger queued in this period (null: none)
    // Whether this period's triggers were queued in the order of their frames (one input's are),
    // and the frame of the last: then a boundary stops at the first that waits past it.
    bool fresh_in_order;
    jack_nframes_t fresh_last_time;
    LastBoundary last_beat;
    LastBoundary last_bar;
    LateHit late_hits[LATE_HITS_MAX];  // this period's, in frame order
    uint32_t late_count;
    // Whether a clip's loop is locked to the ticks or its take has a fixed length, worked out at
    // the first beat after a trigger timed by a tick (only those set either): a flood of ticks
    // then looks at the 64 clips once, not twice a beat.
    bool timed_clips_known;
    bool timed_clips;
    // Each column's recent input, so that a recording started late begins on its boundary.
    float* history;           // NUM_CHANNELS x history_capacity samples, allocated with the engine
    size_t history_capacity;  // one second of frames
    size_t history_write;     // frames ever written, per column
    size_t history_filled;    // frames held (kept only while the threshold is set)
    uint64_t frames_done;     // frames of every period before this one
};

// Loops within this many frames of their wrap at a lock tick restart on it; further off (a tempo
// change, a transport reset) they run free from then on.
constexpr uint32_t LOCK_TOLERANCE_FRAMES = 64;

// ---------------------------------------------------------------------------------------------
// What the period last saw of the values the grid shows (engine_screen.cpp).
struct ScreenShadow {
    int8_t clip_states[NUM_CLIPS];
    uint64_t pending;
    int32_t transport_state;
    int32_t clock_source;
    uint32_t bpm_raw;
    int32_t quantize_mode;
    uint32_t quantize_threshold;
    uint32_t mixer_gain_bits[NUM_CHANNELS];
    uint8_t mixer_switches[NUM_CHANNELS];  // muted (1) and soloed (2)
    uint32_t record_length;                // as packed in Engine::record_length
};

// The engine record. Front ends see it only through engine.h's functions (engine_access.cpp);
// engine_new allocates it.

struct Engine {
    jack_client_t* client;
    jack_port_t* audio_in_ports[NUM_CHANNELS];
    jack_port_t* audio_out_ports[NUM_CHANNELS];
    jack_port_t* midi_in_port;
    jack_port_t* midi_scene_in_port;
    jack_port_t* midi_clock_in_port;
    jack_port_t* midi_out_port;
    Clip clips[NUM_CLIPS];
    int32_t control_channel;
    jack_nframes_t sample_rate;
    Transport* transport;
    QuantizeMode quantize_mode;
    jack_nframes_t quantize_threshold;
    QueuedTrigger* queued_triggers;
    CommandQueue command_queue;
    std::atomic<int32_t> quantize_mode_atomic;
    std::atomic<uint32_t> quantize_threshold_atomic;
    std::atomic<bool> running;
    UndoHistory undo_history;
    SaveLoadQueue save_load_queue;
    pthread_t save_load_thread;
    volatile bool save_load_running;

    // Implementation state beyond the record above.
    bool started;                      // engine_start succeeded and engine_stop has not run
    std::atomic<bool> process_active;  // periods may run: client active and server alive
    // Set by process_callback while it runs a period. The server's death is reported on another
    // thread, possibly while the last period is still running: offline work waits for it to end.
    std::atomic<bool> in_period;
    // Held by a non-real-time thread that does the period's work while no period runs (commands,
    // load installs) and by activation, so that two of them never overlap.
    std::atomic<bool> offline_busy;
    std::atomic<uint64_t> period_count;  // periods processed, for waiting on the period
    std::atomic<bool> server_lost;       // the shutdown callback ran: the server is gone
    // The JACK studio (engine_sync.cpp), main thread: --timebase-master asked for, and held.
    bool timebase_master_wanted;
    bool timebase_held;
    QueuedTrigger* queued_triggers_tail;
    QueuedTrigger* trigger_free_list;
    WaitingTriggers waiting;  // what the pending list holds, counted
    QueuedTrigger* trigger_pool;  // TRIGGER_POOL_SIZE nodes
    MessageRing messages;
    // Samples every clip buffer holds (engine_clip_capacity), and the --clip-seconds that chose
    // it (0: the default capacity).
    size_t clip_capacity;
    uint32_t clip_seconds;
    bool load_hints;  // --load-hints
    // Fixed-length takes: the count and, in the top bit, whether it counts bars; and whether the
    // line "Fixed length needs quantize and a playing transport" was printed since it was set.
    std::atomic<uint32_t> record_length;
    std::atomic<bool> record_length_told;
    // --quantize-all: the front ends' launches that the period's drain took while quantized wait
    // here for this period's transport, then go on as pad notes at its first frame do.
    bool quantize_all;
    struct FrontLaunch {
        int32_t index;
        bool is_scene;
    } front_launches[4 * COMMAND_QUEUE_SIZE];
    uint32_t front_launch_count;
    LoadMailbox load_mailbox;
    PeriodScratch* scratch;  // allocated by engine_init
    // The open session, or null (takes then go to samples/), for the front ends to ask; set before
    // engine_start. The engine itself reaches it only through the worker's hooks.
    Session* session;
    WorkerHooks worker_hooks;

    // Published by the period for the screens (engine_screen.cpp): each column's peak since the
    // last read as the bits of a non-negative float, and one bit per clip whose launch waits.
    std::atomic<uint32_t> input_peak_bits[NUM_CHANNELS];
    std::atomic<uint32_t> output_peak_bits[NUM_CHANNELS];
    std::atomic<uint64_t> screen_frames;  // frames whose peaks were published, for the meters' fall
    std::atomic<uint64_t> pending_clips;
    std::atomic<bool> screen_watched;  // engine_watch_screen
    // The grid's wake (engine_screen_wake_fd): an eventfd, posted by the period at most once until
    // the front end takes it; and what the period last saw of the values it watches (its own).
    std::atomic<int> screen_wake_fd;
    std::atomic<bool> screen_wake_posted;
    std::atomic<bool> level_wake_armed;  // engine_arm_level_wake
    ScreenShadow screen_shadow;

    // The controller's lights (lights.h): `controller_out` exists only with a profile. A new
    // connection to it is announced on a notification thread, possibly while the period still
    // runs on the graph without it: the period sends the refresh once it sees the port's
    // connections grow past those of the last refresh (or a few periods later).
    jack_port_t* controller_out_port;
    // --master: the panned sum of the columns (engine_enable_master).
    bool master_outputs;
    jack_port_t* master_out_ports[2];
    std::atomic<bool> controller_connect_pending;
    int controller_connections;        // the period's
    uint32_t controller_connect_wait;  // periods the pending connection has waited
    Lights lights;

    LaunchTiming timing;  // launch timing, fades and latency compensation
    Overdub* overdub;     // the spare layers and each clip's overdub (allocated by engine_init)
    Mixer mixer;          // gains, mutes, solos, pans, monitoring (engine_mixer.cpp)
    // The server connection (engine_server.cpp). The name JACK gave the client, for the banner and
    // for coming back under it; the
    // watcher thread that keeps a record of the client's connections and reopens the client when
    // the server is back; the record itself (allocated by engine_init).
    char client_name[ENGINE_CLIENT_NAME_SIZE];
    std::atomic<bool> connections_changed;  // set by JACK's port connect callback
    std::atomic<bool> watcher_stop;
    // Posted whenever the watcher has something to look at (a connection change, the server's
    // loss, activation, the stop); it sleeps on it instead of looking every 100 ms.
    sem_t watcher_wake;
    bool watcher_running;
    pthread_t watcher_thread;
    EngineConnections* connections;
    // The client and its ports have one owner at a time: the watcher while it reopens them (and
    // while it reads or restores connections), the main thread while it starts or stops the
    // engine or asks for the timebase.
    std::mutex client_lock;
    // A client or port registered: a pending connection may be made now (set by JACK's thread).
    std::atomic<bool> peer_registered;
    bool gone_reported;  // the watcher's: "JACK server gone" said for this loss
    bool ever_started;   // the main thread's: engine_start succeeded once

    // The MIDI map (midi_map.h): its table's hand-over, the period's state and the learn.
    MidiMapState* midi_map;
    // --exclusive-columns: the clips each launch record stopped, one entry per undo slot
    // (null: the option is off).
    ColumnStops* column_stops;
};
#include "midi_map.h"

// ---------------------------------------------------------------------------------------------
// Lifecycle helpers (engine.cpp)

// Everything engine_init does except opening the JACK client: record, queues, history, transport
// at `sample_rate`, clip buffers, trigger pool. For running periods without a server.
int engine_init_state(Engine* engine, jack_nframes_t sample_rate);
// The same with clip buffers of `capacity` samples.
int engine_init_state_with_capacity(Engine* engine, jack_nframes_t sample_rate, size_t capacity);
// Writes every page of a clip buffer once and locks it in memory, so that the period never takes a
// page fault on it. Used for the buffers made at initialisation and for loaded ones. Returns
// mlock's result (0, or -1 with errno).
int engine_prefault_and_lock(float* buffer, size_t count);
// Runs fn(engine) on the calling thread only while no period runs, one such caller at a time;
// returns false (and does nothing) when periods run.
bool engine_run_offline(Engine* engine, void (*fn)(Engine*));
// Whether the calling thread runs the engine's period (see engine_set_realtime_thread).
bool engine_on_realtime_thread(void);
// Registers the ports and the callbacks on `engine->client`; false (with its message printed)
// when a port cannot be registered. Used by engine_init and when the client is opened again.
bool engine_attach_client(Engine* engine);
// Activates `engine->client` while no offline work runs; 0, or jack_activate's error.
int engine_activate(Engine* engine);
// A MIDI map with light lines: the lights follow the clips and `controller_out` is registered
// (between engine_init and engine_start). -1 when the port cannot be registered.
int engine_enable_map_lights(Engine* engine);

// ---------------------------------------------------------------------------------------------
// The server connection (engine_server.cpp)

// The client's connections, by port name: our port (its index in the port table, engine_ports.h)
// and the full name of the port at the other end. `pending` marks one not yet restored.
constexpr int ENGINE_MAX_CONNECTIONS = 512;
constexpr size_t ENGINE_PORT_NAME_SIZE = 320;

struct EngineConnection {
    int32_t port;
    bool pending;
    // Gone while the other port still exists: undone on purpose, or its client is closing and
    // unregisters the port a moment later. Decided once that moment has passed.
    bool doubtful;
    char other[ENGINE_PORT_NAME_SIZE];
};

struct EngineConnections {
    EngineConnection entries[ENGINE_MAX_CONNECTIONS];
    int32_t count;
};

// JACK's port connect callback: marks the record of connections out of date, and asks for the
// lights' refresh when something connects to `controller_out`.
void engine_on_port_connect(jack_port_id_t a, jack_port_id_t b, int connect, void* arg);
// JACK's client and port registration callbacks: a peer that registers wakes the watcher, which
// then makes the pending connections that have become possible.
void engine_on_client_registration(const char* name, int registered, void* arg);
void engine_on_port_registration(jack_port_id_t port, int registered, void* arg);
// Connects our ports again as the record says; what cannot be connected yet stays pending and is
// tried again by the watcher when a client or port registers. With `client_lock` held.
void engine_restore_connections(Engine* engine);
// The watcher: it brings the record up to date when the connections changed; once the server has
// gone away it asks for it once a second and, when it answers, opens the client again under the
// same name, registers the ports, restores the connections and prints "JACK server back;
// reconnected". It sleeps until woken, or for a second while a lost server or a pending
// connection is to be asked for again. Started by engine_start, stopped (and joined) by
// engine_stop.
int engine_watcher_start(Engine* engine);
void engine_watcher_stop(Engine* engine);
// The monotonic clock's time `ns` nanoseconds from now, and whether it has come: the deadlines of
// the worker's and the watcher's timed waits.
timespec engine_deadline_after(long ns);
bool engine_deadline_passed(const timespec& deadline);
// Wakes the watcher; any thread, also JACK's notification and shutdown threads (sem_post neither
// blocks nor allocates).
void engine_watcher_wake(Engine* engine);

// ---------------------------------------------------------------------------------------------
// The controller's lights (engine_lights.cpp; their records are lights.h's)

// The period's part, on the process thread. Counts the waiting triggers and takes in every change
// of the clips so far as made at `frame`: at the period's start (frame 0, after commands and load
// installs) and wherever the period changes clips at a frame of its own.
void lights_take_changes(Engine* engine, jack_nframes_t frame);
// Takes a quantized trigger of a clip or a scene (engine_take_quantized_trigger) and, when it was
// queued to wait for its boundary, shows it waiting from `frame` on.
void lights_queue_trigger(Engine* engine, int index, bool is_scene, jack_nframes_t frame);
// Takes a quantized overdub toggle of a clip and, when it waits, shows it waiting from `frame` on.
void lights_queue_overdub(Engine* engine, int clip_index, jack_nframes_t frame);
// A clip's state changed at `frame` of this period.
void lights_clip_changed(Engine* engine, int clip_index, jack_nframes_t frame);
// Sends the changed lights into `out` (the set-up first after a refresh request).
void lights_end_period(Engine* engine, MidiOutCollector* out);

// Takes one event of the control input in the profile's layout. Returns true when it belongs to
// a control of the profile (a press triggers, a release does nothing): it is not passed through.
bool lights_control_event(Engine* engine, const MidiEventView& event, bool quantized);
// Stops a column as its track button does: one trigger (quantized when `quantized`) for each clip
// that will be looping once the triggers already waiting for it have acted. Also without a profile.
void lights_stop_column(Engine* engine, int column, jack_nframes_t frame, bool quantized);
// Whether `event` belongs to a control of the profile, without acting on it.
bool lights_owns_control_event(const Engine* engine, const MidiEventView& event);

// ---------------------------------------------------------------------------------------------
// The period (engine_process.cpp)

// One period's buffers, without JACK: what process_callback gathers and the period body uses.
struct PeriodIo {
    const float* audio_in[NUM_CHANNELS];
    float* audio_out[NUM_CHANNELS];
    MidiInputView control_in;
    MidiInputView scene_in;
    MidiInputView clock_in;
    MidiOutCollector* midi_out;
    MidiOutCollector* controller_out = nullptr;  // the lights; null without a controller profile
    JackTransportView jack_transport;            // JACK's transport at the period start (clock jack only)
    // --master: the panned sum of the columns, left and right; null without the option.
    float* master_out[2] = {nullptr, nullptr};
};

// More than a full JACK MIDI port buffer holds (see MIDI_OUT_MAX_EVENTS): no input event is left
// out of the period.
constexpr uint32_t MIDI_IN_MAX_EVENTS = 4096;

// Commands born in the period (MIDI triggers, and the launches that wait for no boundary once
// quantization is switched off) wait for the next period's start in a list of the period's own
// instead of the command queue, which front ends share and which holds 64: no MIDI trigger is
// lost to a flood. Room for every note of the control and scene inputs, the track buttons' stops,
// a second command per control event (a MIDI-map action) and every pending trigger.
constexpr uint32_t PERIOD_COMMANDS_MAX = 4 * MIDI_IN_MAX_EVENTS + NUM_CLIPS + 8192;

struct PeriodCommands {
    Command items[PERIOD_COMMANDS_MAX];
    uint32_t count;
    // Executed: the items stay readable (for tests) until the next period appends its own.
    bool executed;
    // Per clip: the triggers in `items` that act on it (its own and its row's scene launches).
    uint16_t clip_triggers[NUM_CLIPS];
};

// Storage for gathering one period's JACK MIDI input, sized once, used by process_callback.
struct PeriodScratch {
    PeriodCommands commands;  // the period's own, see PERIOD_COMMANDS_MAX
    MidiEventView control_events[MIDI_IN_MAX_EVENTS];
    // What each control event leaves on the output (a ControlOutput of engine_process.cpp), found
    // out when the event is taken, so that the walk through the period does not ask again.
    uint8_t control_output[MIDI_IN_MAX_EVENTS];
    MidiEventView scene_events[MIDI_IN_MAX_EVENTS];
    MidiEventView clock_events[MIDI_IN_MAX_EVENTS];
    MidiOutCollector midi_out;
    MidiOutCollector controller_out;
};

// The whole period without JACK: commands, load installs, transport, MIDI, triggers, audio.
// While it runs, the control functions called on its thread (engine_trigger_clip and the rest)
// put their command into the period's own list (engine_submit_period_command).
void engine_process_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io);
// The JACK process callback: gathers the port buffers into a PeriodIo, runs the period body and
// writes the collected MIDI output in time order. `arg` is the engine.
int process_callback(jack_nframes_t nframes, void* arg);
// The period's last step: peaks, clip positions and waiting launches for the screens
// (engine_screen.cpp). A few atomics per column and clip; no allocation, no lock.
void engine_publish_for_screen(Engine* engine, jack_nframes_t nframes, const PeriodIo* io);
// Wakes the grid's descriptor when something it shows changed (part of the above; offline work,
// which changes clips while no period runs, calls it itself).
// `pending`: the waiting launches' mask as published.
void engine_notify_screen(Engine* engine, uint64_t pending);
// The clip's length or audio changed while its state may have stayed (a load installed, an undo):
// the next look of the period wakes the screen, whose selected-clip line shows the length.
void engine_screen_clip_changed(Engine* engine, int clip_index);

// ---------------------------------------------------------------------------------------------
// The JACK studio (engine_sync.cpp)

// Gives the transport its requests to JACK's transport (engine_init).
void engine_sync_init(Engine* engine);
// JACK's transport for this period, queried only while the clock source is JACK (process thread).
void engine_sync_query(Engine* engine, JackTransportView* view);
// As conditional timebase master (--timebase-master): asks for the timebase, printing "JACK
// timebase master already taken" when another client holds it, and releases it. With
// `client_lock` held (the main thread, or the watcher after a reconnect).
void engine_sync_acquire_timebase(Engine* engine);
void engine_sync_release_timebase(Engine* engine);
// The watcher's look, once a second with `client_lock` held: another client that took the
// timebase is reported ("JACK timebase master taken by another client"); once it is free again
// it is taken back (on the internal clock).
void engine_sync_watch_timebase(Engine* engine);
// The clock source a front end chose: the timebase is held only on the internal clock.
void engine_sync_clock_source_chosen(Engine* engine, ClockSource source);

// ---------------------------------------------------------------------------------------------
// Command queue and execution (engine_commands.cpp)

// Empties the queue; before the first producer.
void command_queue_init(CommandQueue* q);
// Queues one command from any thread, the period included; 0, or -1 when the queue is full.
int engine_submit_command(Engine* engine, CommandType type, int index, jack_nframes_t value);
// The period's own commands (MIDI-born): appended to the period's list, executed in order at the
// start of the next period, before the queue's commands. Period only (the control functions call
// it by themselves on the period's thread); 0, or -1 past PERIOD_COMMANDS_MAX (with the queue's
// message, which one period's MIDI cannot cause).
int engine_submit_period_command(Engine* engine, CommandType type, int index, jack_nframes_t value);
// Whether the calling thread is inside engine_process_period for `engine`; the period marks it.
bool engine_in_period_body(const Engine* engine);
void engine_enter_period_body(const Engine* engine);  // null: left
// Triggers waiting in the period's list that act on the clip (for a stop that must not toggle).
uint32_t engine_period_triggers_waiting(const Engine* engine, int clip_index);
// Executes every command queued so far, in claim order. One executing thread at a time.
void engine_process_commands(Engine* engine);
// Submits a front end's command, executing it at once while no period runs (see there).
int engine_submit_control(Engine* engine, CommandType type, int index, jack_nframes_t value);
// A trigger submitted as engine_trigger_clip does, but acting at the next drain whatever
// --quantize-all says: the end of a session's takes cannot wait for a boundary.
void engine_trigger_clip_at_once(Engine* engine, int clip_index);
// --quantize-all: the launches the drain deferred, after this period's transport has run: each
// waits for its boundary as a pad note at the period's first frame, or acts now when the
// transport no longer plays or quantize is off.
void engine_take_front_launches(Engine* engine, bool quantized);
// The trigger transition of the clip state machine, applied to one clip; returns the state it
// left. Used by trigger commands and by their redo.
ClipState engine_apply_trigger(Engine* engine, int clip_index);
// The trigger transition, and the save of a take it ends once the take's last frame is in: what a
// trigger command does after its undo record, and what its redo does.
void engine_trigger_and_save(Engine* engine, int clip_index);

// ---------------------------------------------------------------------------------------------
// Undo history (engine_undo.cpp), used by command execution only

// Records a copy of *action before its change is made; discards what could have been redone.
void engine_push_undo_action(Engine* engine, UndoAction* action);
// The same in two steps, for a record written in place: the slot of the next record (what could
// have been redone is discarded), then its publication.
UndoAction* engine_claim_undo_action(Engine* engine);
void engine_commit_undo_action(Engine* engine);
// A record's place taken (claim and commit) without its contents: for one that the records after
// it overwrite before anything reads the history.
void engine_pass_undo_action(Engine* engine);
// The record `back` places before the newest (0: the newest) when it is still held and nothing
// undone waits for a redo (so that it may be amended in place), else null.
UndoAction* engine_recent_undo_action(Engine* engine, int back);
// The newest record of `type` about `index` among the `within` newest ones, as long as every
// record newer than it is of `type` too, it is still held and nothing undone waits for a redo (so
// that it may be amended in place); else null.
UndoAction* engine_find_recent_undo_action(Engine* engine, ActionType type, int index, int within);
// Reverses the newest change still in effect, if the history still holds it.
void engine_undo(Engine* engine);
// Applies again the oldest change undone, if any.
void engine_redo(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Quantized triggers (engine_triggers.cpp), used by the period only

struct QueuedTrigger {
    int32_t clip_index;
    bool is_scene;
    bool is_overdub;  // toggles the clip's overdub instead of triggering it
    jack_nframes_t trigger_time;
    QueuedTrigger* next;
};

// A node joins (+1) or leaves (-1) the pending list.
void engine_count_waiting(Engine* engine, const QueuedTrigger* node, int change);

// Nodes come from a pool allocated with the engine: the period never allocates.
// As many as two periods' full MIDI inputs bring.
constexpr uint32_t TRIGGER_POOL_SIZE = 8192;

// Appends a pending trigger (a node from the pool; dropped when the pool is exhausted).
void queue_trigger(Engine* engine, int clip_index, bool is_scene, jack_nframes_t time);
// With quantization switched off while triggers wait, submits them all as commands; returns
// whether it did.
bool process_queued_triggers(Engine* engine, jack_nframes_t nframes);
// Frames from the transport's position (plus current_frame) to the next quantize boundary.
jack_nframes_t get_next_quantize_frame(Engine* engine, jack_nframes_t current_frame);
// Prepares the node pool (engine_init) and releases it (engine_cleanup).
int engine_triggers_init(Engine* engine);
void engine_triggers_cleanup(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Launch timing (engine_triggers.cpp; the take's ends in engine_commands.cpp, the latencies in
// engine.cpp), used by the period only

// Whether a beat tick is a boundary of the current quantize mode.
bool engine_is_boundary(const Engine* engine, const TransportBeat& beat);
// Executes, on `beat`'s frame, the pending triggers that were queued before it; returns whether
// there were any.
bool engine_fire_at_boundary(Engine* engine, const TransportBeat& beat);
// A quantized trigger arriving at `frame`: a late hit when it lies within the threshold after
// its boundary, otherwise pending.
void engine_take_quantized_trigger(Engine* engine, int index, bool is_scene, jack_nframes_t frame);
// The same for an overdub toggle of a clip.
void engine_take_quantized_overdub(Engine* engine, int clip_index, jack_nframes_t frame);
// Executes a late hit at its frame.
void engine_apply_late_hit(Engine* engine, const LateHit& hit);
// Ends, on `beat`'s frame, the fixed-length takes that it completes, as a trigger on the tick
// would (undo record, loop locked to the ticks, automatic save); returns whether there were any.
bool engine_end_fixed_takes(Engine* engine, const TransportBeat& beat);
// The fixed length in ticks (0: off).
uint32_t engine_record_length_ticks(const Engine* engine);
// Restarts the loops whose lock falls on `beat`.
void engine_relock_loops(Engine* engine, const TransportBeat& beat);
// Period bookkeeping: the start (no trigger fresh, no late hit) and the end (last boundaries).
void engine_timing_begin_period(Engine* engine);
void engine_timing_end_period(Engine* engine, jack_nframes_t nframes);
// The input history: allocated for `sample_rate` (one second of frames), fed by the period, read
// by a late recording start.
int engine_history_init(Engine* engine, jack_nframes_t sample_rate);
void engine_history_cleanup(Engine* engine);
void engine_history_push(Engine* engine, const float* const* in, jack_nframes_t from, jack_nframes_t to);
// Writes the column's last `count` input frames to `dest` (silence for what the history no longer
// holds).
void engine_history_copy(const Engine* engine, int column, float* dest, size_t count);
// The frames a column's takes are compensated by (0 without --compensate-latency).
uint32_t engine_column_latency(const Engine* engine, int column);
// The frames a take would hold if it ended now, `lateness` frames after its boundary.
int64_t engine_take_length(const Engine* engine, int clip_index, jack_nframes_t lateness);
// Executes a trigger now, as its command would: undo record, transition, automatic save.
void engine_execute_trigger(Engine* engine, int index, bool is_scene);

// ---------------------------------------------------------------------------------------------
// Exclusive columns (engine_exclusive.cpp): a launch stops the rest of its column on its frame,
// and its undo record keeps what it stopped.

// One clip a launch stopped: as it was, and its loop's lock to the ticks.
struct ColumnStop {
    int32_t clip_index;
    ClipSnapshot before;
    uint32_t lock_ticks;
    uint32_t lock_origin;
};

// What one launch record stopped, and when: at most every clip of the other rows.
struct ColumnStops {
    uint64_t frame;  // the frames before it, counted from the first period
    ColumnStop stops[NUM_CLIPS - GRID_COLS];
};

// After `clip_index` went through a launch's trigger transition from `before`, recorded by
// `record`: when it started recording or looping, every other clip of its column that loops,
// overdubs or records stops on this frame (a take ends as a trigger ends it, saved), and the
// record keeps them. Nothing without the option.
void engine_exclusive_after_trigger(Engine* engine, UndoAction* record, int clip_index, ClipState before);
// Undo of a launch record: the clips it stopped come back, loops at the phase they would have
// now had they never stopped, takes recording as the undo of a trigger brings them back.
void engine_exclusive_undo(Engine* engine, const UndoAction* record);
// The redo of a launch record stops anew: what it stopped before is forgotten.
void engine_exclusive_redo_begins(UndoAction* record);
void engine_exclusive_cleanup(Engine* engine);

// ---------------------------------------------------------------------------------------------
// The mixer's work (engine_mixer.cpp)

// The settings of a new engine, with nothing ramping (engine_init_state).
void engine_mixer_init(Engine* engine);
// Executes a mixer command (CMD_SET_GAIN to CMD_SET_MONITOR), with its undo record.
void engine_mixer_execute(Engine* engine, const Command& cmd);
// Undoes (or redoes) a mixer record.
void engine_mixer_undo(Engine* engine, const UndoAction* action, bool redo);
// The period's part. At its start: silence in the master outputs.
void engine_mixer_begin_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io);
// After a segment's clips have played into the outputs (frames [from, from + nframes)): each
// column's monitored input, then its gain, then the panned sum into the master outputs.
void engine_mixer_segment(Engine* engine, PeriodIo* io, jack_nframes_t from, jack_nframes_t nframes);
// At the period's end: the master gain.
void engine_mixer_end_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io);
// Whether the column's output may be other than silence with no clip sounding (monitoring).
bool engine_mixer_monitors(const Engine* engine, int column);
// --faders: takes a fader's control change (true: it is a fader's, and not passed through), and
// submits each moved fader's last value once the control input has been read.
bool engine_mixer_take_fader(Engine* engine, const MidiEventView& event);
bool engine_mixer_owns_event(const Engine* engine, const MidiEventView& event);
void engine_mixer_submit_faders(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Save/load queue and worker (engine_worker.cpp)

// Empties the queue; before the first producer.
void save_load_queue_init(SaveLoadQueue* q);
// Queues a request from any thread, the period included; 0, or -1 when a pointer is null or the
// queue is full (with its message).
int save_load_queue_push(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename);
// As save_load_queue_push, for a save that carries the take it was queued with.
int save_load_queue_push_with_take(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename,
                                   uint32_t take);
// The worker's side: 1 with the oldest request in *req, 0 when there is none, -1 for a null pointer.
int save_load_queue_pop(SaveLoadQueue* q, SaveLoadRequest* req);
// The worker thread's body; `arg` is the engine.
void* save_load_thread_func(void* arg);
// Wakes the worker, which otherwise sleeps until there is work (at most 100 ms). Called by every
// push, by the period for its messages and retired buffers, and by the stop. Never blocks.
void save_load_worker_wake();
// Starts the worker (requests queued before are discarded); 0 or -1.
int engine_start_save_load_thread(Engine* engine);
// Stops the worker and waits for it to end.
void engine_stop_save_load_thread(Engine* engine);
// The seam between a finished take and the worker: queues the automatic save of a clip whose
// recording just ended (by a trigger or by filling the buffer). Called by the executing thread.
void engine_queue_take_save(Engine* engine, int clip_index);
// What the worker does at every poll, also while it waits on the period (engine_load.cpp waits
// so): print the real-time thread's lines, free retired buffers, stand in for an absent period.
void engine_worker_poll_duties(Engine* engine);
// The worker's requests, each reported through the sink: a save (engine_save.cpp), a load and an
// import (engine_load.cpp).
void engine_save_clip(Engine* engine, const SaveLoadRequest& req);
void engine_load_clip(Engine* engine, const SaveLoadRequest& req);
void engine_import_clip(Engine* engine, const SaveLoadRequest& req);

// ---------------------------------------------------------------------------------------------
// Load hand-over (engine_load.cpp): the worker fills a new buffer, the period installs it
// and returns the old one.

// An install the worker handed over is taken by the installer or, when no period took it in time,
// called back by the worker; the compare-and-swap on `status` decides which, so it is never both.
enum LoadInstallStatus : int32_t {
    LOAD_PENDING = 0,
    LOAD_TAKEN = 1,
    LOAD_CANCELLED = 2,
};

// Installs loads handed over by the worker; called by the period (or the worker when no period
// runs). Never blocks.
void engine_install_loads(Engine* engine);
// Frees the buffers the installs replaced; the worker's.
void engine_free_retired_buffers(Engine* engine);
// Puts a filled full-capacity buffer into the load mailbox for the period to install; the worker
// is its only caller in the program. Returns false, and posts nothing, when the mailbox is full;
// otherwise the install's ticket is stored in *ticket.
bool engine_post_load(Engine* engine, int clip_index, float* buffer, size_t length, uint32_t* ticket);
// The same, installing the clip in `state` (CLIP_LOOPING or CLIP_STOPPED) instead of looping.
bool engine_post_load_in_state(Engine* engine, int clip_index, float* buffer, size_t length, ClipState state,
                               uint32_t* ticket);

// Worker-thread building blocks (engine_load.cpp, engine_save.cpp), also used by the session's
// own work on the worker.
// Decodes `path`, converts it to the engine's rate, cuts it to the capacity and has it installed
// in `state` through the load hand-over, waiting for the install. On success returns 0 with the
// file's own frame count and rate and the installed length; -1 (clip unchanged) otherwise.
int engine_load_clip_file(Engine* engine, int clip_index, const char* path, ClipState state,
                          size_t* file_frames, unsigned* file_rate, size_t* length);
// Copies a clip's current take: *copy (malloc'd, the caller frees), its length and take count.
// Returns 0, or 1 when the clip has no audio or is overdubbing (nothing allocated; its new
// content raises the take once final), or -1 when the copy could not be made or a new take began
// while copying.
int engine_copy_clip_take(Engine* engine, int clip_index, float** copy, size_t* length, uint32_t* take);

// ---------------------------------------------------------------------------------------------
// Messages of the real-time thread (engine.cpp): queued as codes and printed, in order, by
// another thread.

enum EngineMessage : uint8_t {
    MSG_MIDI_EVENT_WRITE_FAILED = 0,  // "Failed to write MIDI event"
    MSG_MIDI_CLOCK_WRITE_FAILED = 1,  // "Failed to write MIDI clock"
    MSG_COMMAND_QUEUE_FULL = 2,       // "Command queue full, dropping command"
    MSG_SAVE_LOAD_QUEUE_FULL = 3,     // "Save/Load queue full, dropping request"
    MSG_CLIP_FULL = 4,                // "Clip N is full (S s); recording ended"
    MSG_OVERDUB_UNDO_DROPPED = 5,     // "Undo of the oldest overdub of clip N dropped: no free layer"
    MSG_OVERDUB_NO_LAYER = 6,         // "No free layer for an overdub of clip N"
    MSG_OVERDUB_NOT_IN_STEP = 7,      // "Clip N is still finishing its last layer, cannot overdub"
    MSG_FIXED_LENGTH_FREE = 8,        // "Fixed length needs quantize and a playing transport"
};

// Prints the message's line at once or, on the real-time thread, queues it for the worker.
void engine_message_emit(EngineMessage message);
// The same for a line that names a clip.
void engine_message_emit_clip(Engine* engine, EngineMessage message, int clip_index);
// Marks the calling thread as the real-time thread of `engine` (or clears the mark with null).
void engine_set_realtime_thread(Engine* engine);
// Prints every queued real-time message in order; called by non-real-time threads.
void engine_flush_messages(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Overdub (engine_overdub.cpp): a clip that overdubs plays its loop as it is and writes
// `old x feedback + input` at the same positions into a spare layer, copying the frames it does
// not overdub through as its position passes them; once every frame of the layer is written the
// clip plays from it, and the layer before is kept by the overdub's undo record.

// What an overdub's undo record holds.
enum OverdubHold : int32_t {
    HOLD_NONE = 0,    // nothing (not an overdub, or dropped: it can no longer be undone)
    HOLD_JOB = 1,     // its layer is still being written, by the clip's job
    HOLD_BEFORE = 2,  // in effect: it keeps the layer before
    HOLD_AFTER = 3,   // undone: it keeps the layer it made, for redo
};

// The layer a clip is making, with the overdub that writes it.
struct ClipLayer {
    float* layer;      // null: none. Equal to the clip's buffer once whole and still overdubbed
    size_t size;       // the loop's length when the overdub began
    size_t start;      // the first position written
    size_t written;    // frames written from there on (size once whole)
    size_t cursor;     // the next position to write
    bool overdubbing;  // the input goes into the layer (its tail included)
    bool ended;        // the overdub has ended: only its tail, if any, is still written
    bool swap_when_whole;  // its record is in effect: the clip plays the layer once it is whole
    uint32_t skip;         // input frames still to pass over before writing (--compensate-latency)
    uint32_t tail_left;    // frames still overdubbed after the end (latency, then --fade's fade-out)
    uint32_t fade_in;      // frames of the input's fade-in done (--fade)
    int32_t record;        // the undo position of its record
    std::atomic<bool> busy;  // for the worker: the clip's buffer may change under a copy
};

struct Overdub {
    float* spare[OVERDUB_MAX_LAYERS];  // the free layers
    int32_t spare_count;
    int32_t layers;  // layers made: free, held by records or jobs, or played by clips
    float feedback;
    bool notes;         // --overdub-notes
    bool shift_held;    // the APC mini's SHIFT is down (period)
    ClipLayer clips[NUM_CLIPS];
};

// Engine set-up and release (engine_init_state, engine_cleanup): the record (its layers are made
// by engine_set_overdub_layers once the clips' capacity is known); the release frees every layer
// wherever it is (spare, record, job).
int engine_overdub_init(Engine* engine);
// The kernel's estimate of the memory that can be had without swapping, or 0 when unknown
// (engine.cpp): buffers asked for by size are refused beyond it rather than fault in.
size_t engine_available_memory_bytes();
void engine_overdub_cleanup(Engine* engine);

// Command execution (the executing thread): the toggle; the end of a running overdub before a
// stop, a reset or a scene stop of the clip acts on the same frame; undo and redo of a record.
void engine_execute_overdub_toggle(Engine* engine, int clip_index);
void engine_end_overdub(Engine* engine, int clip_index);
// The same before a reset: at once, nothing saved (the clip is emptied on this frame).
void engine_end_overdub_for_reset(Engine* engine, int clip_index);
void engine_undo_overdub(Engine* engine, UndoAction* action);
void engine_redo_overdub(Engine* engine, UndoAction* action);
// Undo with an overdub toggle waiting for its boundary cancels the newest one instead; whether it
// did.
bool engine_cancel_waiting_overdub(Engine* engine);
// A record leaves the history (discarded for a new change, or its slot reused): its layer goes
// back to the spares.
void engine_release_overdub_record(Engine* engine, UndoAction* action, bool discarded);
// A load replaced the clip's buffer (`old`, retired to the worker): the clip's layer and the
// records of the clip's overdubs give their layers back.
void engine_overdub_clip_replaced(Engine* engine, int clip_index, float* old);
// A new take begins in the clip: a layer still in the making for it is given up.
void engine_overdub_new_take(Engine* engine, int clip_index);


// The period: whether the clip makes a layer now, and its frames [from, from + nframes).
bool engine_clip_layering(const Engine* engine, int clip_index);
void engine_process_layered_clip(Engine* engine, int clip_index, const float* in, float* out,
                                 jack_nframes_t nframes);
// From the plain period (engine_process.cpp), for the layered clips under --fade: the head frames
// cross-faded with the tail, the fades' tracking and the fade-out past a stop.
size_t engine_crossfade_frames(const Engine* engine, int clip_index, size_t size);
void engine_track_fades(Engine* engine, int clip_index);
void engine_play_fade_out(Engine* engine, int clip_index, float* out, jack_nframes_t nframes);
// Whether the worker may copy the clip's samples (no layer is being made for it).
bool engine_clip_copyable(const Engine* engine, int clip_index);
// At the end of a run: waits (bounded) for the layers being made to be whole and saved, making
// them whole on the calling thread once no period runs.
void engine_finish_layers(Engine* engine);


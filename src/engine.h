#pragma once
// The clip engine as front ends see it: the grid's dimensions, the clip record, the engine record
// they read (clips, transport, published quantize settings), the lifecycle, the control functions
// (each submits one command), save and load requests and the state strings.
//
// The engine's own machinery (the queues, the undo history, quantized triggers, the load mailbox,
// the period and the real-time messages) is declared in engine_internal.h, for the engine's files,
// tests and benchmarks. The records of that machinery are defined here only because the engine
// record holds them by value; front ends never touch them.

#include <jack/jack.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine_mixer.h"
#include "lights.h"
#include "ring.h"
#include "transport.h"

constexpr int GRID_ROWS = 8;
constexpr int GRID_COLS = 8;
constexpr int NUM_CLIPS = GRID_ROWS * GRID_COLS;
constexpr int NUM_CHANNELS = GRID_COLS;
// Every clip's buffer holds this many samples, unless --clip-seconds asks for a number of seconds
// at the server's rate instead. Code that sizes or bounds a take reads engine_clip_capacity.
constexpr size_t CLIP_CAPACITY = 441000;
constexpr uint32_t CLIP_SECONDS_MIN = 1;
constexpr uint32_t CLIP_SECONDS_MAX = 600;

inline bool engine_valid_clip(int index) { return index >= 0 && index < NUM_CLIPS; }
inline bool engine_valid_scene(int index) { return index >= 0 && index < GRID_ROWS; }

enum ClipState : int32_t {
    CLIP_EMPTY = 0,
    CLIP_RECORDING = 1,
    CLIP_LOOPING = 2,
    CLIP_STOPPED = 3,
};

enum QuantizeMode : int32_t {
    QUANTIZE_OFF = 0,
    QUANTIZE_BEAT = 1,
    QUANTIZE_BAR = 2,
};

struct Engine;
struct EngineConnections;

// Room for the client name JACK gives, with its terminating zero.
constexpr size_t ENGINE_CLIENT_NAME_SIZE = 128;

constexpr uint32_t FADE_MAX_FRAMES = 4096;

// ---------------------------------------------------------------------------------------------
// Lifecycle (engine.cpp)

// Opens the JACK client "client_name", registers the ports and prepares every clip; 0 or -1.
int engine_init(Engine* engine, const char* client_name);
// engine_init with every clip holding `clip_seconds` seconds at the server's rate (0: CLIP_CAPACITY
// samples, as engine_init). The client is opened only to learn the rate: no port is registered
// until the 64 buffers are allocated, pre-faulted and locked; when they cannot be, it prints
// "Cannot allocate 64 clips of S seconds (N MiB): <reason>", closes the client again and returns -1.
int engine_init_with_clip_seconds(Engine* engine, const char* client_name, uint32_t clip_seconds);
// The samples every clip buffer holds.
size_t engine_clip_capacity(const Engine* engine);
// The banner's line "Clip capacity: S s (N samples), M MiB locked", printed only when
// --clip-seconds chose the capacity.
void engine_report_clip_capacity(const Engine* engine);
// --load-hints, between engine_init and engine_start: when load refuses a file that import reads,
// a second line says what the file is and how to import it.
void engine_set_load_hints(Engine* engine, bool on);
// Chooses the controller profile (null: none, the default) between engine_init and engine_start;
// with a profile, registers the `controller_out` port. Returns -1 when it cannot be registered.
int engine_set_controller(Engine* engine, const ControllerProfile* profile);
// Activates the client (periods start) and starts the save/load worker; 0 or -1. Program entry
// may set `timebase_master_wanted` and the transport's `send_transport_messages` before.
int engine_start(Engine* engine);
// Ends the session's work before the engine stops: executes every command already submitted, then
// ends every recording still running as a trigger would, so that its take is saved.
void engine_finish_session(Engine* engine);
// Stops the worker once it has done every request already queued, deactivates the client and
// prints the real-time thread's last messages.
void engine_stop(Engine* engine);
// Releases everything the engine owns: client, clip buffers, transport, trigger pool.
void engine_cleanup(Engine* engine);
// Sets the frames of every fade (--fade), between engine_init and engine_start; -1 (and nothing
// changes) outside 0 to FADE_MAX_FRAMES.
int engine_set_fade(Engine* engine, long frames);
// --compensate-latency: registers the latency callback, between engine_init and engine_start, and
// reads the latencies; each column's takes then cover the input that arrives its round trip later.
int engine_enable_latency_compensation(Engine* engine);
// The banner's lines "Latency compensation: <L> frames (column <c>)" for the columns whose L is
// not 0; from then on a change prints the changed column's line.
void engine_report_latencies(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Control functions (engine_commands.cpp): each submits one command, executed in submission order

// Moves the clip on through its states: empty, recording, looping, stopped, looping...
void engine_trigger_clip(Engine* engine, int clip_index);
// Triggers every clip of the row `scene_index`.
void engine_trigger_scene(Engine* engine, int scene_index);
// Empties the clip (undo brings its loop back).
void engine_reset_clip(Engine* engine, int clip_index);
// Publishes and submits the quantize mode, and prints "Quantize mode set to: ...".
void engine_set_quantize_mode(Engine* engine, QuantizeMode mode);
// Publishes and submits the quantize threshold in samples.
void engine_set_quantize_threshold(Engine* engine, jack_nframes_t samples);
// Starts the transport.
void engine_transport_play(Engine* engine);
// Pauses the transport, keeping its position.
void engine_transport_pause(Engine* engine);
// Stops the transport.
void engine_transport_stop(Engine* engine);
// Plays a transport that does not play, and pauses one that does.
void engine_transport_toggle_play(Engine* engine);
// Selects the internal clock, MIDI clock or JACK's transport.
void engine_set_clock_source(Engine* engine, ClockSource source);
// Sets the tempo, carried in hundredths of a beat per minute.
void engine_set_bpm(Engine* engine, double bpm);
// Undoes the newest change still in effect.
void engine_undo_action(Engine* engine);
// Applies again the oldest change undone.
void engine_redo_action(Engine* engine);
// Returns once every command submitted so far has executed: waits (at most 500 ms) for the period
// to take them while periods run, executes them on the calling thread while none runs.
void engine_wait_for_submitted_commands(Engine* engine);

// ---------------------------------------------------------------------------------------------
// The mixer (engine_mixer.cpp). It acts on each column's output, never on what is recorded, and
// every change ramps over MIXER_RAMP_FRAMES frames (--fade's length when longer). The control
// functions check their argument and submit one command (0), or submit nothing (-1); the
// readers return the published settings, from any thread.

inline bool engine_valid_column(int column) { return column >= 0 && column < NUM_CHANNELS; }
// -inf, or MIXER_MIN_GAIN_DB to MIXER_MAX_GAIN_DB.
bool engine_valid_gain_db(float db);
bool engine_valid_pan(float pan);

int engine_set_column_gain(Engine* engine, int column, float db);
// Moves the gain by `step_db` from wherever it is when the command executes: below the lowest
// gain it falls to -inf, and from -inf it rises to the lowest.
int engine_step_column_gain(Engine* engine, int column, float step_db);
int engine_set_column_mute(Engine* engine, int column, MixerSwitch how);
// Any number of columns may be soloed: then every column that is not falls silent.
int engine_set_column_solo(Engine* engine, int column, MixerSwitch how);
// -1.0 (left) to 1.0 (right), equal power, into the master outputs.
int engine_set_column_pan(Engine* engine, int column, float pan);
int engine_set_column_monitor(Engine* engine, int column, MonitorMode mode);
// The gain of the master outputs (--master).
int engine_set_master_gain(Engine* engine, float db);

float engine_column_gain_db(const Engine* engine, int column);
bool engine_column_muted(const Engine* engine, int column);
bool engine_column_soloed(const Engine* engine, int column);
float engine_column_pan(const Engine* engine, int column);
MonitorMode engine_column_monitor(const Engine* engine, int column);
float engine_master_gain_db(const Engine* engine);
// Every setting at once, as the session file keeps them.
void engine_mixer_read(const Engine* engine, MixerSettings* out);
// Between engine_init and engine_start (no period runs): takes the settings at once, no ramp.
void engine_mixer_restore(Engine* engine, const MixerSettings* settings);
// The settings of a new engine: 0 dB, unmuted, not soloed, centre, monitor off.
void engine_mixer_defaults(MixerSettings* out);
// A gain as replies and screens show it: "-6.0 dB", "0.0 dB", "-inf dB".
void mixer_format_gain(float db, char* text, size_t size);
// "off", "on" or "auto".
const char* monitor_mode_to_string(MonitorMode mode);
// --faders, between engine_set_controller and engine_start: the profile's faders set the gains
// (and pass through no more). -1 when the profile has no faders.
int engine_enable_faders(Engine* engine);
// The gain a fader at `value` (0-127) sets: -inf at 0, 0 dB at 100, MIXER_MAX_GAIN_DB at 127.
float mixer_fader_gain_db(int value);

// ---------------------------------------------------------------------------------------------
// Save and load requests (engine_save_load.cpp), served in order by the save/load worker

// Saves the clip to samples/clip_<index>.wav; 0 when queued, -1 when the queue is full.
int engine_request_save(Engine* engine, int clip_index);
// Loads a WAV file into the clip; 0 when queued, -1 when the queue is full.
int engine_request_load(Engine* engine, int clip_index, const char* filename);
// Imports any audio file libsndfile reads into the clip (mixed to mono, converted to the engine's
// rate, cut to the capacity); 0 when queued, -1 when the queue is full.
int engine_request_import(Engine* engine, int clip_index, const char* filename);

// ---------------------------------------------------------------------------------------------
// State strings (engine_commands.cpp)

// "Empty", "Recording", "Looping" or "Stopped".
const char* clip_state_to_string(ClipState state);
// The velocity a pad note is answered with: 0, 64, 127 or 32 by state.
uint8_t clip_state_to_velocity(ClipState state);
// "Off", "Beat" or "Bar".
const char* quantize_mode_to_string(QuantizeMode mode);

// ---------------------------------------------------------------------------------------------
// What the period publishes for the screens (engine_screen.cpp); any thread may read it. The
// levels and the clip positions are published only while a front end watches them.

void engine_watch_screen(Engine* engine, bool on);

// The largest sample magnitude of the column's input (or output) since the last call, and 0 for
// the next call: one reader takes the peaks.
float engine_take_input_peak(Engine* engine, int column);
float engine_take_output_peak(Engine* engine, int column);
// How many frames the periods have published levels for: the audio that passed, so that a meter
// falls with it.
uint64_t engine_screen_frames(Engine* engine);
// A looping clip's play position in its loop, and a recording clip's length so far, in frames, as
// of the last period's end.
size_t engine_clip_play_position(Engine* engine, int clip_index);
size_t engine_clip_recorded_length(Engine* engine, int clip_index);
// Whether a launch of the clip, alone or with its scene, waits for a beat or bar boundary.
bool engine_clip_pending(Engine* engine, int clip_index);
// The transport's bar and beat in the bar, both counted from 0, from one consistent reading.
void engine_transport_bar_beat(Engine* engine, uint32_t* bar, uint32_t* beat);

// A descriptor that becomes readable when something the grid shows has changed: a clip's state, a
// launch waiting, the transport's state, tempo or clock source, the quantize settings. A front
// end that polls it can sleep until then instead of looking ten times a second. Made on the first
// call (main thread); -1 if it cannot be.
int engine_screen_wake_fd(Engine* engine);
// Takes the wake: call it before reading what is shown, so that a change made after the reading
// wakes the descriptor again. Whether there was one.
bool engine_take_screen_wake(Engine* engine);
// For a view that sleeps while its meters show silence: the next period whose input or output
// peak reaches ENGINE_LEVEL_WAKE posts the screen wake, once. Arm it, then ask whether such a
// level already waits to be taken (engine_level_waiting), so that none comes in between unseen.
constexpr float ENGINE_LEVEL_WAKE = 0.001f;  // -60 dBFS, where the meters begin
void engine_arm_level_wake(Engine* engine);
bool engine_level_waiting(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Messages (engine.cpp). The lines the engine reports outside the real-time thread (the worker's
// saves and loads and their failures, the real-time thread's lines it prints, the quantize
// confirmation) go through one sink: standard output, errors to standard error, unless a front
// end holds them, and then they wait for it in order (the newest ENGINE_HELD_MESSAGES lines).

constexpr int ENGINE_HELD_MESSAGES = 64;
// Room for the longest line: a load's report with a file name of the full 255 characters.
constexpr size_t ENGINE_MESSAGE_SIZE = 512;

// While the sink holds lines, each new one also writes to `fd` (an eventfd: the screen's wake), so
// that a view sleeping until something changes shows it; -1: none.
void engine_set_message_wake(int fd);
// Prints one line (without its newline) through the sink, printf-style.
void engine_report(bool is_error, const char* format, ...) __attribute__((format(printf, 2, 3)));
// From now on lines wait for engine_take_message instead of being printed.
void engine_hold_messages(void);
// Prints the lines still waiting, in order, and prints lines as they come again.
void engine_release_messages(void);
// The oldest waiting line into `line` (terminated, cut to `size`); false when none waits.
bool engine_take_message(char* line, size_t size, bool* is_error);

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
    // Scene trigger: each clip of the row as it was, so that undo restores every clip's own state.
    ClipSnapshot previous_scene[GRID_COLS];
    // Transport state change: the command that was executed (play, pause or stop), for redo.
    CommandType transport_command;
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

struct QueuedTrigger;  // engine_internal.h
struct PeriodScratch;  // engine_internal.h
struct Session;        // session.h
struct MidiMapState;   // engine_midi_map.cpp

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
};

// How the trigger being executed is timed: on a boundary tick (its clock count), and how many
// frames after that tick it acts. All zero for triggers from commands.
struct TriggerTiming {
    bool on_tick;
    uint32_t clock_count;
    jack_nframes_t lateness;
};

// A quantized trigger that arrived within the threshold after its boundary: acts at its frame as
// if it had acted on the boundary.
struct LateHit {
    int32_t index;
    bool is_scene;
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
    LastBoundary last_beat;
    LastBoundary last_bar;
    LateHit late_hits[LATE_HITS_MAX];  // this period's, in frame order
    uint32_t late_count;
    // Each column's recent input, so that a recording started late begins on its boundary.
    float* history;           // NUM_CHANNELS x history_capacity samples, allocated with the engine
    size_t history_capacity;  // one second of frames
    size_t history_write;     // frames ever written, per column
    size_t history_filled;    // frames held (kept only while the threshold is set)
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
};

// The engine record. Front ends read `clips`, `transport`, `sample_rate`, `running`, the
// published `quantize_mode_atomic` and `quantize_threshold_atomic` and `lights.profile`;
// program entry sets `control_channel` (and the controller, engine_set_controller) between
// engine_init and engine_start. Everything else is the engine's.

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
    QueuedTrigger* trigger_pool;  // TRIGGER_POOL_SIZE nodes
    MessageRing messages;
    // Samples every clip buffer holds (engine_clip_capacity), and the --clip-seconds that chose
    // it (0: the default capacity).
    size_t clip_capacity;
    uint32_t clip_seconds;
    bool load_hints;  // --load-hints
    LoadMailbox load_mailbox;
    PeriodScratch* scratch;  // allocated by engine_init
    // The open session, or null (takes then go to samples/). Set before engine_start.
    Session* session;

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
    std::atomic<bool> controller_connect_pending;
    int controller_connections;        // the period's
    uint32_t controller_connect_wait;  // periods the pending connection has waited
    Lights lights;

    LaunchTiming timing;  // launch timing, fades and latency compensation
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

    // The MIDI map (midi_map.h): its table's hand-over, the period's state and the learn.
    MidiMapState* midi_map;
};

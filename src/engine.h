#pragma once
// The clip engine as front ends see it: the grid's dimensions, the clip states, the lifecycle,
// the control functions (each submits one command), save and load requests, what the engine
// publishes for display (clip states and lengths, transport, quantize settings), the state
// strings and the message sink. The Engine record itself is the engine's (engine_internal.h):
// front ends hold a pointer and read it through the functions here.

#include <jack/jack.h>

#include <cstddef>
#include <cstdint>

#include "engine_mixer.h"
#include "lights.h"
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
    // Plays its loop and writes the input over it, at the same positions: engine_toggle_overdub.
    CLIP_OVERDUBBING = 4,
};

enum QuantizeMode : int32_t {
    QUANTIZE_OFF = 0,
    QUANTIZE_BEAT = 1,
    QUANTIZE_BAR = 2,
};

struct Engine;
struct Session;

// Room for the client name JACK gives, with its terminating zero.
constexpr size_t ENGINE_CLIENT_NAME_SIZE = 128;

constexpr uint32_t FADE_MAX_FRAMES = 4096;

// ---------------------------------------------------------------------------------------------
// Lifecycle (engine.cpp)

// A new engine record for engine_init (null when memory is short); engine_delete frees it after
// engine_cleanup.
Engine* engine_new(void);
void engine_delete(Engine* engine);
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
// --quantize-all, between engine_init and engine_start: the front ends' clip and scene triggers
// (grid, `:` line, line commands, panel) wait for the beat or bar boundary as pad notes do while
// quantize is on and the transport plays, and act at once otherwise, as pad notes do.
void engine_set_quantize_all(Engine* engine, bool on);
// Whether --quantize-all is on.
bool engine_quantize_all(const Engine* engine);
// --exclusive-columns, between engine_init and engine_start: a clip that starts recording or
// looping stops every other clip of its column that loops, overdubs or records, on the same frame
// (a take ends as a trigger ends it, saved, and stays stopped); one undo record takes back the
// launch and its stops, the stopped loops coming back in phase. Returns -1 when the records of
// the stops cannot be allocated.
int engine_set_exclusive_columns(Engine* engine, bool on);
// Fixed-length takes: a take that starts on a beat or bar boundary ends by itself on the tick that
// completes `count` bars (or beats, when `bars` is false) and loops from there; 0 is off. The tick
// is counted, so the end follows MIDI clock, JACK's transport and tempo changes. Reports "Record
// length: 4 bars" (or "2 beats", "off"); a length whose take would not fit in a clip at the current
// tempo is refused with "A take of 8 bars needs 768000 samples; a clip holds 441000" and -1, the
// length unchanged.
int engine_set_record_length(Engine* engine, uint32_t count, bool bars);
// The same without a message or a check, for a restored session (before engine_start).
void engine_store_record_length(Engine* engine, uint32_t count, bool bars);
// The length set (0: off) and whether it was given in bars.
uint32_t engine_record_length(const Engine* engine, bool* bars);
// --load-hints, between engine_init and engine_start: when load refuses a file that import reads,
// a second line says what the file is and how to import it.
void engine_set_load_hints(Engine* engine, bool on);
// Chooses the controller profile (null: none, the default) between engine_init and engine_start;
// with a profile, registers the `controller_out` port. Returns -1 when it cannot be registered.
int engine_set_controller(Engine* engine, const ControllerProfile* profile);
// The MIDI control channel of pad notes, 0 to 15 (after engine_init, which sets 0).
void engine_set_control_channel(Engine* engine, int channel);
// --timebase-master: ask to be JACK's conditional timebase master once started.
void engine_set_timebase_master(Engine* engine, bool wanted);
// --clock-transport: as MIDI clock master, also send Start, Stop, Song Position and Continue.
void engine_set_clock_transport(Engine* engine, bool on);
// Activates the client (periods start) and starts the save/load worker; 0 or -1.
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
// --overdub-layers: makes `count` spare layers (0 to OVERDUB_MAX_LAYERS, each a clip buffer,
// written once and locked), between engine_init and engine_start; -1 when out of range or when
// the memory cannot be had (the layers made before stay).
int engine_set_overdub_layers(Engine* engine, int count);
// The spare layers made; 0 means overdub is off.
int engine_overdub_layers(const Engine* engine);
// --feedback: how much of the loop each overdub pass keeps (0.0 to 1.0, default 1.0); -1 outside.
int engine_set_feedback(Engine* engine, double feedback);
// --overdub-notes: pad notes 64-127 on the control channel toggle the overdub of clip note - 64
// (with the APC mini profile, SHIFT held with a pad) instead of triggering clips 0-63.
void engine_set_overdub_notes(Engine* engine, bool on);
// --compensate-latency: registers the latency callback, between engine_init and engine_start, and
// reads the latencies; each column's takes then cover the input that arrives its round trip later.
int engine_enable_latency_compensation(Engine* engine);
// The banner's lines "Latency compensation: <L> frames (column <c>)" for the columns whose L is
// not 0; from then on a change prints the changed column's line.
void engine_report_latencies(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Control functions (engine_commands.cpp): each submits one command, executed in submission order.
// Each returns 0 when the command was queued, -1 when it was not: the queue was full (reported as
// "Command queue full, dropping command") or an index is out of range.

// Moves the clip on through its states: empty, recording, looping, stopped, looping...
int engine_trigger_clip(Engine* engine, int clip_index);
// Triggers every clip of the row `scene_index`.
int engine_trigger_scene(Engine* engine, int scene_index);
// Launches the clip, or the row's clips, as --quantize-all makes every trigger of a front end do:
// while quantizing and playing it waits for the next boundary as a pad or scene note on the first
// frame of the period that takes it (a late hit within the threshold acts at its frame);
// otherwise it acts at that period's start.
int engine_launch_clip(Engine* engine, int clip_index);
int engine_launch_scene(Engine* engine, int scene_index);
// Empties the clip (undo brings its loop back).
int engine_reset_clip(Engine* engine, int clip_index);
// Publishes and submits the quantize mode, and prints "Quantize mode set to: ...".
int engine_set_quantize_mode(Engine* engine, QuantizeMode mode);
// Publishes and submits the quantize threshold in samples.
int engine_set_quantize_threshold(Engine* engine, jack_nframes_t samples);
// Starts the transport.
int engine_transport_play(Engine* engine);
// Pauses the transport, keeping its position.
int engine_transport_pause(Engine* engine);
// Stops the transport.
int engine_transport_stop(Engine* engine);
// Plays a transport that does not play, and pauses one that does.
int engine_transport_toggle_play(Engine* engine);
// Selects the internal clock, MIDI clock or JACK's transport.
int engine_set_clock_source(Engine* engine, ClockSource source);
// Sets the tempo, carried in hundredths of a beat per minute.
int engine_set_bpm(Engine* engine, double bpm);
// Undoes the newest change still in effect.
int engine_undo_action(Engine* engine);
// Applies again the oldest change undone.
int engine_redo_action(Engine* engine);
// Starts an overdub of a looping clip, or ends the clip's overdub, at the next period. Returns 0
// when submitted, or -1 with its message printed ("Clip index must be 0-63", "Overdub is off
// (--overdub-layers 0)", "Clip N is not looping, cannot overdub") and nothing submitted.
int engine_toggle_overdub(Engine* engine, int clip_index);
// Whether the clip overdubs now (false for an index outside 0 to 63).
bool engine_clip_overdubbing(const Engine* engine, int clip_index);
// Returns once every command submitted so far has executed: waits (at most 500 ms) for the period
// to take them while periods run, executes them on the calling thread while none runs.
void engine_wait_for_submitted_commands(Engine* engine);

// ---------------------------------------------------------------------------------------------
// The mixer (engine_mixer.cpp). It acts on each column's output, never on what is recorded, and
// every change ramps over MIXER_RAMP_FRAMES frames (--fade's length when longer). The control
// functions check their argument and submit one command (0), or submit nothing (-1, also when
// the command queue is full); the readers return the published settings, from any thread.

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
// --master, between engine_init and engine_start: registers master_out_l and master_out_r ("Master
// L", "Master R"), which carry the columns after gain, mute and solo, panned; -1 when they cannot
// be registered.
int engine_enable_master(Engine* engine);
// The gain a fader at `value` (0-127) sets: -inf at 0, 0 dB at 100, MIXER_MAX_GAIN_DB at 127.
float mixer_fader_gain_db(int value);

// ---------------------------------------------------------------------------------------------
// Save and load requests (engine_worker.cpp), served in order by the save/load worker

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
// The velocity a pad note is answered with: 0, 64, 127 or 32 by state (64 also while overdubbing).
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
// wakes the descriptor again. Whether there was one. `descriptor_ready` false: a poll that
// included the descriptor found it not readable, so it is read only if the period's flag says a
// write is coming (a write that comes later keeps it readable for the next poll): one system call
// fewer for each of a view's timed redraws.
bool engine_take_screen_wake(Engine* engine, bool descriptor_ready = true);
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
constexpr int OVERDUB_MAX_LAYERS = 64;
constexpr int OVERDUB_DEFAULT_LAYERS = 8;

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
// What front ends read (engine_access.cpp); any thread, from the published atomics.

// A clip's state, and its length in samples (the loop's, or the take's so far); CLIP_EMPTY and
// 0 for an index outside 0 to 63.
ClipState engine_clip_state(const Engine* engine, int clip_index);
size_t engine_clip_length(const Engine* engine, int clip_index);
// The transport record; front ends read its `_atomic` mirrors only.
const Transport* engine_transport(const Engine* engine);
// The quantize mode and threshold as last set.
QuantizeMode engine_quantize_mode(const Engine* engine);
jack_nframes_t engine_quantize_threshold(const Engine* engine);
// The server's sample rate.
jack_nframes_t engine_sample_rate(const Engine* engine);
// The controller profile (null: generic).
const ControllerProfile* engine_controller_profile(const Engine* engine);
// The open session, or null.
Session* engine_session(const Engine* engine);
// The name JACK gave the client.
const char* engine_client_name(const Engine* engine);
// The MIDI control channel.
int engine_control_channel(const Engine* engine);

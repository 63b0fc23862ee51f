#pragma once
// The clip engine: the engine record, clips, the command and save/load queues, the undo history,
// quantized triggers, the period and the save/load worker. Every front end includes this header.

#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "midi_io.h"
#include "transport.h"

constexpr int GRID_ROWS = 8;
constexpr int GRID_COLS = 8;
constexpr int NUM_CLIPS = GRID_ROWS * GRID_COLS;
constexpr int NUM_CHANNELS = GRID_COLS;
constexpr size_t CLIP_CAPACITY = 441000;

inline bool engine_valid_clip(int index) { return index >= 0 && index < NUM_CLIPS; }
inline bool engine_valid_scene(int index) { return index >= 0 && index < GRID_ROWS; }

// ---------------------------------------------------------------------------------------------
// Clips and the engine record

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

struct Clip {
    std::atomic<int32_t> state;  // a ClipState
    float* buffer;               // CLIP_CAPACITY samples; replaced only by an installed load
    std::atomic<size_t> buffer_size;
    size_t write_position;
    size_t read_position;
    bool is_playing;
    // Counts the takes: raised whenever a recording starts from empty, so that a save can tell
    // that the samples it copied were overwritten by a new take meanwhile.
    std::atomic<uint32_t> take_count;
};

// ---------------------------------------------------------------------------------------------
// Command queue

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
};

struct Command {
    CommandType type;
    int32_t index;
    jack_nframes_t value;
};

constexpr uint32_t COMMAND_QUEUE_SIZE = 64;

struct CommandQueue {
    Command buffer[COMMAND_QUEUE_SIZE];
    std::atomic<uint32_t> write_index;  // slots ever claimed
    std::atomic<uint32_t> read_index;   // commands ever taken
    // Per slot: claim + 1 once the producer has written the slot (release); the consumer takes a
    // slot only when this says it is complete (acquire).
    std::atomic<uint32_t> sequence[COMMAND_QUEUE_SIZE];
};

// ---------------------------------------------------------------------------------------------
// Undo history

enum ActionType : int32_t {
    ACTION_TRIGGER_CLIP = 0,
    ACTION_TRIGGER_SCENE = 1,
    ACTION_RESET_CLIP = 2,
    ACTION_SET_QUANTIZE_MODE = 3,
    ACTION_SET_QUANTIZE_THRESHOLD = 4,
    ACTION_RESET_TRANSPORT = 5,
    ACTION_TRANSPORT_STATE_CHANGE = 6,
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

// ---------------------------------------------------------------------------------------------
// Save/load queue

enum SaveLoadType : int32_t {
    REQ_SAVE_CLIP = 0,
    REQ_LOAD_CLIP = 1,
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

struct SaveLoadQueue {
    SaveLoadRequest buffer[SAVE_LOAD_QUEUE_SIZE];
    std::atomic<uint32_t> write_index;
    std::atomic<uint32_t> read_index;
    std::atomic<uint32_t> sequence[SAVE_LOAD_QUEUE_SIZE];  // as in CommandQueue
};

// ---------------------------------------------------------------------------------------------
// Quantized triggers

struct QueuedTrigger {
    int32_t clip_index;
    bool is_scene;
    jack_nframes_t trigger_time;
    QueuedTrigger* next;
};

// Nodes come from a pool allocated with the engine: the period never allocates.
constexpr uint32_t TRIGGER_POOL_SIZE = 1024;

// ---------------------------------------------------------------------------------------------
// Messages of the real-time thread: queued as codes and printed, in order, by another thread.

enum EngineMessage : uint8_t {
    MSG_MIDI_EVENT_WRITE_FAILED = 0,  // "Failed to write MIDI event"
    MSG_MIDI_CLOCK_WRITE_FAILED = 1,  // "Failed to write MIDI clock"
    MSG_COMMAND_QUEUE_FULL = 2,       // "Command queue full, dropping command"
    MSG_SAVE_LOAD_QUEUE_FULL = 3,     // "Save/Load queue full, dropping request"
};

constexpr uint32_t MESSAGE_RING_SIZE = 1024;

struct MessageRing {
    uint8_t codes[MESSAGE_RING_SIZE];
    std::atomic<uint32_t> write_index;
    std::atomic<uint32_t> read_index;
    std::atomic<uint32_t> dropped;  // lines lost to a full ring, reported when it drains
};

// ---------------------------------------------------------------------------------------------
// Load hand-over: the worker fills a new buffer, the period installs it and returns the old one.

// An install the worker handed over is taken by the installer or, when no period took it in time,
// called back by the worker; the compare-and-swap on `status` decides which, so it is never both.
enum LoadInstallStatus : int32_t {
    LOAD_PENDING = 0,
    LOAD_TAKEN = 1,
    LOAD_CANCELLED = 2,
};

struct LoadInstall {
    int32_t clip_index;
    float* buffer;
    size_t length;
    std::atomic<int32_t> status;  // a LoadInstallStatus
};

constexpr uint32_t LOAD_MAILBOX_SIZE = 4;

struct LoadMailbox {
    LoadInstall installs[LOAD_MAILBOX_SIZE];  // worker -> period
    std::atomic<uint32_t> install_write;
    std::atomic<uint32_t> install_read;  // installs done by the period
    float* retired[LOAD_MAILBOX_SIZE];   // period -> worker, freed there
    std::atomic<uint32_t> retired_write;
    std::atomic<uint32_t> retired_read;
};

// ---------------------------------------------------------------------------------------------
// One period's buffers, without JACK: what process_callback gathers and the period body uses.

struct PeriodIo {
    const float* audio_in[NUM_CHANNELS];
    float* audio_out[NUM_CHANNELS];
    MidiInputView control_in;
    MidiInputView scene_in;
    MidiInputView clock_in;
    MidiOutCollector* midi_out;
};

// More than a full JACK MIDI port buffer holds (see MIDI_OUT_MAX_EVENTS): no input event is left
// out of the period.
constexpr uint32_t MIDI_IN_MAX_EVENTS = 4096;

// Storage for gathering one period's JACK MIDI input, sized once, used by process_callback.
struct PeriodScratch {
    MidiEventView control_events[MIDI_IN_MAX_EVENTS];
    MidiEventView scene_events[MIDI_IN_MAX_EVENTS];
    MidiEventView clock_events[MIDI_IN_MAX_EVENTS];
    MidiOutCollector midi_out;
};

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
    QueuedTrigger* queued_triggers_tail;
    QueuedTrigger* trigger_free_list;
    QueuedTrigger* trigger_pool;  // TRIGGER_POOL_SIZE nodes
    MessageRing messages;
    LoadMailbox load_mailbox;
    PeriodScratch* scratch;  // allocated by engine_init

    // Quantize timing across periods (engine_triggers.cpp): the boundary that the last period's
    // end came within reach of (0: none), and whether this period's clock passed a boundary that
    // no period end reached, so that pending triggers fire for it all the same.
    uint32_t quantize_reached_boundary;
    bool quantize_boundary_missed;
};

// ---------------------------------------------------------------------------------------------
// Lifecycle (engine.cpp)

int engine_init(Engine* engine, const char* client_name);
// Everything engine_init does except opening the JACK client: record, queues, history, transport
// at `sample_rate`, clip buffers, trigger pool. For running periods without a server.
int engine_init_state(Engine* engine, jack_nframes_t sample_rate);
int engine_start(Engine* engine);
void engine_stop(Engine* engine);
void engine_cleanup(Engine* engine);
// Writes every page of a clip buffer once and locks it in memory, so that the period never takes a
// page fault on it. Used for the buffers made at initialisation and for loaded ones.
void engine_prefault_and_lock(float* buffer, size_t count);

// Runs fn(engine) on the calling thread only while no period runs, one such caller at a time;
// returns false (and does nothing) when periods run.
bool engine_run_offline(Engine* engine, void (*fn)(Engine*));

// ---------------------------------------------------------------------------------------------
// The period (engine_process.cpp)

// The whole period without JACK: commands, load installs, transport, MIDI, triggers, audio.
void engine_process_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io);
// The JACK process callback: gathers the port buffers into a PeriodIo, runs the period body and
// writes the collected MIDI output in time order. `arg` is the engine.
int process_callback(jack_nframes_t nframes, void* arg);

// ---------------------------------------------------------------------------------------------
// Commands (engine_commands.cpp)

void command_queue_init(CommandQueue* q);
int engine_submit_command(Engine* engine, CommandType type, int index, jack_nframes_t value);
void engine_process_commands(Engine* engine);
// Has every command submitted so far executed, by the period when it runs (waiting at most
// 500 ms), or on the calling thread when no period runs. Never two threads executing commands.
void engine_execute_pending_commands(Engine* engine);

void engine_trigger_clip(Engine* engine, int clip_index);
void engine_trigger_scene(Engine* engine, int scene_index);
void engine_reset_clip(Engine* engine, int clip_index);
void engine_set_quantize_mode(Engine* engine, QuantizeMode mode);
void engine_set_quantize_threshold(Engine* engine, jack_nframes_t samples);
void engine_transport_play(Engine* engine);
void engine_transport_pause(Engine* engine);
void engine_transport_stop(Engine* engine);
void engine_transport_toggle_play(Engine* engine);
void engine_set_clock_source(Engine* engine, ClockSource source);
void engine_set_bpm(Engine* engine, double bpm);
void engine_undo_action(Engine* engine);
void engine_redo_action(Engine* engine);

const char* clip_state_to_string(ClipState state);
uint8_t clip_state_to_velocity(ClipState state);
const char* quantize_mode_to_string(QuantizeMode mode);

// The trigger transition of the clip state machine, applied to one clip; returns the state it
// left. Used by trigger commands and by their redo.
ClipState engine_apply_trigger(Engine* engine, int clip_index);

// ---------------------------------------------------------------------------------------------
// Undo history (engine_undo.cpp)

void engine_push_undo_action(Engine* engine, UndoAction* action);
void engine_undo(Engine* engine);
void engine_redo(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Quantized triggers (engine_triggers.cpp)

void queue_trigger(Engine* engine, int clip_index, bool is_scene, jack_nframes_t time);
void process_queued_triggers(Engine* engine, jack_nframes_t nframes);
jack_nframes_t get_next_quantize_frame(Engine* engine, jack_nframes_t current_frame);
// Called by the period right after the transport: notes whether the clock moved the position
// from `start_position` past a boundary that no period end came within reach of (a clock faster
// than the set tempo, or a tick that lands on the boundary), which fires pending triggers too.
void engine_track_quantize_boundaries(Engine* engine, uint32_t start_position, jack_nframes_t nframes);
// Prepares the node pool (engine_init) and releases it (engine_cleanup).
int engine_triggers_init(Engine* engine);
void engine_triggers_cleanup(Engine* engine);

// ---------------------------------------------------------------------------------------------
// Save/load queue and worker (engine_save_load.cpp)

void save_load_queue_init(SaveLoadQueue* q);
int save_load_queue_push(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename);
int save_load_queue_push_take(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename,
                              uint32_t take);
int save_load_queue_pop(SaveLoadQueue* q, SaveLoadRequest* req);
// What front ends call to have the worker save a clip to its default file or load a file into it.
// Returns 0 when queued, -1 when the queue is full (the worker then prints nothing for it).
int engine_request_save(Engine* engine, int clip_index);
int engine_request_load(Engine* engine, int clip_index, const char* filename);
void* save_load_thread_func(void* arg);
int engine_start_save_load_thread(Engine* engine);
void engine_stop_save_load_thread(Engine* engine);
// The seam between a finished take and the worker: queues the automatic save of a clip whose
// recording just ended (by a trigger or by filling the buffer). Called by the executing thread.
void engine_queue_take_save(Engine* engine, int clip_index);
// Installs loads handed over by the worker; called by the period (or the worker when no period
// runs). Never blocks.
void engine_install_loads(Engine* engine);
// Puts a filled full-capacity buffer into the load mailbox for the period to install; the worker
// is its only caller in the program. Returns false, and posts nothing, when the mailbox is full;
// otherwise the install's ticket is stored in *ticket.
bool engine_post_load(Engine* engine, int clip_index, float* buffer, size_t length, uint32_t* ticket);

// ---------------------------------------------------------------------------------------------
// Messages (engine.cpp)

// Prints the message's line at once, or, on the real-time thread, queues it for the worker.
void engine_report(EngineMessage message);
// Marks the calling thread as the real-time thread of `engine` (or clears the mark with null).
void engine_set_realtime_thread(Engine* engine);
// Prints every queued real-time message in order; called by non-real-time threads.
void engine_flush_messages(Engine* engine);

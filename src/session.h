#pragma once
// Sessions: a directory that holds a whole set between runs. DIR/session.ini (settings, and each
// clip's state and length) and DIR/clips/clip_N.wav (each clip's audio). Restored at start through
// the worker and the load hand-over; rewritten by the worker within a second of any change, on
// request and at quit.
//
// The main thread opens the session before engine_start and closes it before engine_stop; the
// worker does every file operation; the session manager's thread may request saves.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine.h"

constexpr size_t SESSION_PATH_SIZE = 4096;
constexpr int SESSION_FORMAT_VERSION = 1;

// What the session file holds.
struct SessionSettings {
    uint32_t bpm_hundredths;  // as the transport publishes it
    QuantizeMode quantize_mode;
    jack_nframes_t quantize_threshold;
    ClockSource clock_source;
    // The samples a clip held when the file was written; 0 (no line in the file): CLIP_CAPACITY.
    uint64_t clip_capacity;
    // Fixed-length takes: bars (or beats), 0: off.
    uint32_t record_length;
    bool record_length_bars;
};

struct SessionClipEntry {
    bool listed;      // the file has a section for this clip
    ClipState state;  // CLIP_LOOPING or CLIP_STOPPED
    size_t length;
    int line;  // of the section's header, for messages
};

struct SessionContents {
    SessionSettings settings;
    // Every column's mixer settings and the master gain; a file without them has the defaults.
    MixerSettings mixer;
    SessionClipEntry clips[NUM_CLIPS];
    int bad_lines;  // reported and skipped while reading
};

// What the session's last successful write or restore left on disk, per clip (worker only).
struct SessionDiskClip {
    bool present;
    uint32_t take;
    size_t length;
    // The take whose write failed last: the rewrites after a change do not try it again (and
    // report it again) until a save is asked for.
    bool failed;
    uint32_t failed_take;
    size_t failed_length;
};

// A clip the file lists but the engine could not take (longer than its capacity): the rewrites
// keep listing it as the file did, so that its take is not dropped, until the clip gets a new take.
struct SessionKeptClip {
    bool kept;
    uint32_t take;  // the clip's take count when it was left out
};

// The values a rewrite depends on, read from the engine's published fields.
struct SessionSnapshot {
    SessionSettings settings;
    MixerSettings mixer;
    int32_t state[NUM_CLIPS];  // recording counts as empty: an unfinished take is not kept
    size_t length[NUM_CLIPS];
    uint32_t take[NUM_CLIPS];
    // The MIDI map's edits (learns, removals), kept in DIR/midi.map; 64 bits, so that the record
    // has no padding for same_snapshot's comparison to trip on.
    uint64_t map_revision;
};

constexpr uint32_t SESSION_RESULT_SLOTS = 16;
constexpr int32_t SESSION_RESULT_PENDING = 1;

// Told when the set becomes dirty (a change not yet on disk) or clean again; called on the worker.
using SessionDirtyCallback = void (*)(void* arg, bool dirty);

struct Session {
    std::string dir;  // as given, for messages
    std::string file_path;
    std::string clips_dir;
    SessionContents restored;  // read at open
    bool had_file;
    // Set before session_open: the directory itself must not be a link (a path a session manager
    // sent, not one the user typed).
    bool dir_no_follow = false;
    int lock_fd = -1;  // the session directory's lock, held until the process ends

    // Worker only.
    bool restore_done;
    SessionDiskClip disk[NUM_CLIPS];
    SessionKeptClip kept[NUM_CLIPS];
    SessionSnapshot last_written;
    SessionSnapshot last_attempted;
    bool written;
    bool attempted;
    bool reported_dirty;
    int64_t last_check_ms;
    // The mixer as the last look found it and when it last moved; whether a change of the mixer
    // alone waits to be written, and since when.
    MixerSettings mixer_seen = {};
    int64_t mixer_moved_ms = 0;
    bool mixer_waiting = false;
    int64_t mixer_waiting_since_ms = 0;

    std::atomic<bool> closed;  // nothing more is saved
    std::atomic<uint32_t> next_ticket;
    std::atomic<uint32_t> done_ticket;  // the last requested save the worker finished
    std::atomic<int32_t> results[SESSION_RESULT_SLOTS];

    SessionDirtyCallback on_dirty;
    void* on_dirty_arg;
};

enum SessionRequest : int32_t {
    SESSION_REQUEST_SAVE = 1,        // prints "Session saved to DIR"
    SESSION_REQUEST_SAVE_QUIET = 2,  // the same without the confirmation
};

// The capacity the settings name: theirs, or CLIP_CAPACITY for a file that names none.
uint64_t session_clip_capacity(const SessionSettings& settings);
// Parses a session file's text. Each bad line is reported to standard error as
// "<path>:<line>: <reason>: <text>" and skipped. Returns 0, or -1 when the file is of a version
// this program does not know (reported too): such a file must not be rewritten.
int session_parse(const char* text, const char* path, SessionContents* out);
// The session file's text for `contents`.
std::string session_format(const SessionContents& contents);
// The defaults of a new engine.
void session_default_contents(SessionContents* out);

// Creates DIR and DIR/clips when missing (DIR/clips must be a directory, not a link), locks DIR
// for this process and reads DIR/session.ini when present: a regular file of at most 1 MiB, not a
// link. A file damaged by a NUL byte is read up to that line and kept as session.ini.damaged.
// Returns 0, or with a message -1 when the directories cannot be made, -2 when the file cannot be
// read or is of an unknown version, -3 when another Ostinel holds the directory.
int session_open(Session* session, const char* dir);
// Between engine_init and engine_start: puts the restored settings into the engine (no period
// runs yet, so they are written directly, as the control channel is) and attaches the session.
// The worker restores the clips when it starts.
void session_attach(Session* session, Engine* engine);
// Where the session keeps its MIDI map: DIR/midi.map.
std::string session_midi_map_path(const Session* session);
// Queues a save (-1: no session, or the queue is full). With `ticket`, the save can be waited for.
int session_request_save(Engine* engine, bool announce, uint32_t* ticket);
// Waits for a requested save; returns its result (0 saved, -1 failed) or -2 when it timed out.
int session_wait_saved(Engine* engine, uint32_t ticket, int timeout_ms);
// Before engine_stop: saves once more (waiting for it) when `save` and then stops all saving.
void session_close(Engine* engine, bool save);

// The path a clip's take is saved to: DIR/clips/clip_N.wav, or samples/clip_N.wav without a
// session.
void session_take_path(const Session* session, int clip_index, char* out, size_t size);

// The worker's hooks (WorkerHooks, registered by session_attach); each does nothing without a
// session. The first, as the worker starts, restores the clips through the load hand-over,
// before any request is taken.
void session_worker_start(Engine* engine);
void session_worker_idle(Engine* engine);
void session_worker_request(Engine* engine, int32_t request, uint32_t ticket);
// A save of a clip's take to its file was tried: the file now holds it, or writing it failed.
void session_take_written(Engine* engine, int clip_index, uint32_t take, size_t length, bool written);

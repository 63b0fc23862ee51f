// Engine lifecycle: init, start, stop, cleanup, the shutdown callback, and the message ring that
// carries the real-time thread's lines to a thread that may print.

#include <jack/metadata.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "engine_internal.h"

namespace {

// Set on the thread that runs the period, so that messages raised there are queued, not printed.
thread_local Engine* tls_realtime_engine = nullptr;

const char* message_text(EngineMessage message) {
    switch (message) {
        case MSG_MIDI_EVENT_WRITE_FAILED: return "Failed to write MIDI event";
        case MSG_MIDI_CLOCK_WRITE_FAILED: return "Failed to write MIDI clock";
        case MSG_COMMAND_QUEUE_FULL: return "Command queue full, dropping command";
        case MSG_SAVE_LOAD_QUEUE_FULL: return "Save/Load queue full, dropping request";
        case MSG_CLIP_FULL: return "Clip %d is full (%u s); recording ended";
        case MSG_OVERDUB_UNDO_DROPPED: return "Undo of the oldest overdub of clip %d dropped: no free layer";
        case MSG_OVERDUB_NO_LAYER: return "No free layer for an overdub of clip %d";
        case MSG_OVERDUB_NOT_IN_STEP: return "Clip %d is still finishing its last layer, cannot overdub";
        case MSG_FIXED_LENGTH_FREE: return "Fixed length needs quantize and a playing transport";
    }
    return "Unknown engine message";
}

void report_message(const Engine* engine, const MessageEntry& entry) {
    EngineMessage message = static_cast<EngineMessage>(entry.code);
    if (message == MSG_CLIP_FULL)
        engine_report(false, "Clip %d is full (%u s); recording ended", entry.clip, engine->clip_seconds);
    else if (message == MSG_OVERDUB_UNDO_DROPPED || message == MSG_OVERDUB_NO_LAYER ||
             message == MSG_OVERDUB_NOT_IN_STEP)
        engine_report(true, message_text(message), entry.clip);
    else if (message == MSG_FIXED_LENGTH_FREE)
        engine_report(false, "%s", message_text(message));
    else
        engine_report(true, "%s", message_text(message));
}

void message_ring_push(MessageRing* ring, EngineMessage message, int clip) {
    MessageEntry* slot = spsc_ring_reserve(&ring->codes);
    if (slot) {
        *slot = MessageEntry{message, clip};
        spsc_ring_publish(&ring->codes);
    } else {
        ring->dropped.fetch_add(1);
    }
    save_load_worker_wake();  // the worker prints the line, or the count of lost ones
}

// The message sink's lines while a front end holds them: the worker and the main thread report,
// the front end takes. Never touched by the real-time thread, so a mutex is fine.
struct HeldLine {
    bool is_error;
    char text[ENGINE_MESSAGE_SIZE];
};

struct MessageSink {
    std::mutex lock;
    bool holding = false;
    HeldLine lines[ENGINE_HELD_MESSAGES];
    uint32_t first = 0;  // the oldest waiting line
    uint32_t count = 0;
    int wake_fd = -1;  // engine_set_message_wake
};

MessageSink sink;

void print_line(bool is_error, const char* text) {
    FILE* stream = is_error ? stderr : stdout;
    fprintf(stream, "%s\n", text);
    fflush(stream);
}

// A full store gives up its oldest line for the newest.
void hold_line(bool is_error, const char* text) {
    if (sink.count == ENGINE_HELD_MESSAGES) {
        sink.first = (sink.first + 1) % ENGINE_HELD_MESSAGES;
        sink.count--;
    }
    HeldLine& line = sink.lines[(sink.first + sink.count) % ENGINE_HELD_MESSAGES];
    line.is_error = is_error;
    snprintf(line.text, sizeof line.text, "%s", text);
    sink.count++;
    if (sink.wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t written = write(sink.wake_fd, &one, sizeof one);
        (void)written;  // a full counter is a wake already
    }
}

void release_clip_buffers(Engine* engine) {
    for (Clip& clip : engine->clips) {
        free(clip.buffer);
        clip.buffer = nullptr;
    }
}

void shutdown_callback(void* arg) {
    Engine* engine = static_cast<Engine*>(arg);
    engine->running.store(false);
    engine->process_active.store(false);
    // Through the sink: a grid that holds the terminal shows it.
    engine_report(true, "JACK shutdown");
    // Last: from here on the watcher may close this client.
    engine->server_lost.store(true);
    engine_watcher_wake(engine);
}

void latency_callback(jack_latency_callback_mode_t mode, void* arg);

}  // namespace

bool engine_attach_client(Engine* engine) {
    // Every port and callback, the same way at the start and for a client opened again.
    if (!engine_ports_register(engine, true)) return false;
    jack_set_process_callback(engine->client, process_callback, engine);
    // A client opened again after the server came back compensates as the first one did.
    if (engine->timing.compensate_latency &&
        jack_set_latency_callback(engine->client, latency_callback, engine) != 0)
        return false;
    jack_on_shutdown(engine->client, shutdown_callback, engine);
    jack_set_port_connect_callback(engine->client, engine_on_port_connect, engine);
    // A peer coming back is what a pending connection waits for, not a timer.
    jack_set_client_registration_callback(engine->client, engine_on_client_registration, engine);
    jack_set_port_registration_callback(engine->client, engine_on_port_registration, engine);
    return true;
}

bool engine_on_realtime_thread(void) { return tls_realtime_engine != nullptr; }

// Writes every page once and locks it, so that the first recording into the buffer causes no page
// fault on the real-time thread. Returns mlock's result; callers of the default capacity carry on
// after a refused lock (an ordinary user's small limit).
int engine_prefault_and_lock(float* buffer, size_t count) {
    volatile char* bytes = reinterpret_cast<volatile char*>(buffer);
    size_t size = count * sizeof(float);
    long page = sysconf(_SC_PAGESIZE);
    size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    for (size_t i = 0; i < size; i += step) bytes[i] = 0;
    bytes[size - 1] = 0;
    return mlock(buffer, size);
}

void engine_report(bool is_error, const char* format, ...) {
    char text[ENGINE_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(sink.lock);
    if (sink.holding)
        hold_line(is_error, text);
    else
        print_line(is_error, text);
}

void engine_set_message_wake(int fd) {
    std::lock_guard<std::mutex> guard(sink.lock);
    sink.wake_fd = fd;
}

void engine_hold_messages(void) {
    std::lock_guard<std::mutex> guard(sink.lock);
    sink.holding = true;
}

void engine_release_messages(void) {
    std::lock_guard<std::mutex> guard(sink.lock);
    for (; sink.count > 0; sink.count--) {
        print_line(sink.lines[sink.first].is_error, sink.lines[sink.first].text);
        sink.first = (sink.first + 1) % ENGINE_HELD_MESSAGES;
    }
    sink.holding = false;
}

bool engine_take_message(char* line, size_t size, bool* is_error) {
    std::lock_guard<std::mutex> guard(sink.lock);
    if (sink.count == 0) return false;
    const HeldLine& held = sink.lines[sink.first];
    if (line && size > 0) snprintf(line, size, "%s", held.text);
    if (is_error) *is_error = held.is_error;
    sink.first = (sink.first + 1) % ENGINE_HELD_MESSAGES;
    sink.count--;
    return true;
}

void engine_message_emit(EngineMessage message) {
    if (tls_realtime_engine) {
        message_ring_push(&tls_realtime_engine->messages, message, -1);
        return;
    }
    engine_report(true, "%s", message_text(message));
}

void engine_message_emit_clip(Engine* engine, EngineMessage message, int clip_index) {
    if (!engine) return;
    if (engine_on_realtime_thread()) {
        message_ring_push(&engine->messages, message, clip_index);
        return;
    }
    report_message(engine, MessageEntry{message, clip_index});
}

void engine_set_realtime_thread(Engine* engine) { tls_realtime_engine = engine; }

void engine_flush_messages(Engine* engine) {
    if (!engine) return;
    MessageRing* ring = &engine->messages;
    ring_drain(&ring->codes, [engine](const MessageEntry& entry) {
        report_message(engine, entry);
        return true;
    });
    uint32_t dropped = ring->dropped.exchange(0);
    if (dropped) engine_report(true, "%u more real-time messages were lost", dropped);
}

namespace {

// Zero-filled, pre-faulted buffers for every clip; a refused lock is not an error here.
bool allocate_clip_buffers(Engine* engine, size_t capacity) {
    for (Clip& clip : engine->clips) {
        clip.buffer = static_cast<float*>(calloc(capacity, sizeof(float)));
        if (!clip.buffer) return false;
        engine_prefault_and_lock(clip.buffer, capacity);
    }
    engine->clip_capacity = capacity;
    return true;
}

constexpr size_t MIB = 1024 * 1024;

size_t clip_memory_bytes(size_t capacity) { return static_cast<size_t>(NUM_CLIPS) * capacity * sizeof(float); }

size_t rounded_mib(size_t bytes) { return (bytes + MIB / 2) / MIB; }

}  // namespace

// The kernel's estimate of the memory that can be had without swapping, or 0 when unknown.
size_t engine_available_memory_bytes() {
    FILE* f = fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    size_t kib = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "MemAvailable: %zu kB", &kib) == 1) break;
    fclose(f);
    return kib * 1024;
}

namespace {

// Buffers the user asked for by size must all be there and stay there: every one allocated,
// written once and locked, or none (the reason in `reason`). Touching more memory than the machine
// has would end in the kernel's out-of-memory killer, not in an error: that is refused first.
bool allocate_locked_clip_buffers(Engine* engine, size_t capacity, char* reason, size_t size) {
    size_t bytes = clip_memory_bytes(capacity);
    size_t available = engine_available_memory_bytes();
    if (available > 0 && bytes > available) {
        snprintf(reason, size, "only %zu MiB of memory is available", available / MIB);
        return false;
    }
    for (Clip& clip : engine->clips) {
        errno = 0;
        clip.buffer = static_cast<float*>(calloc(capacity, sizeof(float)));
        if (!clip.buffer) {
            snprintf(reason, size, "%s", strerror(errno ? errno : ENOMEM));
            return false;
        }
        if (engine_prefault_and_lock(clip.buffer, capacity) != 0) {
            snprintf(reason, size, "cannot lock it in memory (%s; see ulimit -l)", strerror(errno));
            return false;
        }
    }
    engine->clip_capacity = capacity;
    return true;
}

// Everything but the clip buffers.
int init_record(Engine* engine, jack_nframes_t sample_rate) {
    memset(static_cast<void*>(engine), 0, sizeof *engine);
    sem_init(&engine->watcher_wake, 0, 0);
    engine->screen_wake_fd.store(-1);
    engine->control_channel = 0;
    engine->running.store(false);
    engine->quantize_mode = QUANTIZE_OFF;
    engine->quantize_threshold = 0;
    engine->queued_triggers = nullptr;
    engine->undo_history.undo_index.store(0);
    engine->undo_history.redo_index.store(0);
    engine->undo_history.count.store(0);
    command_queue_init(&engine->command_queue);
    save_load_queue_init(&engine->save_load_queue);
    engine->quantize_mode_atomic.store(QUANTIZE_OFF);
    engine->quantize_threshold_atomic.store(0);
    engine_mixer_init(engine);

    engine->transport = static_cast<Transport*>(calloc(1, sizeof(Transport)));
    engine->scratch = static_cast<PeriodScratch*>(calloc(1, sizeof(PeriodScratch)));
    engine->connections = static_cast<EngineConnections*>(calloc(1, sizeof(EngineConnections)));
    if (!engine->transport || !engine->scratch || !engine->connections || engine_triggers_init(engine) != 0 ||
        engine_midi_map_init(engine) != 0) {
        engine_cleanup(engine);
        return -1;
    }
    // A flood of MIDI is the first to reach the far pages of the period's lists: no page fault then.
    engine_prefault_and_lock(reinterpret_cast<float*>(engine->scratch), sizeof(PeriodScratch) / sizeof(float));
    if (engine_overdub_init(engine) != 0) {
        engine_cleanup(engine);
        return -1;
    }
    for (Clip& clip : engine->clips) {
        clip.state.store(CLIP_EMPTY);
        clip.buffer_size.store(0);
        clip.write_position = 0;
        clip.read_position = 0;
    }
    engine->sample_rate = sample_rate;
    transport_init(engine->transport, sample_rate);
    if (sample_rate > 0 && engine_history_init(engine, sample_rate) != 0) {
        engine_cleanup(engine);
        return -1;
    }
    return 0;
}

}  // namespace

int engine_init_state_with_capacity(Engine* engine, jack_nframes_t sample_rate, size_t capacity) {
    if (!engine || capacity == 0) return -1;
    if (init_record(engine, sample_rate) != 0) return -1;
    // The default spare layers, at the clips' capacity.
    if (!allocate_clip_buffers(engine, capacity) || engine_set_overdub_layers(engine, OVERDUB_DEFAULT_LAYERS) != 0) {
        engine_cleanup(engine);
        return -1;
    }
    return 0;
}

int engine_init_state(Engine* engine, jack_nframes_t sample_rate) {
    return engine_init_state_with_capacity(engine, sample_rate, CLIP_CAPACITY);
}

size_t engine_clip_capacity(const Engine* engine) { return engine ? engine->clip_capacity : 0; }

void engine_report_clip_capacity(const Engine* engine) {
    if (!engine || engine->clip_seconds == 0) return;
    printf("Clip capacity: %u s (%zu samples), %zu MiB locked\n", engine->clip_seconds, engine->clip_capacity,
           rounded_mib(clip_memory_bytes(engine->clip_capacity)));
    fflush(stdout);
}

// A raised cosine: its slope is 0 at both ends, so neither end of a fade makes a step of its own.
int engine_set_fade(Engine* engine, long frames) {
    if (!engine || frames < 0 || frames > static_cast<long>(FADE_MAX_FRAMES)) return -1;
    LaunchTiming& timing = engine->timing;
    timing.fade_frames = static_cast<uint32_t>(frames);
    for (long k = 0; k <= frames; k++)
        timing.fade_curve[k] = frames ? static_cast<float>(0.5 - 0.5 * cos(M_PI * k / frames)) : 1.0f;
    return 0;
}

namespace {

// Through the sink: a change comes on JACK's notification thread, possibly while the grid holds
// the terminal.
void print_latency(Engine* engine, int column) {
    engine_report(false, "Latency compensation: %u frames (column %d)", engine->timing.latency[column].load(),
                  column);
}

// The largest latency JACK reports for the port in `mode`.
uint32_t port_latency(jack_port_t* port, jack_latency_callback_mode_t mode) {
    jack_latency_range_t range = {0, 0};
    jack_port_get_latency_range(port, mode, &range);
    return range.max;
}

// The round trip of each column: from the outside world into its input and from its output
// back out. Changes after the banner are reported as the banner reports them. A take can wait no
// longer for its input than the input history holds (one second): a larger latency, which no
// real studio has, would only make takes of silence, and is capped, with a word.
void read_latencies(Engine* engine) {
    uint64_t cap = engine->timing.history_capacity ? engine->timing.history_capacity : engine->sample_rate;
    for (int c = 0; c < NUM_CHANNELS; c++) {
        uint64_t reported = static_cast<uint64_t>(port_latency(engine->audio_in_ports[c], JackCaptureLatency)) +
                            port_latency(engine->audio_out_ports[c], JackPlaybackLatency);
        uint32_t latency = static_cast<uint32_t>(reported < cap ? reported : cap);
        uint64_t& capped = engine->timing.latency_capped[c];
        if (reported > cap && reported != capped)
            engine_report(true, "Latency of column %d is %llu frames, more than one second: compensating %u frames",
                          c, static_cast<unsigned long long>(reported), latency);
        capped = reported > cap ? reported : 0;
        uint32_t before = engine->timing.latency[c].exchange(latency);
        if (latency != before && engine->timing.latency_reported.load()) print_latency(engine, c);
    }
}

// Called by JACK (not on the process thread) whenever latencies change.
void latency_callback(jack_latency_callback_mode_t mode, void* arg) {
    Engine* engine = static_cast<Engine*>(arg);
    engine_ports_propagate_latency(engine, mode);
    read_latencies(engine);
}

}  // namespace

int engine_enable_latency_compensation(Engine* engine) {
    if (!engine || !engine->client) return -1;
    if (jack_set_latency_callback(engine->client, latency_callback, engine) != 0) return -1;
    engine->timing.compensate_latency = true;
    read_latencies(engine);
    return 0;
}

uint32_t engine_column_latency(const Engine* engine, int column) {
    return engine->timing.compensate_latency ? engine->timing.latency[column].load() : 0;
}

void engine_report_latencies(Engine* engine) {
    if (!engine->timing.compensate_latency) return;
    for (int c = 0; c < NUM_CHANNELS; c++)
        if (engine->timing.latency[c].load() != 0) print_latency(engine, c);
    engine->timing.latency_reported.store(true);
}

namespace {

// The client and its ports, once the clip buffers are there.
int open_client(Engine* engine, const char* client_name) {
    jack_status_t status = static_cast<jack_status_t>(0);
    engine->client = jack_client_open(client_name, JackNullOption, &status);
    if (!engine->client) {
        fprintf(stderr, "Failed to open JACK client, status = 0x%2.0x\n", static_cast<unsigned>(status));
        engine_cleanup(engine);
        return -1;
    }
    snprintf(engine->client_name, sizeof engine->client_name, "%s", jack_get_client_name(engine->client));
    return 0;
}

int attach_and_prepare(Engine* engine) {
    if (!engine_attach_client(engine)) {
        engine_cleanup(engine);
        return -1;
    }

    engine->sample_rate = jack_get_sample_rate(engine->client);
    transport_init(engine->transport, engine->sample_rate);
    if (engine_history_init(engine, engine->sample_rate) != 0) {
        engine_cleanup(engine);
        return -1;
    }
    engine_sync_init(engine);
    return 0;
}

}  // namespace

int engine_init(Engine* engine, const char* client_name) {
    if (!engine || !client_name) return -1;
    if (engine_init_state(engine, 0) != 0) return -1;
    if (open_client(engine, client_name) != 0) return -1;
    return attach_and_prepare(engine);
}

int engine_init_with_clip_seconds(Engine* engine, const char* client_name, uint32_t clip_seconds) {
    if (clip_seconds == 0) return engine_init(engine, client_name);
    if (!engine || !client_name || clip_seconds < CLIP_SECONDS_MIN || clip_seconds > CLIP_SECONDS_MAX) return -1;
    if (init_record(engine, 0) != 0) return -1;
    // Only the server knows its rate: the client is asked for it before anything of ours is
    // registered, and closed again if the buffers cannot be had.
    if (open_client(engine, client_name) != 0) return -1;
    size_t capacity = static_cast<size_t>(clip_seconds) * jack_get_sample_rate(engine->client);
    char reason[160];
    if (!allocate_locked_clip_buffers(engine, capacity, reason, sizeof reason)) {
        fprintf(stderr, "Cannot allocate 64 clips of %u seconds (%zu MiB): %s\n", clip_seconds,
                rounded_mib(clip_memory_bytes(capacity)), reason);
        engine_cleanup(engine);
        return -1;
    }
    engine->clip_seconds = clip_seconds;
    return attach_and_prepare(engine);
}

namespace {

// The lights' port comes from the table, as at every registration; the connect callback stays
// the one that also keeps the connections' record.
int register_wanted_ports(Engine* engine) {
    if (!engine->client) return 0;
    return engine_ports_register(engine, false) ? 0 : -1;
}

}  // namespace

int engine_set_controller(Engine* engine, const ControllerProfile* profile) {
    if (!engine) return -1;
    bool map_lights = engine->lights.tracking && !engine->lights.profile;
    lights_init(&engine->lights, profile);
    if (map_lights) lights_track_for_map(&engine->lights);
    return register_wanted_ports(engine);
}

int engine_enable_master(Engine* engine) {
    if (!engine) return -1;
    engine->master_outputs = true;
    return register_wanted_ports(engine);
}

int engine_enable_map_lights(Engine* engine) {
    if (!engine) return -1;
    lights_track_for_map(&engine->lights);
    return register_wanted_ports(engine);
}

namespace {

void offline_acquire(Engine* engine) {
    const timespec pause = {0, 100000};
    while (engine->offline_busy.exchange(true)) nanosleep(&pause, nullptr);
}

void offline_release(Engine* engine) { engine->offline_busy.store(false); }

}  // namespace

bool engine_run_offline(Engine* engine, void (*fn)(Engine*)) {
    if (!engine || engine->process_active.load()) return false;
    offline_acquire(engine);
    bool offline = !engine->process_active.load();
    // After a shutdown, the period that was running when the server died finishes first.
    const timespec pause = {0, 100000};
    while (offline && engine->in_period.load(std::memory_order_acquire)) nanosleep(&pause, nullptr);
    if (offline) {
        fn(engine);
        engine_notify_screen(engine, engine->pending_clips.load());
    }
    offline_release(engine);
    return offline;
}

int engine_activate(Engine* engine) {
    // No offline work may be under way when the first period starts.
    offline_acquire(engine);
    int activated = jack_activate(engine->client);
    if (activated == 0) engine->process_active.store(true);
    offline_release(engine);
    // A change of connections seen while inactive waits for this.
    if (activated == 0) engine_watcher_wake(engine);
    return activated;
}

int engine_start(Engine* engine) {
    if (!engine || (!engine->client && !engine->ever_started)) return -1;
    if (engine->started) return 0;
    std::unique_lock<std::mutex> owner(engine->client_lock);
    // Started again (the panel's Play) after the server went away while stopped: the watcher
    // opens the client again once the server is back, as it does for a running engine.
    bool away = engine->ever_started && (engine->server_lost.load() || !engine->client);
    if (!away && engine_activate(engine) != 0) {
        if (!engine->ever_started) {
            fprintf(stderr, "Failed to activate JACK client\n");
            return -1;
        }
        away = true;
    }
    if (away) engine->server_lost.store(true);
    engine->running.store(!away);
    if (engine_start_save_load_thread(engine) != 0) {
        fprintf(stderr, "Failed to start save/load thread\n");
        if (!away) jack_deactivate(engine->client);
        engine->process_active.store(false);
        engine->running.store(false);
        return -1;
    }
    engine->started = true;
    engine->ever_started = true;
    if (!away) {
        // A start after a stop (the panel's Play): deactivation dropped every connection.
        engine_restore_connections(engine);
        engine_ports_publish_metadata(engine);
        // The timebase is held on the internal clock only (a panel restarts the engine on any).
        if (transport_get_clock_source(engine->transport) == CLOCK_SOURCE_INTERNAL)
            engine_sync_acquire_timebase(engine);
    }
    owner.unlock();
    engine_watcher_start(engine);
    return 0;
}

namespace {

// The period's own commands (MIDI triggers) of the period running now are executed at the start
// of the one after: two periods' ends from now, or here once no period runs (at most 500 ms).
void wait_for_period_commands(Engine* engine) {
    uint64_t target = engine->period_count.load() + 2;
    const timespec one_ms = {0, 1000000};
    for (int waited = 0; waited < 500; waited++) {
        if (engine_run_offline(engine, engine_process_commands)) return;
        if (engine->period_count.load() >= target) return;
        nanosleep(&one_ms, nullptr);
    }
}

}  // namespace

void engine_finish_session(Engine* engine) {
    if (!engine) return;
    // Stopped by the panel, the engine has no worker: one runs for the takes ended here.
    bool lend_worker = !engine->save_load_running && engine->client_name[0] != '\0';
    if (lend_worker && engine_start_save_load_thread(engine) != 0) lend_worker = false;
    wait_for_period_commands(engine);
    engine_wait_for_submitted_commands(engine);
    for (int i = 0; i < NUM_CLIPS; i++)
        if (engine->clips[i].state.load() == CLIP_RECORDING) engine_trigger_clip_at_once(engine, i);
    engine_wait_for_submitted_commands(engine);
    // An overdub ends too, and its layer is made whole and saved.
    engine_finish_layers(engine);
    if (lend_worker) engine_stop_save_load_thread(engine);
}

void engine_stop(Engine* engine) {
    // Started means a client was opened; the watcher may replace it, so it is stopped first.
    if (!engine || !engine->started) return;
    engine_watcher_stop(engine);
    engine->running.store(false);
    engine_stop_save_load_thread(engine);
    std::lock_guard<std::mutex> owner(engine->client_lock);
    // No client while the server is away: the watcher closed the dead one.
    if (engine->client) {
        engine_ports_remove_metadata(engine);
        engine_sync_release_timebase(engine);
        jack_deactivate(engine->client);
    }
    engine->process_active.store(false);
    engine->started = false;
    engine_flush_messages(engine);
}

// Also what a failed init calls, on a record that holds only some of these: each part is freed
// once and its pointer cleared. The order is kept: the next record's allocations reuse this heap.
void engine_cleanup(Engine* engine) {
    if (!engine) return;
    engine_triggers_cleanup(engine);
    if (engine->transport) {
        transport_cleanup(engine->transport);
        free(engine->transport);
        engine->transport = nullptr;
    }
    if (engine->client) {
        jack_client_close(engine->client);
        engine->client = nullptr;
    }
    // The layers first: those the clips play are freed with the clip buffers.
    engine_overdub_cleanup(engine);
    release_clip_buffers(engine);
    engine_history_cleanup(engine);
    free(engine->scratch);
    engine->scratch = nullptr;
    free(engine->connections);
    engine->connections = nullptr;
    engine_midi_map_cleanup(engine);
    // Above the standard descriptors: a record never set up holds 0 there.
    int screen_fd = engine->screen_wake_fd.exchange(-1);
    if (screen_fd > STDERR_FILENO) close(screen_fd);
}

// Sessions: the session file's format, opening and restoring, and the worker's rewrites.

#include "session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "atomic_file.h"
#include "engine_internal.h"
#include "session_lock.h"
#include "text.h"
#include "wav_io.h"

namespace {

constexpr const char* SESSION_FILE_NAME = "session.ini";
constexpr const char* LOCK_FILE_NAME = ".ostinel.lock";
// A session file is a few kilobytes; anything far larger is not one, and is not read into memory.
constexpr size_t SESSION_FILE_MAX = 1 << 20;
// How often the worker looks for changes: well inside the second a change may stay unsaved.
constexpr int64_t CHECK_INTERVAL_MS = 100;
// A run of mixer changes (a fader moved, gain lines one after another) is written once the mixer
// has stood still this long, instead of at every look; a run that goes on is written this often
// all the same. Any other change is written at once, with the mixer as it is then, and a save asked
// for (a quit, a signal, the session manager) writes the latest of everything at once.
constexpr int64_t MIXER_SETTLE_MS = 500;
constexpr int64_t MIXER_LONGEST_WAIT_MS = 2000;
// How long a request may wait for the worker at quit: long enough to write 64 full clips.
constexpr int CLOSE_SAVE_TIMEOUT_MS = 20000;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------------------------
// The file's text

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// A whole decimal number without sign, within [0, max].
bool parse_count(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (digit > max || value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

bool parse_bpm(const std::string& text, uint32_t* hundredths) {
    if (text.empty()) return false;
    char* end = nullptr;
    double bpm = strtod(text.c_str(), &end);
    // The whole text must be used up. The range is tested in negated form because NaN, which
    // strtod accepts, fails both comparisons and is thus refused. llround then takes the nearest
    // hundredth, where a cast would turn a product just under 12055 into 12054.
    if (*end != '\0' || !(bpm >= TRANSPORT_MIN_BPM && bpm <= TRANSPORT_MAX_BPM)) return false;
    *hundredths = static_cast<uint32_t>(llround(bpm * 100.0));
    return true;
}

// The one table of quantize words: session_format writes them and parse_quantize compares against
// them, so a changed word changes both. A value outside the enum is written as off.
const char* quantize_word(QuantizeMode mode) {
    switch (mode) {
        case QUANTIZE_BEAT: return "beat";
        case QUANTIZE_BAR: return "bar";
        case QUANTIZE_OFF: break;
    }
    return "off";
}

// The value of `values` whose word, as the file writes it, is `text`.
template <typename T>
bool parse_word(const std::string& text, std::initializer_list<T> values, const char* (*word)(T), T* out) {
    for (T value : values)
        if (text == word(value)) {
            *out = value;
            return true;
        }
    return false;
}

bool parse_quantize(const std::string& text, QuantizeMode* out) {
    return parse_word(text, {QUANTIZE_OFF, QUANTIZE_BEAT, QUANTIZE_BAR}, quantize_word, out);
}

const char* clock_word(ClockSource source) {
    switch (source) {
        case CLOCK_SOURCE_MIDI: return "midi";
        case CLOCK_SOURCE_JACK: return "jack";
        case CLOCK_SOURCE_INTERNAL: break;
    }
    return "internal";
}

bool parse_clock(const std::string& text, ClockSource* out) {
    return parse_word(text, {CLOCK_SOURCE_INTERNAL, CLOCK_SOURCE_MIDI, CLOCK_SOURCE_JACK}, clock_word, out);
}

bool parse_state(const std::string& text, ClipState* out) {
    if (text == "looping")
        *out = CLIP_LOOPING;
    else if (text == "stopped")
        *out = CLIP_STOPPED;
    else
        return false;
    return true;
}

// "[clip N]" with N a clip index.
bool parse_clip_header(const std::string& line, int* clip) {
    // The shortest header, [clip 0], has 8 characters. For [clip 12] the size is 9, so the 2
    // characters from position 6 are parsed; a sign or a blank among them makes parse_count fail.
    if (line.size() < 8 || line.compare(0, 6, "[clip ") != 0 || line.back() != ']') return false;
    uint64_t index = 0;
    if (!parse_count(line.substr(6, line.size() - 7), NUM_CLIPS - 1, &index)) return false;
    *clip = static_cast<int>(index);
    return true;
}

// The file's text may hold anything: echoed escaped, so that it cannot drive the terminal.
void report_line(SessionContents* out, const char* path, int line, const char* reason,
                 const std::string& text) {
    out->bad_lines++;
    std::string shown(TEXT_ESCAPED_SIZE(text.size()), '\0');
    text_escape_controls(text.c_str(), shown.data(), shown.size());
    fprintf(stderr, "%s:%d: %s: %s\n", path, line, reason, shown.c_str());
}

// Sections: [clip N] is its index N; [column N] is COLUMN_SECTION + N.
constexpr int COLUMN_SECTION = 1000;

// "[column N]" with N a column.
bool parse_column_header(const std::string& line, int* column) {
    if (line.size() < 10 || line.compare(0, 8, "[column ") != 0 || line.back() != ']') return false;
    uint64_t index = 0;
    if (!parse_count(line.substr(8, line.size() - 9), MIXER_COLUMNS - 1, &index)) return false;
    *column = static_cast<int>(index);
    return true;
}

// A gain in dB: "-inf" or a number of the mixer's range, as the float the mixer keeps.
bool parse_gain(const std::string& text, uint32_t* bits) {
    float db = 0.0f;
    if (text == "-inf") {
        db = -INFINITY;
    } else {
        char* end = nullptr;
        if (text.empty()) return false;
        db = strtof(text.c_str(), &end);
        if (*end != '\0' || !std::isfinite(db) || !engine_valid_gain_db(db)) return false;
    }
    db += 0.0f;
    memcpy(bits, &db, sizeof db);
    return true;
}

bool parse_pan(const std::string& text, uint32_t* bits) {
    if (text.empty()) return false;
    char* end = nullptr;
    float pan = strtof(text.c_str(), &end);
    if (*end != '\0' || !engine_valid_pan(pan)) return false;
    pan += 0.0f;
    memcpy(bits, &pan, sizeof pan);
    return true;
}

bool parse_on_off(const std::string& text, uint8_t* out) {
    if (text != "on" && text != "off") return false;
    *out = text == "on" ? 1 : 0;
    return true;
}

bool parse_monitor(const std::string& text, int32_t* out) {
    for (MonitorMode mode : {MONITOR_OFF, MONITOR_ON, MONITOR_AUTO})
        if (text == monitor_mode_to_string(mode)) {
            *out = mode;
            return true;
        }
    return false;
}

const char* apply_column_setting(MixerSettings* m, int column, const std::string& key, const std::string& value) {
    if (key == "gain") return parse_gain(value, &m->gain_db_bits[column]) ? nullptr : "bad gain";
    if (key == "mute") return parse_on_off(value, &m->muted[column]) ? nullptr : "bad mute";
    if (key == "solo") return parse_on_off(value, &m->soloed[column]) ? nullptr : "bad solo";
    if (key == "pan") return parse_pan(value, &m->pan_bits[column]) ? nullptr : "bad pan";
    if (key == "monitor") return parse_monitor(value, &m->monitor[column]) ? nullptr : "bad monitor mode";
    return "unknown column setting";
}

// The shortest text that reads back as the same float: "-6", "-6.02", "0.333".
std::string float_text(uint32_t bits) {
    float value = 0.0f;
    memcpy(&value, &bits, sizeof value);
    if (value == -INFINITY) return "-inf";
    char text[32];
    for (int digits = 1; digits <= 9; digits++) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        if (strtof(text, nullptr) == value) break;
    }
    return text;
}

// "off", "<bars>" or "<beats>b", as the length command takes them.
bool parse_record_length(const std::string& text, SessionSettings* s) {
    if (text == "off") {
        s->record_length = 0;
        s->record_length_bars = false;
        return true;
    }
    bool beats = !text.empty() && text.back() == 'b';
    uint64_t count = 0;
    if (!parse_count(beats ? text.substr(0, text.size() - 1) : text, 99999, &count) || count == 0) return false;
    s->record_length = static_cast<uint32_t>(count);
    s->record_length_bars = !beats;
    return true;
}

// Applies one "key = value" line; returns the reason it is bad, or null.
const char* apply_setting(SessionContents* out, int clip, const std::string& key, const std::string& value) {
    if (clip >= COLUMN_SECTION) return apply_column_setting(&out->mixer, clip - COLUMN_SECTION, key, value);
    if (clip >= 0) {
        SessionClipEntry& entry = out->clips[clip];
        uint64_t length = 0;
        if (key == "state") return parse_state(value, &entry.state) ? nullptr : "bad clip state";
        if (key == "length") {
            if (!parse_count(value, session_clip_capacity(out->settings), &length) || length == 0)
                return "bad clip length";
            entry.length = length;
            return nullptr;
        }
        return "unknown clip setting";
    }
    SessionSettings& s = out->settings;
    uint64_t threshold = 0;
    if (key == "bpm") return parse_bpm(value, &s.bpm_hundredths) ? nullptr : "bad tempo";
    if (key == "quantize") return parse_quantize(value, &s.quantize_mode) ? nullptr : "bad quantize mode";
    if (key == "clock") return parse_clock(value, &s.clock_source) ? nullptr : "bad clock source";
    if (key == "record_length") return parse_record_length(value, &s) ? nullptr : "bad record length";
    if (key == "capacity") {
        uint64_t capacity = 0;
        if (!parse_count(value, UINT32_MAX, &capacity) || capacity == 0) return "bad clip capacity";
        s.clip_capacity = capacity;
        return nullptr;
    }
    if (key == "master") return parse_gain(value, &out->mixer.master_gain_db_bits) ? nullptr : "bad gain";
    if (key == "threshold") {
        if (!parse_count(value, UINT32_MAX, &threshold)) return "bad quantize threshold";
        s.quantize_threshold = static_cast<jack_nframes_t>(threshold);
        return nullptr;
    }
    return "unknown setting";
}

}  // namespace

uint64_t session_clip_capacity(const SessionSettings& settings) {
    return settings.clip_capacity ? settings.clip_capacity : CLIP_CAPACITY;
}

void session_default_contents(SessionContents* out) {
    *out = SessionContents{};
    out->settings.bpm_hundredths = static_cast<uint32_t>(TRANSPORT_DEFAULT_BPM * 100.0);
    out->settings.quantize_mode = QUANTIZE_OFF;
    out->settings.quantize_threshold = 0;
    out->settings.clock_source = CLOCK_SOURCE_INTERNAL;
    for (SessionClipEntry& entry : out->clips) entry.state = CLIP_STOPPED;
    engine_mixer_defaults(&out->mixer);
}

int session_parse(const char* text, const char* path, SessionContents* out) {
    session_default_contents(out);
    if (!text) return 0;
    int clip = -1;  // the section being read; -1 before the first
    int number = 0;
    bool seen_version = false;
    bool column_listed[MIXER_COLUMNS] = {};
    for (const char* at = text; *at;) {
        const char* end = strchr(at, '\n');
        size_t size = end ? static_cast<size_t>(end - at) : strlen(at);
        std::string line = trimmed(std::string(at, size));
        at += size + (end ? 1 : 0);
        number++;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            int index = -1;
            if (parse_column_header(line, &index)) {
                clip = column_listed[index] ? -2 : COLUMN_SECTION + index;
                if (column_listed[index]) report_line(out, path, number, "column listed twice", line);
                column_listed[index] = true;
            } else if (!parse_clip_header(line, &index)) {
                report_line(out, path, number, "bad section", line);
                clip = -2;  // its lines are skipped unreported: the header already was
            } else if (out->clips[index].listed) {
                report_line(out, path, number, "clip listed twice", line);
                clip = -2;
            } else {
                clip = index;
                out->clips[clip].listed = true;
                out->clips[clip].line = number;
            }
            continue;
        }
        if (clip == -2) continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            report_line(out, path, number, "not a setting", line);
            continue;
        }
        std::string key = trimmed(line.substr(0, equals));
        std::string value = trimmed(line.substr(equals + 1));
        if (clip == -1 && key == "version") {
            uint64_t version = 0;
            if (!parse_count(value, INT32_MAX, &version) || version != SESSION_FORMAT_VERSION) {
                std::string shown(TEXT_ESCAPED_SIZE(value.size()), '\0');
                text_escape_controls(value.c_str(), shown.data(), shown.size());
                fprintf(stderr, "%s:%d: unsupported session file version: %s\n", path, number, shown.c_str());
                return -1;
            }
            seen_version = true;
            continue;
        }
        const char* reason = apply_setting(out, clip, key, value);
        if (reason) report_line(out, path, number, reason, line);
    }
    (void)seen_version;  // a file without one is taken as version 1
    return 0;
}

std::string session_format(const SessionContents& contents) {
    const SessionSettings& s = contents.settings;
    char text[256];
    snprintf(text, sizeof text,
             "# Ostinel session. Clip audio is in clips/clip_<N>.wav beside this file.\n"
             "version = %d\n"
             "bpm = %u.%02u\n"
             "quantize = %s\n"
             "threshold = %u\n"
             "clock = %s\n",
             SESSION_FORMAT_VERSION, s.bpm_hundredths / 100, s.bpm_hundredths % 100,
             quantize_word(s.quantize_mode), s.quantize_threshold,
             clock_word(s.clock_source));
    std::string out = text;
    if (s.record_length != 0) {
        snprintf(text, sizeof text, "record_length = %u%s\n", s.record_length, s.record_length_bars ? "" : "b");
        out += text;
    }
    // Only a capacity chosen with --clip-seconds is written: files of the default stay as they were.
    if (session_clip_capacity(s) != CLIP_CAPACITY) {
        snprintf(text, sizeof text, "capacity = %llu\n", static_cast<unsigned long long>(s.clip_capacity));
        out += text;
    }
    // The mixer's settings only where they are not the defaults: a set that never used the mixer
    // is written as it always was.
    const MixerSettings& m = contents.mixer;
    if (m.master_gain_db_bits != 0) out += "master = " + float_text(m.master_gain_db_bits) + "\n";
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        if (m.gain_db_bits[c] == 0 && m.pan_bits[c] == 0 && m.monitor[c] == MONITOR_OFF && !m.muted[c] &&
            !m.soloed[c])
            continue;
        out += "\n[column " + std::to_string(c) + "]\ngain = " + float_text(m.gain_db_bits[c]) +
               "\nmute = " + (m.muted[c] ? "on" : "off") + "\nsolo = " + (m.soloed[c] ? "on" : "off") +
               "\npan = " + float_text(m.pan_bits[c]) +
               "\nmonitor = " + monitor_mode_to_string(static_cast<MonitorMode>(m.monitor[c])) + "\n";
    }
    for (int c = 0; c < NUM_CLIPS; c++) {
        const SessionClipEntry& entry = contents.clips[c];
        if (!entry.listed) continue;
        snprintf(text, sizeof text, "\n[clip %d]\nstate = %s\nlength = %zu\n", c,
                 entry.state == CLIP_LOOPING ? "looping" : "stopped", entry.length);
        out += text;
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Files

// Reads the session file: never through a link, never blocking on a FIFO or a device, never more
// than SESSION_FILE_MAX bytes. Returns null, or why it is not read.
const char* read_session_file(const std::string& path, std::string* text, bool* exists) {
    *exists = false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        *exists = true;
        return errno == ELOOP ? "it is a symbolic link" : strerror(errno);
    }
    *exists = true;
    struct stat st;
    const char* failure = nullptr;
    if (fstat(fd, &st) != 0)
        failure = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        failure = "it is not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > SESSION_FILE_MAX)
        failure = "it is larger than 1 MiB";
    char chunk[4096];
    while (!failure) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = strerror(errno);
        if (n <= 0) break;
        text->append(chunk, static_cast<size_t>(n));
        // It may grow while it is read.
        if (text->size() > SESSION_FILE_MAX) failure = "it is larger than 1 MiB";
    }
    close(fd);
    return failure;
}

// A NUL byte is what a crash or a lost power often leaves of a file's end: what comes before its
// line is read, the rest is reported as damaged. Returns the line of the NUL, or 0.
int cut_at_nul(std::string* text) {
    size_t nul = text->find('\0');
    if (nul == std::string::npos) return 0;
    int line = 1;
    for (size_t k = 0; k < nul; k++)
        if ((*text)[k] == '\n') line++;
    size_t line_start = text->rfind('\n', nul);
    text->resize(line_start == std::string::npos ? 0 : line_start + 1);
    return line;
}

// Keeps the damaged file under a name of its own beside the new one (a second name for the same
// file: the rewrite's rename then leaves it as it is). An earlier damaged copy is not replaced.
void keep_damaged_file(const std::string& path) {
    std::string kept = path + ".damaged";
    for (int n = 1; n < 100; n++) {
        if (link(path.c_str(), kept.c_str()) == 0) {
            fprintf(stderr, "Keeping the damaged session file as %s\n", kept.c_str());
            return;
        }
        if (errno != EEXIST) break;
        kept = path + ".damaged." + std::to_string(n);
    }
    fprintf(stderr, "Cannot keep a copy of the damaged session file %s\n", path.c_str());
}

// Makes a directory that may exist already; a link in its place is not taken for it.
bool make_directory(const std::string& path, bool follow, const char** failure) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        *failure = strerror(errno);
        return false;
    }
    struct stat st;
    int got = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (got != 0) {
        *failure = strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *failure = "not a directory";
        return false;
    }
    return true;
}

// The temporaries of the session's saves: the session file's, and a clip's (a take saved into
// the clips directory), "<file>.tmp.<pid>.<n>" (the session file's also without ".<n>", as
// older versions named it).
bool session_temp_base(const char* base, bool) {
    int clip = -1;
    char tail = 0;
    if (strcmp(base, SESSION_FILE_NAME) == 0 || strcmp(base, "midi.map") == 0) return true;
    return sscanf(base, "clip_%d.wa%c", &clip, &tail) == 2 && tail == 'v' && engine_valid_clip(clip) &&
           base == "clip_" + std::to_string(clip) + ".wav";
}

// A save killed before its rename leaves its temporary file behind: those of processes that are
// gone are removed, so the session's directories hold only its own files.
void remove_dead_temporaries(const std::string& dir) { atomic_file_remove_stale(dir.c_str(), session_temp_base); }

// ---------------------------------------------------------------------------------------------
// The worker's side

SessionSnapshot take_snapshot(Engine* engine) {
    SessionSnapshot snap = {};
    snap.settings.bpm_hundredths = engine->transport->bpm_atomic_raw.load();
    snap.settings.quantize_mode = static_cast<QuantizeMode>(engine->quantize_mode_atomic.load());
    snap.settings.quantize_threshold = engine->quantize_threshold_atomic.load();
    snap.settings.clock_source = static_cast<ClockSource>(engine->transport->clock_source_atomic.load());
    snap.settings.clip_capacity = engine->clip_capacity;
    snap.map_revision = engine_midi_map_revision(engine);
    engine_mixer_read(engine, &snap.mixer);
    snap.settings.record_length = engine_record_length(engine, &snap.settings.record_length_bars);
    if (snap.settings.record_length == 0) snap.settings.record_length_bars = false;
    for (int c = 0; c < NUM_CLIPS; c++) {
        Clip& clip = engine->clips[c];
        snap.take[c] = clip.take_count.load();
        int32_t state = clip.state.load();
        if (state == CLIP_OVERDUBBING) state = CLIP_LOOPING;  // its layer is saved once whole
        size_t length = clip.buffer_size.load();
        bool kept = (state == CLIP_LOOPING || state == CLIP_STOPPED) && length > 0;
        snap.state[c] = kept ? state : CLIP_EMPTY;
        snap.length[c] = kept ? length : 0;
    }
    return snap;
}

bool same_snapshot(const SessionSnapshot& a, const SessionSnapshot& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

void notify_dirty(Session* session, bool dirty) {
    if (session->reported_dirty == dirty) return;
    session->reported_dirty = dirty;
    if (session->on_dirty) session->on_dirty(session->on_dirty_arg, dirty);
}

void note_written(SessionDiskClip* disk, uint32_t take, size_t length, bool written) {
    // A success replaces the record and clears the failure; a failure leaves present, take and
    // length describing the earlier file, which write_session still lists.
    if (written) {
        *disk = SessionDiskClip{true, take, length, false, 0, 0};
    } else {
        disk->failed = true;
        disk->failed_take = take;
        disk->failed_length = length;
    }
}

// Writes the current take of a clip whose audio is not yet on disk. A take whose write failed
// before is tried again only when `retry` (a save that was asked for).
bool sync_clip_file(Engine* engine, Session* session, int c, const SessionSnapshot& snap, bool retry) {
    SessionDiskClip& disk = session->disk[c];
    if (disk.present && disk.take == snap.take[c] && disk.length == snap.length[c]) return true;
    if (!retry && disk.failed && disk.failed_take == snap.take[c] && disk.failed_length == snap.length[c])
        return false;
    float* copy = nullptr;
    size_t length = 0;
    uint32_t take = 0;
    char path[SESSION_PATH_SIZE];
    session_take_path(session, c, path, sizeof path);
    int copied = engine_copy_clip_take(engine, c, &copy, &length, &take);
    if (copied == 1) return true;  // emptied meanwhile: the next check sees it
    bool ok = copied == 0 && save_wav_float(path, copy, length, engine->sample_rate) == 0;
    free(copy);
    // Records the take and length the copy returned, not those of the snapshot, since the clip may
    // have changed in between. When the copy itself failed there is no take to note, so the record
    // stays as it was.
    if (copied == 0) note_written(&disk, take, length, ok);
    if (!ok) engine_report(true, "Failed to save clip %d to %s", c, path);
    return ok;
}

// Clip files first, then the session file, which lists for each clip what its file holds: a
// failed clip save leaves the clip's earlier file and entry in place.
bool write_session(Engine* engine, Session* session, const SessionSnapshot& snap, bool retry) {
    bool ok = true;
    SessionContents contents = {};
    contents.settings = snap.settings;
    contents.mixer = snap.mixer;
    for (int c = 0; c < NUM_CLIPS; c++) {
        SessionKeptClip& kept = session->kept[c];
        if (kept.kept && (snap.state[c] != CLIP_EMPTY || snap.take[c] != kept.take)) kept.kept = false;
        if (kept.kept) {
            // As the file had it, with the capacity that lets it be read back.
            contents.clips[c] = session->restored.clips[c];
            uint64_t capacity = session_clip_capacity(session->restored.settings);
            if (capacity > session_clip_capacity(contents.settings)) contents.settings.clip_capacity = capacity;
            continue;
        }
        if (snap.state[c] == CLIP_EMPTY) continue;
        if (!sync_clip_file(engine, session, c, snap, retry)) ok = false;
        if (!session->disk[c].present) continue;
        contents.clips[c].listed = true;
        contents.clips[c].state = static_cast<ClipState>(snap.state[c]);
        contents.clips[c].length = session->disk[c].length;
    }
    std::string text = session_format(contents);
    if (atomic_file_write_all(session->file_path.c_str(), text.data(), text.size(), 0666) != 0) {
        engine_report(true, "Failed to save session to %s", session->dir.c_str());
        ok = false;
    }
    // A learned or removed binding belongs to the set as its clips do.
    if (snap.map_revision != session->last_written.map_revision &&
        !engine_midi_map_write(engine, session_midi_map_path(session).c_str())) {
        engine_report(true, "Failed to save MIDI map to %s", session_midi_map_path(session).c_str());
        ok = false;
    }
    if (ok) {
        session->last_written = snap;
        session->written = true;
    }
    return ok;
}

bool save_now(Engine* engine, Session* session) {
    SessionSnapshot snap = take_snapshot(engine);
    // Noted as attempted before the write, so that after a failure the idle check does not repeat
    // the same set. Asking for a save again does repeat it, because this path passes retry as
    // true.
    session->last_attempted = snap;
    session->attempted = true;
    bool ok = write_session(engine, session, snap, true);
    notify_dirty(session, !ok);
    return ok;
}

// Whether the engine holds what the file describes (a command during the restore may have changed
// something already).
bool snapshot_matches(const SessionSnapshot& snap, const SessionContents& file) {
    const SessionSettings& a = snap.settings;
    const SessionSettings& b = file.settings;
    if (a.bpm_hundredths != b.bpm_hundredths || a.quantize_mode != b.quantize_mode ||
        a.quantize_threshold != b.quantize_threshold || a.clock_source != b.clock_source ||
        session_clip_capacity(a) != session_clip_capacity(b) || a.record_length != b.record_length ||
        (a.record_length != 0 && a.record_length_bars != b.record_length_bars))
        return false;
    if (memcmp(&snap.mixer, &file.mixer, sizeof snap.mixer) != 0) return false;
    for (int c = 0; c < NUM_CLIPS; c++) {
        const SessionClipEntry& entry = file.clips[c];
        int32_t state = entry.listed ? entry.state : CLIP_EMPTY;
        size_t length = entry.listed ? entry.length : 0;
        if (snap.state[c] != state || snap.length[c] != length) return false;
    }
    return true;
}

void restore_clips(Engine* engine, Session* session) {
    int restored = 0;
    // Whether the set now is what the file says, so that it need not be written again.
    bool as_in_file = session->restored.bad_lines == 0;
    for (int c = 0; c < NUM_CLIPS; c++) {
        const SessionClipEntry& entry = session->restored.clips[c];
        if (!entry.listed) continue;
        char path[SESSION_PATH_SIZE];
        session_take_path(session, c, path, sizeof path);
        // Cut to fit, the take would be lost at the next rewrite: it stays on disk and in the
        // file, unrestored.
        if (entry.length > engine->clip_capacity) {
            engine_report(true, "%s:%d: clip %d not restored: its %zu samples are more than a clip holds (%zu)",
                          session->file_path.c_str(), entry.line, c, entry.length, engine->clip_capacity);
            session->kept[c] = SessionKeptClip{true, engine->clips[c].take_count.load()};
            as_in_file = false;
            continue;
        }
        size_t frames = 0, length = 0;
        unsigned rate = 0;
        if (engine_load_clip_file(engine, c, path, entry.state, &frames, &rate, &length) != 0) {
            engine_report(true, "%s:%d: clip %d not restored: cannot load %s", session->file_path.c_str(),
                          entry.line, c, path);
            as_in_file = false;
            continue;
        }
        // What the file holds is on disk already, unless it had to be converted to this rate.
        if (rate == engine->sample_rate)
            note_written(&session->disk[c], engine->clips[c].take_count.load(), length, true);
        else
            as_in_file = false;
        if (length != entry.length) as_in_file = false;
        restored++;
    }
    SessionSnapshot now = take_snapshot(engine);
    if (as_in_file && snapshot_matches(now, session->restored)) {
        session->last_written = now;
        session->written = true;
    }
    engine_report(false, "Restored session from %s (%d clips)", session->dir.c_str(), restored);
}

}  // namespace

void session_take_path(const Session* session, int clip_index, char* out, size_t size) {
    if (session)
        snprintf(out, size, "%s/clip_%d.wav", session->clips_dir.c_str(), clip_index);
    else
        snprintf(out, size, "samples/clip_%d.wav", clip_index);
}

int session_open(Session* session, const char* dir) {
    if (!session || !dir || !*dir) return -1;
    session->dir = dir;
    // "set/" names the same directory as "set"; its files are named without a doubled slash.
    std::string base = session->dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    session->file_path = base + "/" + SESSION_FILE_NAME;
    session->clips_dir = base + "/clips";
    session_default_contents(&session->restored);
    // The parents are made as asked; the directory itself, when it must not be a link, by itself.
    std::error_code error;
    std::filesystem::path parent = std::filesystem::path(base.empty() ? "/" : base).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    const char* failure = nullptr;
    if (error) {
        fprintf(stderr, "Failed to open session %s: %s\n", dir, error.message().c_str());
        return -1;
    }
    if (!base.empty() && !make_directory(base, !session->dir_no_follow, &failure)) {
        fprintf(stderr, "Failed to open session %s: %s\n", dir, failure);
        return -1;
    }
    // A link named clips would send every take outside the session.
    if (!make_directory(session->clips_dir, false, &failure)) {
        if (strcmp(failure, "not a directory") == 0)
            fprintf(stderr, "Session directory %s: clips is not a directory\n", dir);
        else
            fprintf(stderr, "Failed to open session %s: %s\n", dir, failure);
        return -1;
    }
    // Two Ostinels on one session would each rewrite the other's set.
    if (session->lock_fd < 0) {
        std::string lock = base + "/" + LOCK_FILE_NAME;
        int fd = -1;
        int claimed = dir_lock_claim(lock.c_str(), ("Session directory " + session->dir).c_str(), &fd);
        if (claimed < 0) return -3;
        if (claimed > 0) session->lock_fd = fd;
    }
    remove_dead_temporaries(base);
    remove_dead_temporaries(session->clips_dir);
    std::string text;
    if (const char* why = read_session_file(session->file_path, &text, &session->had_file)) {
        fprintf(stderr, "Failed to open session %s: cannot read %s: %s\n", dir, session->file_path.c_str(), why);
        return -2;
    }
    int damaged_line = session->had_file ? cut_at_nul(&text) : 0;
    if (session->had_file &&
        session_parse(text.c_str(), session->file_path.c_str(), &session->restored) != 0) {
        fprintf(stderr, "Failed to open session %s\n", dir);
        return -2;
    }
    if (damaged_line > 0) {
        session->restored.bad_lines++;
        fprintf(stderr, "%s:%d: damaged (a NUL byte): this line and the rest of the file are not read\n",
                session->file_path.c_str(), damaged_line);
        keep_damaged_file(session->file_path);
    }
    return 0;
}

namespace {

void session_hook_take_path(Engine* engine, int clip_index, char* out, size_t size) {
    session_take_path(engine->session, clip_index, out, size);
}

void session_hook_map_path(Engine* engine, char* out, size_t size) {
    snprintf(out, size, "%s", session_midi_map_path(engine->session).c_str());
}

}  // namespace

void session_attach(Session* session, Engine* engine) {
    if (!session || !engine) return;
    const SessionSettings& s = session->restored.settings;
    // Half a hundredth above, so that the published hundredths come out as saved.
    transport_set_bpm(engine->transport, (s.bpm_hundredths + 0.5) / 100.0);
    transport_set_clock_source(engine->transport, s.clock_source);
    engine->quantize_mode = s.quantize_mode;
    engine->quantize_mode_atomic.store(s.quantize_mode);
    engine->quantize_threshold = s.quantize_threshold;
    engine->quantize_threshold_atomic.store(s.quantize_threshold);
    engine_mixer_restore(engine, &session->restored.mixer);
    engine_store_record_length(engine, s.record_length, s.record_length_bars);
    engine->session = session;
    engine->worker_hooks = WorkerHooks{session_worker_start, session_worker_idle, session_worker_request,
                                       session_hook_take_path, session_take_written, session_hook_map_path};
}

int session_request_save(Engine* engine, bool announce, uint32_t* ticket) {
    if (!engine || !engine->session || engine->session->closed.load()) return -1;
    Session* session = engine->session;
    uint32_t t = session->next_ticket.fetch_add(1) + 1;
    // Set to pending before the push, because the worker may finish the request before this
    // function goes on, and its result would then be overwritten. The slot is reused
    // SESSION_RESULT_SLOTS tickets later, so a result has to be fetched before that.
    session->results[t % SESSION_RESULT_SLOTS].store(SESSION_RESULT_PENDING);
    int32_t request = announce ? SESSION_REQUEST_SAVE : SESSION_REQUEST_SAVE_QUIET;
    if (save_load_queue_push_with_take(&engine->save_load_queue, REQ_SESSION, request, "", t) != 0) return -1;
    if (ticket) *ticket = t;
    return 0;
}

// Returns 0 for a save that succeeded, -1 for a failed or dropped one and -2 on timeout. It counts
// sleeps of a millisecond, not the clock, so the wait can outlast timeout_ms. The worker must not
// call it: it would wait for itself.
int session_wait_saved(Engine* engine, uint32_t ticket, int timeout_ms) {
    if (!engine || !engine->session) return -1;
    Session* session = engine->session;
    const timespec pause = {0, 1000000};
    for (int waited = 0; waited <= timeout_ms; waited++) {
        // The signed difference keeps the order when tickets wrap: done 2 and ticket 4294967295
        // differ by 3, so the ticket is done, while done 4 and ticket 5 give -1 and the wait goes
        // on.
        if (static_cast<int32_t>(session->done_ticket.load() - ticket) >= 0) {
            // Still pending once later saves are done: the request was dropped (a restarted worker).
            int32_t result = session->results[ticket % SESSION_RESULT_SLOTS].load();
            return result == SESSION_RESULT_PENDING ? -1 : result;
        }
        nanosleep(&pause, nullptr);
    }
    return -2;
}

void session_close(Engine* engine, bool save) {
    if (!engine || !engine->session) return;
    Session* session = engine->session;
    uint32_t ticket = 0;
    if (save && engine->save_load_running) {
        if (session_request_save(engine, true, &ticket) == 0)
            session_wait_saved(engine, ticket, CLOSE_SAVE_TIMEOUT_MS);
    } else if (save && !session->closed.load()) {
        // The panel stopped the engine: neither the worker nor a period runs, so the save is made here.
        if (save_now(engine, session)) {
            engine_report(false, "Session saved to %s", session->dir.c_str());
        }
    }
    // Set last, because new requests and the worker's saves are refused once it is true. The
    // result of the wait above is not looked at: after a failure or a timeout the session closes
    // all the same.
    session->closed.store(true);
}

namespace {

// Whether all that changed since the last write is the mixer.
bool only_mixer_changed(const Session* session, const SessionSnapshot& snap) {
    if (!session->written) return false;
    SessionSnapshot rest = snap;
    rest.mixer = session->last_written.mixer;
    return same_snapshot(rest, session->last_written);
}

// Whether the change found now may be written: anything but a mixer still moving.
bool change_settled(Session* session, const SessionSnapshot& snap, int64_t now) {
    if (memcmp(&snap.mixer, &session->mixer_seen, sizeof snap.mixer) != 0) {
        session->mixer_seen = snap.mixer;
        session->mixer_moved_ms = now;
    }
    if (!only_mixer_changed(session, snap)) return true;
    if (!session->mixer_waiting) {
        session->mixer_waiting = true;
        session->mixer_waiting_since_ms = now;
    }
    return now - session->mixer_moved_ms >= MIXER_SETTLE_MS ||
           now - session->mixer_waiting_since_ms >= MIXER_LONGEST_WAIT_MS;
}

}  // namespace

void session_worker_idle(Engine* engine) {
    Session* session = engine ? engine->session : nullptr;
    if (!session || session->closed.load()) return;
    int64_t now = now_ms();
    if (now - session->last_check_ms < CHECK_INTERVAL_MS) return;
    session->last_check_ms = now;
    SessionSnapshot snap = take_snapshot(engine);
    if (session->written && same_snapshot(snap, session->last_written)) {
        session->mixer_waiting = false;
        notify_dirty(session, false);
        return;
    }
    notify_dirty(session, true);
    // A write that failed is tried again at the next change, not at every check.
    if (session->attempted && same_snapshot(snap, session->last_attempted)) return;
    if (!change_settled(session, snap, now)) return;
    session->mixer_waiting = false;
    session->last_attempted = snap;
    session->attempted = true;
    if (write_session(engine, session, snap, false)) notify_dirty(session, false);
}

void session_worker_start(Engine* engine) {
    Session* session = engine ? engine->session : nullptr;
    if (!session || session->restore_done) return;
    // Set before the restore, so a worker started again does not load the files over what has
    // changed since.
    session->restore_done = true;
    if (session->had_file) restore_clips(engine, session);
}

void session_worker_request(Engine* engine, int32_t request, uint32_t ticket) {
    Session* session = engine ? engine->session : nullptr;
    if (!session) return;
    if (request != SESSION_REQUEST_SAVE && request != SESSION_REQUEST_SAVE_QUIET) return;
    // A request that reaches the worker after the close fails but still gets its result, so a
    // waiter is not kept until its timeout.
    bool ok = !session->closed.load() && save_now(engine, session);
    if (ok && request == SESSION_REQUEST_SAVE) {
        engine_report(false, "Session saved to %s", session->dir.c_str());
    }
    // The result goes in before done_ticket: the waiter reads the slot as soon as it sees the
    // ticket done, and would otherwise find it pending and report a failure.
    session->results[ticket % SESSION_RESULT_SLOTS].store(ok ? 0 : -1);
    session->done_ticket.store(ticket);
}

// Takes in the outcome of a clip save made outside write_session, so that sync_clip_file does not
// write the same take again. The disk records have no lock, so this belongs on the thread that
// runs the session's saves.
void session_take_written(Engine* engine, int clip_index, uint32_t take, size_t length, bool written) {
    Session* session = engine ? engine->session : nullptr;
    if (!session || !engine_valid_clip(clip_index)) return;
    note_written(&session->disk[clip_index], take, length, written);
}

std::string session_midi_map_path(const Session* session) {
    if (!session) return "";
    const std::string& file = session->file_path;
    size_t slash = file.rfind('/');
    return (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/midi.map";
}

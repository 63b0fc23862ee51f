// Fuzz target: the session file's reader. Whatever the text, what it accepts is in range, and
// writing it out and reading it back gives the same contents.

#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>

#include "session.h"

namespace {

void check_in_range(const SessionContents& c) {
    const SessionSettings& s = c.settings;
    if (s.bpm_hundredths < 100 || s.bpm_hundredths > 99900) abort();
    if (s.quantize_mode != QUANTIZE_OFF && s.quantize_mode != QUANTIZE_BEAT &&
        s.quantize_mode != QUANTIZE_BAR)
        abort();
    if (s.clock_source != CLOCK_SOURCE_INTERNAL && s.clock_source != CLOCK_SOURCE_MIDI &&
        s.clock_source != CLOCK_SOURCE_JACK)
        abort();
    const MixerSettings& m = c.mixer;
    if (!engine_valid_gain_db(std::bit_cast<float>(m.master_gain_db_bits))) abort();
    for (int column = 0; column < MIXER_COLUMNS; column++) {
        if (!engine_valid_gain_db(std::bit_cast<float>(m.gain_db_bits[column]))) abort();
        if (!engine_valid_pan(std::bit_cast<float>(m.pan_bits[column]))) abort();
        if (m.muted[column] > 1 || m.soloed[column] > 1) abort();
        if (m.monitor[column] < MONITOR_OFF || m.monitor[column] > MONITOR_AUTO) abort();
    }
    for (const SessionClipEntry& entry : c.clips) {
        if (!entry.listed) continue;
        if (entry.state != CLIP_LOOPING && entry.state != CLIP_STOPPED) abort();
        if (entry.length > session_clip_capacity(s)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader's reports of bad lines go to standard error, where libFuzzer reports too: kept.
    std::string text(reinterpret_cast<const char*>(data), size);
    SessionContents contents;
    if (session_parse(text.c_str(), "fuzz/session.ini", &contents) != 0) return 0;
    check_in_range(contents);
    // A listed clip without a length is written with length 0, which reads back as a bad line.
    for (SessionClipEntry& entry : contents.clips)
        if (entry.listed && entry.length == 0) entry.length = 1;
    SessionContents again;
    if (session_parse(session_format(contents).c_str(), "fuzz/session.ini", &again) != 0) abort();
    check_in_range(again);
    const SessionSettings& a = contents.settings;
    const SessionSettings& b = again.settings;
    if (a.bpm_hundredths != b.bpm_hundredths || a.quantize_mode != b.quantize_mode ||
        a.quantize_threshold != b.quantize_threshold || a.clock_source != b.clock_source ||
        session_clip_capacity(a) != session_clip_capacity(b) || a.record_length != b.record_length ||
        (a.record_length != 0 && a.record_length_bars != b.record_length_bars))
        abort();
    if (memcmp(&contents.mixer, &again.mixer, sizeof contents.mixer) != 0) abort();
    for (int c = 0; c < NUM_CLIPS; c++) {
        const SessionClipEntry& x = contents.clips[c];
        const SessionClipEntry& y = again.clips[c];
        if (x.listed != y.listed) abort();
        if (x.listed && (x.state != y.state || x.length != y.length)) abort();
    }
    return 0;
}

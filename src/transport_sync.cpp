// The transport in a JACK studio: Start, Stop, Song Position Pointer and Continue as MIDI clock
// master, following JACK's transport (with the bar, beat and tempo of a timebase master when
// there is one), driving it, and the BBT we publish as timebase master. JACK-free: the period
// passes JACK's state in as a view and requests go through the control functions.

#include <cmath>

#include "transport.h"

namespace {

constexpr double BBT_TICKS_PER_BEAT = 1920.0;
constexpr uint32_t TICKS_PER_SIXTEENTH = TRANSPORT_TICKS_PER_BEAT / 4;
// A request to JACK's transport shows in its state at the next period, a relocation in two: the
// views of the periods before still tell of the time before the request.
constexpr uint32_t HOLD_AFTER_START_OR_STOP = 1;
constexpr uint32_t HOLD_AFTER_LOCATE = 2;

bool follows_jack(const Transport* t) { return t->clock_source == CLOCK_SOURCE_JACK; }

bool drives_jack(const Transport* t) {
    return t->clock_source == CLOCK_SOURCE_INTERNAL && t->drives_jack.load();
}

bool can_request(const Transport* t) { return t->jack_control.start != nullptr; }

void request_start(Transport* t) {
    if (can_request(t)) t->jack_control.start(t->jack_control.arg);
}

void request_stop(Transport* t) {
    if (can_request(t)) t->jack_control.stop(t->jack_control.arg);
}

void request_locate(Transport* t, jack_nframes_t frame) {
    if (can_request(t)) t->jack_control.locate(t->jack_control.arg, frame);
}

void hold_view(Transport* t, uint32_t periods) {
    if (t->jack_hold < periods) t->jack_hold = periods;
}

// The tempo shown and counted with, without making it the tempo set here.
void show_tempo(Transport* t, double bpm) {
    t->bpm = bpm;
    t->samples_per_beat = static_cast<double>(t->sample_rate) * 60.0 / bpm;
    t->bpm_atomic_raw.store(static_cast<uint32_t>(bpm * 100.0));
}

void give_own_tempo_back(Transport* t) {
    if (!t->tempo_from_master) return;
    t->tempo_from_master = false;
    show_tempo(t, t->own_bpm);
}

// ---------------------------------------------------------------------------------------------
// Transport messages as MIDI clock master

void send_byte(MidiOutCollector* out, uint8_t byte) { midi_out_add(out, 0, &byte, 1, MIDI_ORIGIN_CLOCK); }

// Song Position Pointer: the position in sixteenths (6 ticks each), 14 bits, low seven first.
void send_song_position(MidiOutCollector* out, uint32_t clock_count) {
    uint32_t sixteenths = (clock_count / TICKS_PER_SIXTEENTH) & 0x3FFF;
    const uint8_t message[3] = {MIDI_SONG_POSITION, static_cast<uint8_t>(sixteenths & 0x7F),
                                static_cast<uint8_t>(sixteenths >> 7)};
    midi_out_add(out, 0, message, sizeof message, MIDI_ORIGIN_CLOCK);
}

bool playing_as_master(const Transport* t) {
    return t->clock_source == CLOCK_SOURCE_INTERNAL && t->state == TRANSPORT_PLAYING;
}

// ---------------------------------------------------------------------------------------------
// Following JACK's transport

// Beats from JACK's zero at the view's frame: from the timebase master's bar, beat and tick, or
// counted at our own tempo without one.
double view_beats(const Transport* t, const JackTransportView* v) {
    if (!v->has_bbt) return static_cast<double>(v->frame) / t->samples_per_beat;
    double beats = static_cast<double>(v->bar - 1) * v->beats_per_bar + (v->beat - 1);
    if (v->ticks_per_beat > 0.0) beats += v->tick / v->ticks_per_beat;
    return beats < 0.0 ? 0.0 : beats;
}

bool master_tempo_usable(const JackTransportView* v) {
    return v->has_bbt && v->beats_per_minute >= TRANSPORT_MIN_BPM &&
           v->beats_per_minute <= TRANSPORT_MAX_BPM && v->beats_per_bar >= 1.0f;
}

// Puts the position on JACK's: the tick count of `beats`, and the frames past that tick.
void jump_to(Transport* t, double beats) {
    double ticks = beats * TRANSPORT_TICKS_PER_BEAT;
    uint32_t count = static_cast<uint32_t>(static_cast<uint64_t>(ticks));
    uint32_t beat_count = count / TRANSPORT_TICKS_PER_BEAT;
    double interval = t->samples_per_beat / TRANSPORT_TICKS_PER_BEAT;
    uint32_t sample = static_cast<uint32_t>(static_cast<uint64_t>(count * interval));
    transport_set_position(t, count, beat_count % TRANSPORT_BEATS_PER_BAR,
                           beat_count / TRANSPORT_BEATS_PER_BAR, sample);
    transport_advance_between_ticks(t, static_cast<jack_nframes_t>((ticks - count) * interval));
}

void follow_state(Transport* t, const JackTransportView* v) {
    if (v->starting) return;
    if (v->rolling) {
        if (t->state != TRANSPORT_PLAYING) transport_set_state(t, TRANSPORT_PLAYING);
    } else if (t->state == TRANSPORT_PLAYING) {
        transport_set_state(t, TRANSPORT_PAUSED);  // a JACK stop keeps the position
    }
}

// The ticks of the period at their frames, as a MIDI clock at JACK's tempo would bring them.
void run_ticks(Transport* t, jack_nframes_t nframes, double beats, double frames_per_beat) {
    jack_nframes_t frame = 0;
    for (;;) {
        double next_beats = static_cast<double>(t->clock_count + 1) / TRANSPORT_TICKS_PER_BEAT;
        double at = std::ceil((next_beats - beats) * frames_per_beat);
        if (at < 0.0) at = 0.0;
        if (at >= static_cast<double>(nframes)) break;
        jack_nframes_t tick_frame = static_cast<jack_nframes_t>(at);
        if (tick_frame < frame) tick_frame = frame;
        transport_advance_between_ticks(t, tick_frame - frame);
        transport_advance_tick(t, tick_frame);
        frame = tick_frame + 1;
        if (frame >= nframes) return;
    }
    transport_advance_between_ticks(t, nframes - frame);
}

// A tick that fell on the very end of the last period, or two, is counted at this period's start
// (their beats must not be skipped); any other difference is a relocation.
constexpr uint32_t TICKS_CAUGHT_UP = 2;

void meet_position(Transport* t, double beats) {
    uint32_t target = static_cast<uint32_t>(static_cast<uint64_t>(beats * TRANSPORT_TICKS_PER_BEAT));
    uint32_t behind = target - t->clock_count;
    if (behind == 0) return;
    if (behind <= TICKS_CAUGHT_UP && t->state == TRANSPORT_PLAYING) {
        while (t->clock_count != target) transport_advance_tick(t, 0);
        return;
    }
    jump_to(t, beats);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Control

bool transport_sync_play(Transport* t) {
    if (follows_jack(t)) {
        request_start(t);
        hold_view(t, HOLD_AFTER_START_OR_STOP);
        return true;
    }
    if (drives_jack(t)) request_start(t);
    return false;
}

bool transport_sync_pause(Transport* t) {
    if (follows_jack(t)) {
        request_stop(t);
        hold_view(t, HOLD_AFTER_START_OR_STOP);
        return true;
    }
    if (drives_jack(t)) request_stop(t);
    return false;
}

// Our stop shows at once (stopped, at zero) and JACK follows: stopped and back at its start.
bool transport_sync_stop(Transport* t) {
    if (follows_jack(t) || drives_jack(t)) {
        request_stop(t);
        request_locate(t, 0);
    }
    if (follows_jack(t)) hold_view(t, HOLD_AFTER_LOCATE);
    return false;
}

bool transport_sync_reset(Transport* t) {
    if (follows_jack(t) || drives_jack(t)) request_locate(t, 0);
    if (follows_jack(t)) hold_view(t, HOLD_AFTER_LOCATE);
    return false;
}

void transport_sync_set_source(Transport* t, ClockSource source) {
    if (source != CLOCK_SOURCE_JACK) give_own_tempo_back(t);
    t->jack_hold = 0;
}

void transport_sync_restored(Transport* t) {
    if (!t || !follows_jack(t)) return;
    if (t->state == TRANSPORT_PLAYING)
        request_start(t);
    else
        request_stop(t);
    // The frame of the restored position, measured from the last position JACK reported.
    double beats = static_cast<double>(t->clock_count) / TRANSPORT_TICKS_PER_BEAT;
    double frame = t->jack_frame + (beats - t->jack_beats) * t->jack_frames_per_beat;
    request_locate(t, frame > 0.0 ? static_cast<jack_nframes_t>(std::llround(frame)) : 0);
    hold_view(t, HOLD_AFTER_LOCATE);
}

// ---------------------------------------------------------------------------------------------
// The period

// Compares the start of this period with the end of the last: a start, a stop or a jump of the
// position while playing. State changes happen only in commands, at the period's start, so the
// messages go at frame 0 ahead of the period's ticks.
void transport_sync_messages(Transport* t, MidiOutCollector* midi_out) {
    if (!t->send_transport_messages || !midi_out) return;
    bool playing = playing_as_master(t);
    bool moved = t->clock_count != t->sent_clock_count || t->sample_position != t->sent_sample_position;
    if (t->sent_playing && (!playing || moved)) send_byte(midi_out, MIDI_STOP);
    if (!playing || (t->sent_playing && !moved)) return;
    if (t->clock_count == 0 && t->sample_position == 0) {
        send_byte(midi_out, MIDI_START);
        return;
    }
    send_song_position(midi_out, t->clock_count);
    send_byte(midi_out, MIDI_CONTINUE);
}

void transport_sync_after_clock(Transport* t) {
    t->sent_playing = playing_as_master(t);
    t->sent_clock_count = t->clock_count;
    t->sent_sample_position = t->sample_position;
}

void transport_follow_jack(Transport* t, jack_nframes_t nframes) {
    const JackTransportView* v = &t->jack_view;
    // A view from before our request tells nothing of the state asked for; only a transport that
    // rolls on, as ours does, until the request takes effect is still followed.
    bool stale = t->jack_hold > 0;
    if (stale) t->jack_hold--;
    if (stale && !(t->state == TRANSPORT_PLAYING && v->rolling && !v->starting)) return;
    if (master_tempo_usable(v)) {
        if (t->bpm != v->beats_per_minute) show_tempo(t, v->beats_per_minute);
        t->tempo_from_master = true;
    } else {
        give_own_tempo_back(t);
    }
    double beats = view_beats(t, v);
    t->jack_frame = v->frame;
    t->jack_beats = beats;
    t->jack_frames_per_beat = t->samples_per_beat;
    if (!stale) follow_state(t, v);
    meet_position(t, beats);
    if (v->rolling && !v->starting) run_ticks(t, nframes, beats, t->samples_per_beat);
}

void transport_fill_bbt(Transport* t, jack_position_t* pos) {
    if (!t || !pos) return;
    // Counted on from the last frame asked about, so a tempo change keeps the beats counted.
    double beats =
        t->bbt_anchor_beats + (static_cast<double>(pos->frame) - t->bbt_anchor_frame) / t->samples_per_beat;
    // JACK's start is bar 1, beat 1 whatever came before; so is a frame before the count's reach.
    if (pos->frame == 0 || beats < 0.0) beats = static_cast<double>(pos->frame) / t->samples_per_beat;
    t->bbt_anchor_frame = pos->frame;
    t->bbt_anchor_beats = beats;
    // Whole ticks, allowing for the rounding of a frame that lies on one.
    uint64_t ticks = static_cast<uint64_t>(std::floor(beats * BBT_TICKS_PER_BEAT + 1e-6));
    uint64_t beat_count = ticks / static_cast<uint64_t>(BBT_TICKS_PER_BEAT);
    pos->valid = static_cast<jack_position_bits_t>(pos->valid | JackPositionBBT);
    pos->beats_per_bar = static_cast<float>(TRANSPORT_BEATS_PER_BAR);
    pos->beat_type = 4.0f;
    pos->ticks_per_beat = BBT_TICKS_PER_BEAT;
    pos->beats_per_minute = t->bpm;
    pos->bar = static_cast<int32_t>(beat_count / TRANSPORT_BEATS_PER_BAR + 1);
    pos->beat = static_cast<int32_t>(beat_count % TRANSPORT_BEATS_PER_BAR + 1);
    pos->tick = static_cast<int32_t>(ticks % static_cast<uint64_t>(BBT_TICKS_PER_BEAT));
    pos->bar_start_tick = static_cast<double>(pos->bar - 1) * TRANSPORT_BEATS_PER_BAR * BBT_TICKS_PER_BEAT;
}

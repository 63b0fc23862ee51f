// The record behind engine.h's pointer: its allocation, and the fields front ends read or set.

#include <new>

#include "engine_internal.h"

// Allocates and frees the engine record and guards front ends' access to its fields: with a null
// engine the setters do nothing and the readers return a neutral value such as CLIP_EMPTY, 0 or
// null.
Engine* engine_new(void) { return new (std::nothrow) Engine(); }

void engine_delete(Engine* engine) { delete engine; }

// The channel is stored unchecked, so the caller keeps it within 0 to 15.
void engine_set_control_channel(Engine* engine, int channel) {
    if (engine) engine->control_channel = channel;
}

void engine_set_timebase_master(Engine* engine, bool wanted) {
    if (engine) engine->timebase_master_wanted = wanted;
}

// The flag lives in the transport record, so a call made before that exists is dropped silently.
void engine_set_clock_transport(Engine* engine, bool on) {
    if (engine && engine->transport) engine->transport->send_transport_messages = on;
}

// Read the state before the length: a finished take stores its length first, so a reader that sees
// it looping also sees its length.
ClipState engine_clip_state(const Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return CLIP_EMPTY;
    return static_cast<ClipState>(engine->clips[clip_index].state.load());
}

size_t engine_clip_length(const Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return 0;
    return engine->clips[clip_index].buffer_size.load();
}

const Transport* engine_transport(const Engine* engine) { return engine ? engine->transport : nullptr; }

// This can run ahead of the mode the period uses, since engine_set_quantize_mode publishes before
// its command executes.
QuantizeMode engine_quantize_mode(const Engine* engine) {
    return engine ? static_cast<QuantizeMode>(engine->quantize_mode_atomic.load()) : QUANTIZE_OFF;
}

jack_nframes_t engine_quantize_threshold(const Engine* engine) {
    return engine ? engine->quantize_threshold_atomic.load() : 0;
}

jack_nframes_t engine_sample_rate(const Engine* engine) { return engine ? engine->sample_rate : 0; }

const ControllerProfile* engine_controller_profile(const Engine* engine) {
    return engine ? engine->lights.profile : nullptr;
}

Session* engine_session(const Engine* engine) { return engine ? engine->session : nullptr; }

const char* engine_client_name(const Engine* engine) { return engine ? engine->client_name : ""; }

int engine_control_channel(const Engine* engine) { return engine ? engine->control_channel : 0; }

// Command queue, control functions, conversions and command execution.

#include "engine.h"

void command_queue_init(CommandQueue* q) {
    q->write_index.store(0);
    q->read_index.store(0);
    for (auto& s : q->sequence) s.store(0);
}

int engine_submit_command(Engine* engine, CommandType type, int index, jack_nframes_t value) {
    (void)engine; (void)type; (void)index; (void)value;
    return -1;
}

void engine_process_commands(Engine* engine) { (void)engine; }
void engine_execute_pending_commands(Engine* engine) { (void)engine; }
void engine_trigger_clip(Engine* engine, int clip_index) { (void)engine; (void)clip_index; }
void engine_trigger_scene(Engine* engine, int scene_index) { (void)engine; (void)scene_index; }
void engine_reset_clip(Engine* engine, int clip_index) { (void)engine; (void)clip_index; }
void engine_set_quantize_mode(Engine* engine, QuantizeMode mode) { (void)engine; (void)mode; }
void engine_set_quantize_threshold(Engine* engine, jack_nframes_t samples) { (void)engine; (void)samples; }
void engine_transport_play(Engine* engine) { (void)engine; }
void engine_transport_pause(Engine* engine) { (void)engine; }
void engine_transport_stop(Engine* engine) { (void)engine; }
void engine_transport_toggle_play(Engine* engine) { (void)engine; }
void engine_set_clock_source(Engine* engine, ClockSource source) { (void)engine; (void)source; }
void engine_set_bpm(Engine* engine, double bpm) { (void)engine; (void)bpm; }
void engine_undo_action(Engine* engine) { (void)engine; }
void engine_redo_action(Engine* engine) { (void)engine; }
const char* clip_state_to_string(ClipState state) { (void)state; return "Unknown"; }
uint8_t clip_state_to_velocity(ClipState state) { (void)state; return 0; }
const char* quantize_mode_to_string(QuantizeMode mode) { (void)mode; return "Unknown"; }
ClipState engine_apply_trigger(Engine* engine, int clip_index) { (void)engine; (void)clip_index; return CLIP_EMPTY; }

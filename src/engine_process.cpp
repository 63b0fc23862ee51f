// The period: process_callback and the JACK-free period body.

#include "engine.h"

void engine_process_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io) {
    (void)nframes; (void)io;
    engine_process_commands(engine);
}

int process_callback(jack_nframes_t nframes, void* arg) {
    Engine* engine = static_cast<Engine*>(arg);
    engine_process_period(engine, nframes, nullptr);
    return 0;
}

// The benchmarks' sound: a JACK client with eight outputs, one for each of Ostinel's columns,
// each playing a plucked tone of its own pitch, struck every half second (the columns a little
// apart) and falling away by about 24 dB a second, as a played phrase would. Recorded into loops
// it makes the loops sound, so that the stage view's meters rise and fall and its bars move as on
// stage; fed to the copying client it gives the floor real input buffers rather than JACK's shared
// silence. Each column peaks at -18 dBFS, so that eight loops of a column stay below full scale.
//   tone_client [client name] [port name prefix]...
// Each output connects to the port of each prefix with its column's number appended (with
// "ostinel:audio_in_": out_3 to ostinel:audio_in_3); it prints "ready" once active and connected,
// and ends at SIGINT or SIGTERM.

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int CHANNELS = 8;
constexpr double STRIKE_SECONDS = 0.5;
constexpr float PEAK = 0.125f;            // -18 dBFS
constexpr double FALL_PER_SECOND = 0.06;  // the envelope's factor after a second: about -24 dB
constexpr double TWO_PI = 6.283185307179586;

volatile sig_atomic_t stop = 0;
jack_port_t* outputs[CHANNELS];

struct Voice {
    double phase, step;      // radians, radians per frame
    double envelope, decay;  // per frame
    jack_nframes_t until_strike;
};
Voice voices[CHANNELS];
jack_nframes_t strike_frames = 0;

// A sine with its envelope; no allocation, no call but the buffer's in the period.
int process(jack_nframes_t nframes, void*) {
    for (int c = 0; c < CHANNELS; c++) {
        auto* out = static_cast<float*>(jack_port_get_buffer(outputs[c], nframes));
        Voice& v = voices[c];
        for (jack_nframes_t i = 0; i < nframes; i++) {
            if (v.until_strike == 0) {
                v.envelope = 1.0;
                v.until_strike = strike_frames;
            }
            v.until_strike--;
            out[i] = PEAK * static_cast<float>(v.envelope * std::sin(v.phase));
            v.phase += v.step;
            if (v.phase >= TWO_PI) v.phase -= TWO_PI;
            v.envelope *= v.decay;
        }
    }
    return 0;
}

void on_signal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "ostinel-tone";
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!client) {
        fprintf(stderr, "cannot open JACK client (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    double rate = jack_get_sample_rate(client);
    strike_frames = static_cast<jack_nframes_t>(STRIKE_SECONDS * rate);
    for (int c = 0; c < CHANNELS; c++) {
        char port_name[32];
        snprintf(port_name, sizeof port_name, "out_%d", c);
        outputs[c] = jack_port_register(client, port_name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!outputs[c]) {
            fprintf(stderr, "cannot register ports\n");
            return 1;
        }
        // A minor pentatonic from A3 up, one pitch a column; the strikes a sixteenth of the
        // interval apart, so that the columns' meters do not move in step.
        static const double semitones[CHANNELS] = {0, 3, 5, 7, 10, 12, 15, 17};
        double hz = 220.0 * std::pow(2.0, semitones[c] / 12.0);
        voices[c] = Voice{0.0, TWO_PI * hz / rate, 0.0, std::pow(FALL_PER_SECOND, 1.0 / rate),
                          static_cast<jack_nframes_t>(c * strike_frames / 16)};
    }
    jack_set_process_callback(client, process, nullptr);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (jack_activate(client) != 0) {
        fprintf(stderr, "cannot activate JACK client\n");
        return 1;
    }
    for (int a = 2; a < argc; a++) {
        for (int c = 0; c < CHANNELS; c++) {
            char target[256];
            snprintf(target, sizeof target, "%s%d", argv[a], c);
            if (jack_connect(client, jack_port_name(outputs[c]), target) != 0) {
                fprintf(stderr, "cannot connect %s to %s\n", jack_port_name(outputs[c]), target);
                return 1;
            }
        }
    }
    printf("ready\n");
    fflush(stdout);
    while (!stop) pause();
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}

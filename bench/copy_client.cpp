// The floor of the CPU comparison: a trivial JACK client with Ostinel's eight audio inputs and
// outputs whose process callback copies each input to its output. What it costs is what any
// client pays for being woken every period and touching its buffers. It also counts the server's
// xruns: prints "xruns: N" at each SIGUSR1 (so a script can count them over a window of its own)
// and once more when SIGINT/SIGTERM ends it.

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr int CHANNELS = 8;

std::atomic<int> xruns{0};
volatile sig_atomic_t stop = 0;
volatile sig_atomic_t report = 0;
jack_port_t* inputs[CHANNELS];
jack_port_t* outputs[CHANNELS];

int process(jack_nframes_t nframes, void*) {
    for (int c = 0; c < CHANNELS; c++)
        memcpy(jack_port_get_buffer(outputs[c], nframes), jack_port_get_buffer(inputs[c], nframes),
               nframes * sizeof(float));
    return 0;
}

int on_xrun(void*) {
    xruns++;
    return 0;
}

void on_signal(int) { stop = 1; }
void on_report(int) { report = 1; }

void print_xruns() {
    printf("xruns: %d\n", xruns.load());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "ostinel-floor";
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!client) {
        fprintf(stderr, "cannot open JACK client (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    for (int c = 0; c < CHANNELS; c++) {
        char port_name[32];
        snprintf(port_name, sizeof port_name, "audio_in_%d", c);
        inputs[c] = jack_port_register(client, port_name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        snprintf(port_name, sizeof port_name, "audio_out_%d", c);
        outputs[c] = jack_port_register(client, port_name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!inputs[c] || !outputs[c]) {
            fprintf(stderr, "cannot register ports\n");
            return 1;
        }
    }
    jack_set_process_callback(client, process, nullptr);
    jack_set_xrun_callback(client, on_xrun, nullptr);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGUSR1, on_report);
    if (jack_activate(client) != 0) {
        fprintf(stderr, "cannot activate JACK client\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    while (!stop) {
        pause();
        if (report) {
            report = 0;
            print_xruns();
        }
    }
    jack_deactivate(client);
    jack_client_close(client);
    print_xruns();
    return 0;
}

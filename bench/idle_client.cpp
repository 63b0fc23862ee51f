// An idle JACK client with Ostinel's port layout: its process callback only silences its outputs.
// Its CPU time is the floor any client pays for being scheduled every period; it also counts the
// server's xruns: prints "xruns: N" at each SIGUSR1 (so a script can count them over a window of
// its own) and once more when SIGINT/SIGTERM ends it.

#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<int> xruns{0};
volatile sig_atomic_t stop = 0;
volatile sig_atomic_t report = 0;
jack_port_t* outputs[8];

int process(jack_nframes_t nframes, void*) {
    for (jack_port_t* port : outputs) memset(jack_port_get_buffer(port, nframes), 0, nframes * sizeof(float));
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
    const char* name = argc > 1 ? argv[1] : "ostinel-idle";
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!client) {
        fprintf(stderr, "cannot open JACK client (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    for (int i = 0; i < 8; i++) {
        char port_name[32];
        snprintf(port_name, sizeof port_name, "audio_in_%d", i);
        jack_port_register(client, port_name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        snprintf(port_name, sizeof port_name, "audio_out_%d", i);
        outputs[i] = jack_port_register(client, port_name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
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

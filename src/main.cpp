// Program entry: options, engine start, banner, one front end, orderly shutdown.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "engine.h"
#include "gui.h"
#include "headless.h"
#include "midi_map.h"
#include "nsm.h"
#include "options.h"
#include "osc.h"
#include "quit_signal.h"
#include "samples_dir.h"
#include "session.h"
#include "term_check.h"
#include "text.h"
#include "tui.h"

namespace {

Engine* engine;  // engine_new, for the whole run
Session session;
Nsm nsm;
Osc* osc = nullptr;
// A closed standard descriptor would be taken by the next file opened, such as the JACK library's
// metadata database: our output would be written into it and our input read from it.
void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void print_banner(const Options& options) {
    printf("Ostinel started\n");
    // The server may have given the client another name than the one asked for.
    printf("Client name: %s\n", engine_client_name(engine));
    printf("Control channel: %d\n", options.control_channel);
    printf("Sample rate: %u Hz\n", engine_sample_rate(engine));
    engine_report_clip_capacity(engine);
    engine_report_latencies(engine);
    if (options.osc_port)
        printf("OSC server: %s port %d\n", options.osc_host ? options.osc_host : "127.0.0.1", options.osc_port);
    printf("Press Ctrl+C to stop\n\n");
    fflush(stdout);
}

// Returns when the user leaves the front end.
void run_frontend(Frontend frontend, bool stage_view) {
    switch (frontend) {
        case FRONTEND_TUI:
            tui_set_stage_view(stage_view);
            tui_init(engine);
            tui_run(engine);
            tui_cleanup();
            break;
        case FRONTEND_CLI: cli_run(engine); break;
        case FRONTEND_GUI:
            gui_set_stage_view(stage_view);
            gui_main(engine);
            break;
        case FRONTEND_HEADLESS: headless_run(engine); break;
    }
}

bool needs_terminal(Frontend frontend) { return frontend == FRONTEND_TUI || frontend == FRONTEND_GUI; }

// Managers start their clients with no terminal (and often no TERM): the grid and the panel then
// give way to the headless front end. A chosen line front end still reads the commands piped in.
void choose_managed_frontend(Options* options) {
    if (needs_terminal(options->frontend) && !isatty(STDIN_FILENO)) options->frontend = FRONTEND_HEADLESS;
}

// Under a session manager: announces the program and waits for the session it opens, whose
// client_id and path then stand for -n and --session. Returns OPTIONS_PARSED to go on, else the
// exit status (1 when refused, 0 when a signal ended the wait).
int await_managed_session(const char* url, const char* program, Options* options) {
    int status = OPTIONS_PARSED;
    if (nsm_start(&nsm, url, program) != 0) {
        status = 1;
    } else {
        // The wait ends on a signal, taken while it is held back: a handler that cuts the wait
        // short can come too late for it (one let through just before the wait began).
        int opened = nsm_wait_open(&nsm, quit_signal_take_held);
        if (opened == -1) status = 1;  // refused
        if (opened == -2) status = 0;  // ended by a signal before any session was open
    }
    if (status != OPTIONS_PARSED) {
        nsm_stop(&nsm);
        nsm_cleanup(&nsm);
        return status;
    }
    options->client_name = nsm.client_id.c_str();
    options->session_dir = nsm.path.c_str();
    return OPTIONS_PARSED;
}

// A failed start under a session manager is answered before the program exits with status 1.
int refuse_open(bool managed, int32_t code, const char* message) {
    osc_close(osc);
    osc = nullptr;
    if (managed) {
        nsm_answer_open(&nsm, nullptr, code, message);
        nsm_stop(&nsm);
        nsm_cleanup(&nsm);
    }
    return 1;
}

// Reads a MIDI map, listing every error; false when there was one.
bool read_midi_map(const char* path, MidiMap* map) {
    MidiMapErrors errors;
    bool ok = midi_map_read_file(path, map, &errors);
    for (const std::string& error : errors) fprintf(stderr, "%s\n", error.c_str());
    return ok;
}

// Opens the session, if there is one, and initialises and starts the engine; 0, or the exit status.
int start(const Options& options, bool managed) {
    // A bad map ends the program before anything has started.
    MidiMap map;
    bool has_map = options.midi_map != nullptr;
    if (has_map && !read_midi_map(options.midi_map, &map))
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Cannot read the MIDI map");
    // The grid and the panel drive the terminal: an unknown one ends the program before anything
    // has started.
    if (needs_terminal(options.frontend) && !term_check_known())
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Unknown terminal type");
    // Faders need a controller that has them: refused before anything has started.
    if (options.faders && !(options.controller && options.controller->fader_count > 0)) {
        fprintf(stderr, "--faders needs --controller apcmini\n");
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "--faders needs --controller apcmini");
    }
    // A busy or refused port ends the program before anything else is touched.
    if (options.osc_port && !(osc = osc_open(options.osc_port, options.osc_host)))
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Cannot open the OSC port");
    // A session keeps its takes in its own directory; without one they go to samples/.
    if (!options.session_dir && samples_dir_claim() != 0)
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "samples/ is in use by another Ostinel");
    if (options.session_dir) {
        session.dir_no_follow = managed;
        int opened = session_open(&session, options.session_dir);
        if (opened == -1)
            return refuse_open(managed, NSM_ERR_CREATE_FAILED, "Cannot create the session directory");
        if (opened == -3)
            return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "The session directory is in use by another Ostinel");
        if (opened != 0) return refuse_open(managed, NSM_ERR_BAD_PROJECT, "Cannot read the session file");
        // The session's own map comes back with it, unless the command line names one.
        std::string session_map = session_midi_map_path(&session);
        if (!has_map && access(session_map.c_str(), F_OK) == 0) {
            if (!read_midi_map(session_map.c_str(), &map))
                return refuse_open(managed, NSM_ERR_BAD_PROJECT, "Cannot read the session's MIDI map");
            has_map = true;
        }
    }
    engine = engine_new();
    if (!engine ||
        engine_init_with_clip_seconds(engine, options.client_name, static_cast<uint32_t>(options.clip_seconds)) != 0) {
        fprintf(stderr, "Failed to initialize engine\n");
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to initialize engine");
    }
    if (engine_set_controller(engine, options.controller) != 0) {
        fprintf(stderr, "Failed to initialize engine\n");
        engine_cleanup(engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to initialize engine");
    }
    if (has_map && engine_set_midi_map(engine, &map, options.midi_map) != 0) {
        fprintf(stderr, "Failed to initialize engine\n");
        engine_cleanup(engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to initialize engine");
    }
    engine_set_control_channel(engine, options.control_channel);
    if (options.faders) engine_enable_faders(engine);
    if (options.master && engine_enable_master(engine) != 0) {
        engine_cleanup(engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to register the master outputs");
    }
    engine_set_fade(engine, options.fade_frames);
    engine_set_load_hints(engine, options.load_hints);
    engine_set_feedback(engine, options.feedback);
    engine_set_overdub_notes(engine, options.overdub_notes);
    // Every layer is made before the client activates: what cannot be had ends the start here.
    if (engine_set_overdub_layers(engine, static_cast<int>(options.overdub_layers)) != 0) {
        fprintf(stderr, "Cannot allocate %ld overdub layers (%zu MiB)\n", options.overdub_layers,
                static_cast<size_t>(options.overdub_layers) * engine_clip_capacity(engine) * sizeof(float) >> 20);
        engine_cleanup(engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Cannot allocate the overdub layers");
    }
    engine_set_quantize_all(engine, options.quantize_all);
    if (options.exclusive_columns && engine_set_exclusive_columns(engine, true) != 0) {
        fprintf(stderr, "Failed to initialize engine\n");
        engine_cleanup(engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to initialize engine");
    }
    if (options.compensate_latency && engine_enable_latency_compensation(engine) != 0) {
        fprintf(stderr, "Failed to register the latency callback\n");
        engine_cleanup(engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to register the latency callback");
    }
    if (options.session_dir) session_attach(&session, engine);
    if (managed) {
        session.on_dirty = nsm_report_dirty;
        session.on_dirty_arg = &nsm;
    }
    engine_set_timebase_master(engine, options.timebase_master);
    engine_set_clock_transport(engine, options.clock_transport);
    if (engine_start(engine) != 0) {
        fprintf(stderr, "Failed to start engine\n");
        engine_cleanup(engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to start engine");
    }
    if (osc && osc_start(osc, engine) != 0) {
        engine_stop(engine);
        engine_cleanup(engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Cannot open the OSC port");
    }
    quit_signal_release();
    if (managed) nsm_answer_open(&nsm, engine, 0, "Session open");
    return 0;
}

// Starts the engine, runs the chosen front end and shuts down in order; the exit status.
int run(const Options& options, bool managed) {
    int status = start(options, managed);
    if (status != 0) return status;
    print_banner(options);
    // A signal during start-up ends the program as it would end the front end.
    if (!quit_signal_received()) run_frontend(options.frontend, options.stage_view);
    // Under a manager only the manager ends the client: once the piped commands have ended the
    // program goes on without a front end until it is told to stop.
    if (managed && options.frontend == FRONTEND_CLI && feof(stdin) && !quit_signal_received())
        headless_run(engine);
    printf("\nShutting down...\n");
    // Remote commands end first: what ends the session below is final.
    osc_close(osc);
    osc = nullptr;
    // The manager's SIGTERM comes after its own save, or to drop the changes: nothing more is saved.
    bool discard = managed && quit_signal_number() == SIGTERM;
    if (!discard) engine_finish_session(engine);
    if (managed) nsm_stop(&nsm);
    session_close(engine, !discard);
    engine_stop(engine);
    engine_cleanup(engine);
    if (managed) nsm_cleanup(&nsm);
    engine_delete(engine);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_descriptors();
    // From the first moment a quit signal is recorded, never lost and never the default action.
    quit_signal_hold();
    quit_signal_install();
    // Line buffering keeps the order of our lines when the output is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    options_defaults(&options);
    int status = options_parse(argc, argv, &options);
    if (status != OPTIONS_PARSED) return status;
    if (options.osc_host && !options.osc_port) {
        fprintf(stderr, "--osc-host needs --osc PORT\n");
        return 1;
    }
    const char* nsm_url = getenv("NSM_URL");
    bool managed = nsm_url && *nsm_url;
    if (managed) {
        status = await_managed_session(nsm_url, argv[0], &options);
        if (status != OPTIONS_PARSED) return status;
        choose_managed_frontend(&options);
    }
    return run(options, managed);
}

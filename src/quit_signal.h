#pragma once
// The signals that end the program in order: SIGINT (Ctrl+C), SIGTERM and SIGHUP (a closed
// terminal, a dropped ssh). The first one only interrupts the front end's wait and is recorded, so
// the front end ends and the program shuts down as after quit; the handler resets itself, so a
// second signal of the same kind ends the process at once.

void quit_signal_install(void);
// Whether one of them has arrived: front ends check it before and while they wait, so that a
// signal that came before the wait began (during start-up, say) is not lost.
bool quit_signal_received(void);
// The signal that arrived (SIGINT, SIGTERM or SIGHUP), 0 while none has.
int quit_signal_number(void);
// A descriptor that becomes readable once one has arrived (and stays so), for a wait that polls
// its input with no timeout: a signal that came before the wait began still ends it. -1 if it
// could not be made (the waits then look every 100 ms).
int quit_signal_fd(void);
// Whether signal `sig`'s handler now is the one quit_signal_install set (so that its arrival shows
// in quit_signal_received and on quit_signal_fd, and a wait need not ask the handler again).
bool quit_signal_handles(int sig);

// Hold the signals back on the calling thread (and on every thread it creates meanwhile), and let
// them through again: a signal held back is delivered, and recorded, when they are let through.
// Start-up holds them while it opens the JACK client and starts the engine's threads, so that no
// library call is cut short by one and no thread but the main one ever takes one.
void quit_signal_hold(void);
void quit_signal_release(void);
// While they are held back: takes one that is waiting and records it as the handler would (the
// kind then ends the process at once, after they are let through again). Whether one has arrived.
// A wait can poll it instead of letting them through, so that no handler has to cut it short.
bool quit_signal_take_held(void);

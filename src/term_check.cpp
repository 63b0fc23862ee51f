/*
 * Probes the terminal database for TERM and reports a failed lookup on standard error.
 */
#include "term_check.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

bool term_check_known(void) {
    int error = 0;
    // With an error pointer given, setupterm returns on failure instead of exiting the program.
    if (setupterm(nullptr, STDOUT_FILENO, &error) == OK) {
        // The front end sets the terminal up again itself.
        del_curterm(cur_term);
        return true;
    }
    const char* term = getenv("TERM");
    fprintf(stderr,
            "Unknown terminal type \"%s\" (TERM): set TERM to a known type, or use -i for line commands\n",
            term ? term : "");
    return false;
}

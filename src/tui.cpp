// Grid front end.

#include <cstdio>

#include "tui.h"

void tui_init(Engine* engine) { (void)engine; }
void tui_run(Engine* engine) {
    (void)engine;
    fprintf(stderr, "The grid front end is not built yet; use -i for the line commands.\n");
}
void tui_cleanup(void) {}

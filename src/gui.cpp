// Panel front end.

#include <cstdio>

#include "gui.h"

int gui_main(Engine* engine) {
    (void)engine;
    fprintf(stderr, "The panel front end is not built yet; use -i for the line commands.\n");
    return 0;
}

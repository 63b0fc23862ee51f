#include "headless.h"

#include <errno.h>
#include <poll.h>

#include "quit_signal.h"

namespace {

// How often the wait looks for a signal when there is no descriptor to tell of it.
constexpr int SIGNAL_CHECK_MS = 100;

}  // namespace

void headless_run(Engine* engine) {
    (void)engine;  // everything it does the engine and the other inputs do by themselves
    const int quit_fd = quit_signal_fd();
    while (!quit_signal_received()) {
        pollfd wait = {quit_fd, POLLIN, 0};
        if (quit_fd < 0) {
            poll(nullptr, 0, SIGNAL_CHECK_MS);
            continue;
        }
        // The descriptor stays readable once a signal came: the check above then ends the loop.
        if (poll(&wait, 1, -1) < 0 && errno != EINTR) poll(nullptr, 0, SIGNAL_CHECK_MS);
    }
}

// The quit signals are recorded once and then back at their default action.

#include "quit_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each signal in a child of its own: the record is process-wide and kept.
TEST(QuitSignal, EachIsRecordedOnceThenDefault) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        pid_t pid = fork();
        if (pid == 0) {
            quit_signal_install();
            if (quit_signal_received()) _exit(2);
            raise(sig);  // the first is caught
            if (!quit_signal_received()) _exit(3);
            struct sigaction action;
            sigaction(sig, nullptr, &action);
            if (action.sa_handler != SIG_DFL) _exit(4);
            raise(sig);  // the second ends the process
            _exit(5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << " exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
    }
}

}  // namespace

// The program against a real JACK server: start-up, ports, shutdown.

#include <gtest/gtest.h>

#include "jack_server.h"

TEST(JackServerSupport, StartsAndStopsPrivateServer) {
    JackServer server;
    ASSERT_TRUE(jack_server_start(&server));
    EXPECT_GT(server.pid, 0);
    jack_server_stop(&server);
    EXPECT_EQ(server.pid, -1);
}

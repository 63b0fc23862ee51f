// A short-lived JACK client in a process of its own: lists the server's ports, each followed by
// the ports connected to it (indented by three spaces, as jack_lsp -c shows them). Exit status 0
// with the list, 1 when no server answers. The tests run it with a deadline (support/jack_server.h).
// Usage: jack_probe <client name>

#include <jack/jack.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s <client name>\n", argv[0]);
        return 2;
    }
    jack_status_t status;
    jack_client_t* client = jack_client_open(argv[1], JackNoStartServer, &status);
    if (!client) return 1;
    const char** ports = jack_get_ports(client, nullptr, nullptr, 0);
    for (int i = 0; ports && ports[i]; i++) {
        printf("%s\n", ports[i]);
        const char** others = jack_port_get_all_connections(client, jack_port_by_name(client, ports[i]));
        for (int k = 0; others && others[k]; k++) printf("   %s\n", others[k]);
        jack_free(others);
    }
    jack_free(ports);
    jack_client_close(client);
    return 0;
}

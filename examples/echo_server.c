/* echo_server: answers every message on the accepted socket with the same
 * bytes.  Usage: echo_server [LOSS_PERCENT]
 * A loss rate makes the core drop that share of the server's datagrams. */
#include <stdio.h>

#include "echo_arguments.h"
#include <api/zavik_core.h>
#include <zavik.h>

static const char description[] =
    "Accepts one ZAVIK connection on port 1234 of this host and answers every\n"
    "message with the same bytes, until it is interrupted.  LOSS_PERCENT (0 to\n"
    "100, default 0) makes the core drop that share of the server's datagrams.\n";

int main(int argc, char** argv) {
    int loss_percent = -1;
    int status = echo_arguments(argc, argv, "echo_server", description, &loss_percent);
    if (status != ECHO_GO_ON) return status;
    static char host[] = "127.0.0.1";
    zavik_sock_addr addr = {host, sizeof host, 1234};
    char message[1485];

    setvbuf(stdout, NULL, _IOLBF, 0);
    if (loss_percent >= 0) set_loss_rate((uint16_t)loss_percent);

    int sock = zavik_socket(SERVER);
    if (sock < 0 || zavik_bind(sock, addr) < 0 || zavik_accept(sock, NULL) < 0) {
        puts("[ECHO] cannot open the server socket");
        return 1;
    }
    for (;;) {
        int size = zavik_recv(sock, message, (int)sizeof message);
        if (size < 0) return 1;
        printf("[ECHO] got %d bytes, sending them back\n", size);
        zavik_send(sock, message, size);
    }
}

/* echo_server: answers every message on the accepted socket with the same
 * bytes.  Usage: echo_server [LOSS_PERCENT]
 * A loss rate makes the core drop that share of the server's datagrams. */
#include <stdio.h>
#include <stdlib.h>

#include <api/zavik_core.h>
#include <zavik.h>

int main(int argc, char** argv) {
    static char host[] = "127.0.0.1";
    zavik_sock_addr addr = {host, sizeof host, 1234};
    char message[1485];

    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc > 1) set_loss_rate((uint16_t)atoi(argv[1]));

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

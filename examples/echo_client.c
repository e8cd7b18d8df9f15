/* echo_client: sends each line of standard input to echo_server and prints
 * the answer.  Usage: echo_client [LOSS_PERCENT]
 * Exits 0 when every answer matched what was sent, 2 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <api/zavik_core.h>
#include <zavik.h>

int main(int argc, char** argv) {
    static char host[] = "127.0.0.1";
    zavik_sock_addr server = {host, sizeof host, 1234};
    char line[1000];
    char answer[1485];
    int mismatches = 0;

    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc > 1) set_loss_rate((uint16_t)atoi(argv[1]));

    int sock = zavik_socket(CLIENT);
    if (sock < 0 || zavik_connect(sock, server) < 0) {
        puts("[ECHO] cannot connect");
        return 1;
    }
    while (fgets(line, sizeof line, stdin) != NULL) {
        int size = (int)strlen(line) + 1;
        zavik_send(sock, line, size);
        int got = zavik_recv(sock, answer, (int)sizeof answer);
        int same = got == size && memcmp(answer, line, (size_t)size) == 0;
        printf("[ECHO] answer %s: %.*s", same ? "ok" : "MISMATCH", got > 0 ? got : 0, answer);
        if (!same) ++mismatches;
    }
    zavik_close(sock);
    return mismatches == 0 ? 0 : 2;
}

/* echo_client: sends each line of standard input to echo_server and prints
 * the answer.  Usage: echo_client [LOSS_PERCENT]
 * Exits 0 when every answer matched what was sent, 2 otherwise. */
#include <stdio.h>
#include <string.h>

#include "echo_arguments.h"
#include <api/zavik_core.h>
#include <zavik.h>

/* Runs in lockstep: each line is sent and its answer received and compared before the next is
   read, and the mismatch count decides the exit status after the close. */
static const char description[] =
    "Connects to echo_server on this host, sends each line of its standard\n"
    "input and prints the answer.  Exits 0 when every answer matched what was\n"
    "sent.  LOSS_PERCENT (0 to 100, default 0) makes the core drop that share of\n"
    "the client's datagrams.\n";

int main(int argc, char** argv) {
    int loss_percent = -1;
    int status = echo_arguments(argc, argv, "echo_client", description, &loss_percent);
    if (status != ECHO_GO_ON) return status;
    static char host[] = "127.0.0.1";
    zavik_sock_addr server = {host, sizeof host, 1234};
    char line[1000];
    char answer[1485];
    int mismatches = 0;

    setvbuf(stdout, NULL, _IOLBF, 0);
    if (loss_percent >= 0) set_loss_rate((uint16_t)loss_percent);

    int sock = zavik_socket(CLIENT);
    if (sock < 0 || zavik_connect(sock, server) < 0) {
        puts("[ECHO] cannot connect");
        return 1;
    }
    while (fgets(line, sizeof line, stdin) != NULL) {
        /* The NUL travels too, so "hi\n" goes out as 4 bytes; a line over 999 characters is split
           by fgets into several messages. */
        int size = (int)strlen(line) + 1;
        zavik_send(sock, line, size);
        int got = zavik_recv(sock, answer, (int)sizeof answer);
        /* Comparing lengths first keeps memcmp within the bytes received and makes a negative got
           a mismatch. */
        int same = got == size && memcmp(answer, line, (size_t)size) == 0;
        /* The format has no newline because the echoed line normally brings its own. */
        printf("[ECHO] answer %s: %.*s", same ? "ok" : "MISMATCH", got > 0 ? got : 0, answer);
        if (!same) ++mismatches;
    }
    zavik_close(sock);
    return mismatches == 0 ? 0 : 2;
}

/* A program whose clean-up at exit calls the library again: zavik_send on a
 * socket never connected ends the process, and the clean-up still runs its
 * zavik_close, which answers -1 (the socket was never connected), instead of
 * waiting for ever on what the ended call left behind. */
#include <stdio.h>
#include <stdlib.h>

#include <zavik.h>

static int sock = -1;

static void close_at_exit(void) {
    const int closed = zavik_close(sock);
    printf("clean-up: zavik_close returned %d\n", closed);
    fflush(stdout);
}

int main(void) {
    sock = zavik_socket(CLIENT);
    if (sock < 0) return 3;
    atexit(close_at_exit);
    char message[] = "x";
    zavik_send(sock, message, 2);
    return 0; /* not reached: the process ends in zavik_send */
}

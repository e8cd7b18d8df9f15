/* A C program whose own globals bear names the library might have used:
 * it links against the library and keeps them, since the library exports
 * nothing but its documented calls. */
#include <zavik.h>

int timeout = 7;
int socket_desc = 8;
int tab_sockets[4] = {9, 9, 9, 9};
int lock = 10;

int main(void) {
    char host[] = "127.0.0.1";
    zavik_sock_addr addr = {host, 10, 1234};
    /* Calls from each part of the library, none of which opens a port. */
    if (zavik_set_options("period_ms=100") != 0) return 2;
    if (zavik_bind(-1, addr) != -1 || zavik_connect(-1, addr) != -1 || zavik_close(-1) != -1) return 3;
    return timeout == 7 && socket_desc == 8 && tab_sockets[3] == 9 && lock == 10 ? 0 : 1;
}

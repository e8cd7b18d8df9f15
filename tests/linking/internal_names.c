/* A C program that defines, for purposes of its own, every C name the library
 * uses inside: it links against the library, static or shared, without a
 * clash, its calls of those names reach its own definitions, and the library's
 * reach the library's, whose trace blocks (the socket bound, the SYN sent) the
 * test then finds on standard output. */
#include <stdio.h>

#include <zavik.h>

enum own_name {
    VALID_SOCKET,
    BOUND_SOCKET,
    SAME_ADDR,
    DISPLAY_ZAVIK_PDU,
    DISPLAY_ENHANCED_SOCKET,
    DISPLAY_ZAVIK_SOCK_ADDR,
    OWN_NAMES
};
static const char* const own_names[OWN_NAMES] = {
    "valid_socket",           "bound_socket", "same_addr", "display_zavik_pdu", "display_enhanced_socket",
    "display_zavik_sock_addr"};
static int calls[OWN_NAMES];

/* The program's own: each counts its calls and answers a value of its own.
 * None reads its arguments, so that a call from the library that came here
 * would be counted, not crash. */
struct own_socket {
    int number;
};

int valid_socket(int socket) {
    ++calls[VALID_SOCKET];
    return socket + 1000;
}
int bound_socket(int socket) {
    ++calls[BOUND_SOCKET];
    return socket + 2000;
}
int same_addr(zavik_sock_addr* first, zavik_sock_addr* second) {
    (void)first;
    (void)second;
    ++calls[SAME_ADDR];
    return 3000;
}
void display_zavik_pdu(zavik_pdu pdu, const char* prefix) {
    (void)pdu;
    (void)prefix;
    ++calls[DISPLAY_ZAVIK_PDU];
}
void display_enhanced_socket(struct own_socket sock, const char* prefix) {
    (void)sock;
    (void)prefix;
    ++calls[DISPLAY_ENHANCED_SOCKET];
}
void display_zavik_sock_addr(zavik_sock_addr addr, const char* prefix) {
    (void)addr;
    (void)prefix;
    ++calls[DISPLAY_ZAVIK_SOCK_ADDR];
}

/* Each name called once by the program; 0 when each call came here. */
static int call_own_names(void) {
    static char host[] = "127.0.0.1";
    zavik_sock_addr addr = {host, sizeof host, 1};
    zavik_pdu pdu = {{0}, {0}};
    struct own_socket sock = {1};
    int wrong = 0;
    wrong |= valid_socket(1) != 1001;
    wrong |= bound_socket(2) != 2002;
    wrong |= same_addr(&addr, &addr) != 3000;
    display_zavik_pdu(pdu, "");
    display_enhanced_socket(sock, "");
    display_zavik_sock_addr(addr, "");
    for (int name = 0; name < OWN_NAMES; ++name) wrong |= calls[name] != 1;
    return wrong;
}

int main(void) {
    if (call_own_names() != 0) {
        puts("FAIL: the program's calls of its own names did not all reach its definitions");
        return 1;
    }
    /* The library's turn: a bind prints the socket's block, a connect the SYN
     * it sends (display_enhanced_socket, display_zavik_pdu inside), and gives
     * up at its first look, no server answering. */
    static char host[] = "127.0.0.1";
    zavik_sock_addr local = {host, sizeof host, 7};
    zavik_sock_addr server = {host, sizeof host, 1234};
    if (zavik_set_options("period_ms=10,retries=0") != 0) return 2;
    const int bound = zavik_socket(CLIENT);
    const int connecting = zavik_socket(CLIENT);
    if (bound < 0 || connecting < 0) return 3;
    if (zavik_bind(bound, local) != 0) return 4;
    if (zavik_connect(connecting, server) != -1) return 5;
    fflush(stdout);
    int wrong = 0;
    for (int name = 0; name < OWN_NAMES; ++name) {
        if (calls[name] == 1) continue;
        printf("FAIL: the library called the program's %s (%d calls in all)\n", own_names[name], calls[name]);
        wrong = 1;
    }
    if (wrong) return 1;
    puts("[LINKING] the program's names reached its own definitions, the library's its own");
    return 0;
}

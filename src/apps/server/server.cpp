// server: accepts a ZAVIK connection on port 1234 and prints every message
// it receives, until it is interrupted.
#include <cstdio>
#include <cstring>

#include "api/zavik_core.h"
#include "common/arguments.h"
#include "zavik.h"

static const char description[] =
    "Binds the ZAVIK server's UDP port 13563, accepts one connection on ZAVIK\n"
    "port 1234 and prints every message it receives, until it is interrupted\n"
    "(Ctrl+C, or SIGTERM).  Everything it does is narrated on standard output:\n"
    "\"[HOVRA]\" lines are the program's own, \"[ZAVIK]\" the socket calls,\n"
    "\"[ZAVIK-CORE]\" the datagrams.\n";

int main(int argc, char** argv) {
    if (const int status = answer_arguments(argc, argv, description); status != no_arguments) return status;
    // Line-buffered even into a pipe or a file: an interrupt, the only way
    // the server ends, would otherwise lose the last lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    static char server_host[] = "127.0.0.1";
    zavik_sock_addr addr{server_host, sizeof server_host, 1234};
    zavik_sock_addr remote_addr{};

    const int sockfd = zavik_socket(SERVER);
    if (sockfd == -1) {
        std::puts("[HOVRA] Erreur a la creation du socket ZAVIK!");
        return 1;
    }
    std::puts("[HOVRA] Creation du socket ZAVIK: OK");
    if (zavik_bind(sockfd, addr) == -1) {
        std::puts("[HOVRA] Erreur lors du bind du socket ZAVIK!");
        return 1;
    }
    std::puts("[HOVRA] Bind du socket ZAVIK: OK");
    if (zavik_accept(sockfd, &remote_addr) == -1) {
        std::puts("[HOVRA] Erreur lors de l'accept sur le socket ZAVIK!");
        return 1;
    }
    std::puts("[HOVRA] Accept sur le socket ZAVIK: OK");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[HOVRA] Appuyez sur CTRL+C pour quitter ...");
    for (;;) {
        std::puts("[HOVRA] Attente d'une donnee, appel de zavik_recv ...");
        const int rcv_size = zavik_recv(sockfd, chaine, sizeof chaine);
        std::printf("[HOVRA] Reception d'un message de taille : %d\n", rcv_size);
        // Bounded by the bytes received, so a message without a NUL never
        // makes the print run past them (the NUL still ends it earlier);
        // escaped on a terminal, so that a peer cannot rewrite the screen.
        print_received_text("[HOVRA] Message Recu : ", chaine, rcv_size, "");
    }
}

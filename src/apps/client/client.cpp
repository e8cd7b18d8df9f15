// client: sends each line of standard input over a ZAVIK connection to the
// server's port 1234, then ends at the end of its input.
#include <cstdio>
#include <cstring>

#include "common/arguments.h"
#include "zavik.h"

static const char description[] =
    "Connects to the ZAVIK server on this host (ZAVIK port 1234; UDP from 13564\n"
    "to 13563), resending its SYN once a second until a server answers, then\n"
    "sends each line of its standard input as one message and waits for its\n"
    "acknowledgement.  At the end of its input (Ctrl+D) it closes and exits 0.\n"
    "Everything it does is narrated on standard output: \"[HOVRA]\" lines are\n"
    "the program's own, \"[ZAVIK]\" the socket calls, \"[ZAVIK-CORE]\" the\n"
    "datagrams.\n";

int main(int argc, char** argv) {
    if (const int status = answer_arguments(argc, argv, description); status != no_arguments) return status;
    // Line-buffered even into a pipe or a file, so nothing waits in the buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    static char server_host[] = "127.0.0.1";
    zavik_sock_addr addr{server_host, sizeof server_host, 1234};

    const int sockfd = zavik_socket(CLIENT);
    if (sockfd == -1) {
        std::puts("[HOVRA] Erreur a la creation du socket ZAVIK!");
        return 1;
    }
    std::puts("[HOVRA] Creation du socket ZAVIK: OK");
    if (zavik_connect(sockfd, addr) == -1) {
        std::puts("[HOVRA] Erreur a la connexion du socket ZAVIK!");
        return 1;
    }
    std::puts("[HOVRA] Connexion du socket ZAVIK: OK");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[HOVRA] Entrez vos message a envoyer, CTRL+D pour quitter");
    while (std::fgets(chaine, sizeof chaine, stdin) != nullptr) {
        // The NUL travels with the message; a NUL inside the line ends it there.
        const std::size_t n = std::strlen(chaine) + 1;
        const int sent_size = zavik_send(sockfd, chaine, static_cast<int>(n));
        std::printf("[HOVRA] Appel de zavik_send avec un message de taille : %lu\n", static_cast<unsigned long>(n));
        std::printf("[HOVRA] Appel de zavik_send valeur de retour : %d\n", sent_size);
    }
    zavik_close(sockfd);
    return 0;
}

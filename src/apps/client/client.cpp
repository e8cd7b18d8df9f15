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
    "datagrams.\n"
    "\n"
    "Each line goes as it is read, and standard error says when that is not the\n"
    "line as typed: a line is sent only up to a NUL byte in it; a line longer\n"
    "than 999 bytes goes as several messages of at most 999 bytes; a last line\n"
    "without a newline goes without one, so the server prints it joined to what\n"
    "it prints next.  A message the server does not acknowledge (zavik_send\n"
    "returns -1: a resend limit reached, a connection reset) ends the client\n"
    "with status 1 and a line on standard error.\n"
    "\n";

namespace {

// A message is at most what fgets would read into the program's buffer of
// 1000: 999 bytes, ending after a newline.  The bytes are counted, so that
// a NUL inside is seen.
constexpr std::size_t longest_piece = 999;

struct piece {
    char text[longest_piece + 1];
    std::size_t size;
    bool ends_line;
};

bool read_piece(piece& out) {
    out.size = 0;
    out.ends_line = false;
    while (out.size < longest_piece) {
        const int c = std::getc(stdin);
        if (c == EOF) break;
        out.text[out.size++] = static_cast<char>(c);
        if (c == '\n') {
            out.ends_line = true;
            break;
        }
    }
    out.text[out.size] = '\0';
    return out.size > 0;
}

// What became of a whole line that did not go as one message ending in a newline.
void say_how_the_line_went(int line, std::size_t bytes, int messages, bool ended_by_newline) {
    if (messages > 1)
        std::fprintf(stderr, "client: line %d (%zu bytes) was sent as %d messages of at most %zu bytes\n", line, bytes,
                     messages, longest_piece);
    if (!ended_by_newline)
        std::fprintf(stderr,
                     "client: the last line (line %d) has no newline: sent without one, the server prints it joined "
                     "to what it prints next\n",
                     line);
}

}  // namespace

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

    std::puts("[HOVRA] Entrez vos message a envoyer, CTRL+D pour quitter");
    piece chaine{};
    int line = 1;
    int messages_of_line = 0;
    std::size_t bytes_of_line = 0;
    while (read_piece(chaine)) {
        // The NUL travels with the message; a NUL inside the line ends it there.
        const std::size_t n = std::strlen(chaine.text) + 1;
        if (n - 1 < chaine.size)
            std::fprintf(stderr, "client: line %d holds a NUL byte: only the %zu bytes before it were sent\n", line,
                         n - 1);
        const int sent_size = zavik_send(sockfd, chaine.text, static_cast<int>(n));
        std::printf("[HOVRA] Appel de zavik_send avec un message de taille : %lu\n", static_cast<unsigned long>(n));
        std::printf("[HOVRA] Appel de zavik_send valeur de retour : %d\n", sent_size);
        if (sent_size == -1) {
            std::fprintf(stderr,
                         "client: line %d was not acknowledged (zavik_send returned -1: a resend limit reached or "
                         "the connection reset): the client stops\n",
                         line);
            return 1;
        }
        ++messages_of_line;
        bytes_of_line += chaine.size;
        if (!chaine.ends_line && chaine.size == longest_piece) continue;  // the line goes on, or the input ends
        say_how_the_line_went(line, bytes_of_line, messages_of_line, chaine.ends_line);
        ++line;
        messages_of_line = 0;
        bytes_of_line = 0;
    }
    if (messages_of_line > 0) say_how_the_line_went(line, bytes_of_line, messages_of_line, false);
    zavik_close(sockfd);
    return 0;
}

/* Two ZAVIK engines in one thread of the program's own, over two UDP sockets
 * on ephemeral loopback ports, driven by poll: a client engine sends
 * messages to a server engine, the engines' own loss dropping a share of
 * every datagram each sends, and the server checks that each message comes
 * once and in order.
 *
 *   engine_poll [MESSAGES [LOSS_PERCENT]]     (defaults: 1000 and 30)
 *
 * The program owns the sockets, the clock and the waiting; the engines only
 * say what to send and when they next need the time.  A peer's address is
 * the engine's host text "127.0.0.1:PORT", which the program writes for
 * each datagram it hands in and reads back from each one it is to send.
 * Exit status 0 when every message came once and in order. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zavik/engine.h>

enum { server_port = 7 }; /* the server socket's ZAVIK port, inside its engine */

struct side {
    int udp; /* its UDP socket */
    zavik_engine* engine;
    int finished; /* a waiting call has finished */
    int result;   /* with this result */
};

static uint64_t now_usec(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}

/* "127.0.0.1:PORT" and back. */
static void host_text_of(const struct sockaddr_in* from, char* text, size_t size) {
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, address, sizeof address);
    snprintf(text, size, "%s:%u", address, (unsigned)ntohs(from->sin_port));
}

static int udp_address_of(const zavik_sock_addr* to, struct sockaddr_in* out) {
    char text[64];
    if (to->ip_addr == NULL || to->ip_addr_size <= 0 || to->ip_addr_size >= (int32_t)sizeof text) return -1;
    memcpy(text, to->ip_addr, (size_t)to->ip_addr_size);
    text[to->ip_addr_size] = '\0';
    char* colon = strrchr(text, ':');
    if (colon == NULL) return -1;
    *colon = '\0';
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)strtoul(colon + 1, NULL, 10));
    return inet_pton(AF_INET, text, &out->sin_addr) == 1 ? 0 : -1;
}

static int send_datagram(void* user, const uint8_t* datagram, size_t size, const zavik_sock_addr* to) {
    const struct side* s = user;
    struct sockaddr_in address;
    if (udp_address_of(to, &address) != 0) return -1;
    const ssize_t sent = sendto(s->udp, datagram, size, 0, (const struct sockaddr*)&address, sizeof address);
    return sent == (ssize_t)size ? 0 : -1;
}

static void call_finished(void* user, int socket, uint64_t call, int result) {
    struct side* s = user;
    (void)socket;
    (void)call;
    s->finished = 1;
    s->result = result;
}

/* What the server takes: each message must be the next one. */
static int next_expected = 0;
static int out_of_order = 0;

static void message_delivered(void* user, int socket, size_t size) {
    struct side* s = user;
    char message[64];
    (void)size;
    const int n = zavik_engine_recv(s->engine, socket, message, (int)sizeof message - 1, now_usec());
    if (n < 0) return;
    message[n] = '\0';
    char expected[64];
    snprintf(expected, sizeof expected, "message %d", next_expected);
    if (strcmp(message, expected) != 0) {
        fprintf(stderr, "engine_poll: got \"%s\" where \"%s\" was due\n", message, expected);
        ++out_of_order;
    }
    ++next_expected;
}

static int open_udp(struct sockaddr_in* bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    memset(bound, 0, sizeof *bound);
    bound->sin_family = AF_INET;
    bound->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *bound;
    if (bind(fd, (const struct sockaddr*)bound, sizeof *bound) != 0 ||
        getsockname(fd, (struct sockaddr*)bound, &length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static zavik_engine* make_engine(struct side* s, start_mode role, int loss_percent, unsigned seed) {
    zavik_engine_config config;
    zavik_engine_config_init(&config);
    config.role = role;
    config.options = "prompt=1,period_ms=10"; /* waits end on their answer; a resend each 10 ms */
    config.loss_percent = loss_percent;
    config.loss_seed = seed;
    config.seed = seed;
    config.user = s;
    config.callbacks.send_datagram = send_datagram;
    config.callbacks.call_finished = call_finished;
    config.callbacks.message_delivered = message_delivered;
    char error[128];
    zavik_engine* engine = zavik_engine_new(&config, error, sizeof error);
    if (engine == NULL) fprintf(stderr, "engine_poll: %s\n", error);
    return engine;
}

/* One datagram waiting on the socket, handed to its engine. */
static void take_datagram(struct side* s) {
    uint8_t datagram[1500];
    struct sockaddr_in from;
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(s->udp, datagram, sizeof datagram, 0, (struct sockaddr*)&from, &length);
    if (n < 0) return;
    char host[64];
    host_text_of(&from, host, sizeof host);
    const zavik_sock_addr sender = {host, (int32_t)strlen(host), 0};
    zavik_engine_input(s->engine, datagram, (size_t)n, &sender, now_usec());
}

/* The loop of the whole program: poll both sockets until the earliest
 * deadline of the two engines, hand in what came, let the engines act on
 * their deadlines.  Until the client's waiting call finishes. */
static int run_until_finished(struct side* client, struct side* server, int started) {
    if (started != ZAVIK_PENDING) return started;
    client->finished = 0;
    while (!client->finished) {
        uint64_t due = zavik_engine_next_deadline(client->engine);
        const uint64_t server_due = zavik_engine_next_deadline(server->engine);
        if (server_due < due) due = server_due;
        const uint64_t now = now_usec();
        int timeout_ms = -1;
        if (due != ZAVIK_NO_DEADLINE) timeout_ms = due > now ? (int)((due - now + 999) / 1000) : 0;
        struct pollfd fds[2] = {{client->udp, POLLIN, 0}, {server->udp, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return -1;
        if (fds[0].revents & POLLIN) take_datagram(client);
        if (fds[1].revents & POLLIN) take_datagram(server);
        zavik_engine_on_deadline(client->engine, now_usec());
        zavik_engine_on_deadline(server->engine, now_usec());
    }
    return client->result;
}

int main(int argc, char** argv) {
    const int messages = argc > 1 ? atoi(argv[1]) : 1000;
    const int loss = argc > 2 ? atoi(argv[2]) : 30;
    if (messages < 1 || loss < 0 || loss > 100) {
        fprintf(stderr, "usage: engine_poll [MESSAGES [LOSS_PERCENT]]\n");
        return 2;
    }
    struct side client = {-1, NULL, 0, 0};
    struct side server = {-1, NULL, 0, 0};
    struct sockaddr_in client_udp, server_udp;
    client.udp = open_udp(&client_udp);
    server.udp = open_udp(&server_udp);
    if (client.udp < 0 || server.udp < 0) {
        perror("engine_poll: a UDP socket on the loopback");
        return 1;
    }
    client.engine = make_engine(&client, CLIENT, loss, 11);
    server.engine = make_engine(&server, SERVER, loss, 12);
    if (client.engine == NULL || server.engine == NULL) return 1;

    char server_host[64];
    host_text_of(&server_udp, server_host, sizeof server_host);
    const zavik_sock_addr server_address = {server_host, (int32_t)strlen(server_host), server_port};
    const uint64_t began = now_usec();
    const int listening = zavik_engine_socket(server.engine, began);
    if (zavik_engine_bind(server.engine, listening, server_address, began) != 0 ||
        zavik_engine_accept(server.engine, listening, began) != 0)
        return 1;
    const int sock = zavik_engine_socket(client.engine, began);
    uint64_t call = 0;
    if (run_until_finished(&client, &server, zavik_engine_connect(client.engine, sock, server_address, began, &call)) !=
        0) {
        fprintf(stderr, "engine_poll: connect failed\n");
        return 1;
    }
    for (int i = 0; i < messages; ++i) {
        char message[64];
        const int size = snprintf(message, sizeof message, "message %d", i);
        if (run_until_finished(&client, &server,
                               zavik_engine_send(client.engine, sock, message, size, now_usec(), &call)) != size) {
            fprintf(stderr, "engine_poll: message %d not acknowledged\n", i);
            return 1;
        }
    }
    zavik_engine_close(client.engine, sock, now_usec(), &call);
    const double seconds = (double)(now_usec() - began) / 1e6;
    printf("%d messages at %d %% loss each way: %d delivered, %d out of order, in %.2f s\n", messages, loss,
           next_expected, out_of_order, seconds);
    zavik_engine_free(client.engine);
    zavik_engine_free(server.engine);
    close(client.udp);
    close(server.udp);
    return next_expected == messages && out_of_order == 0 ? 0 : 1;
}

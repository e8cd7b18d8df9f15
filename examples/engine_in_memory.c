/* Two ZAVIK engines joined by a link in memory: no socket, no thread, no
 * clock but the program's own, which jumps to the engines' next deadline.
 * The link loses the server's first SYN-ACK and both copies of the first
 * message; the program tells each datagram as it goes and each call
 * as it ends.  Exit status 0 when both messages came once and in order. */
#include <stdio.h>
#include <string.h>
#include <zavik/engine.h>

enum { server_port = 1, most_in_flight = 64 };

struct datagram {
    uint8_t bytes[1500];
    size_t size;
};

struct side {
    const char* name;
    zavik_engine* engine;
    struct datagram in_flight[most_in_flight]; /* sent, not yet carried */
    int count;
    int sent;    /* datagrams sent so far */
    int lost[4]; /* the numbers (from 1) of this side's datagrams the link loses */
    int finished;
    int result;
};

static uint64_t clock_usec = 0;

static int lost_here(const struct side* s, int number) {
    for (size_t i = 0; i < sizeof s->lost / sizeof s->lost[0]; ++i) {
        if (s->lost[i] == number) return 1;
    }
    return 0;
}

static int send_datagram(void* user, const uint8_t* bytes, size_t size, const zavik_sock_addr* to) {
    struct side* s = user;
    zavik_header h;
    (void)to;
    ++s->sent;
    zavik_datagram_header(bytes, size, &h);
    const int lost = lost_here(s, s->sent);
    printf("%8.3f s  %s sends #%d syn=%u ack=%u fin=%u seq=%u ack_num=%u, %zu bytes%s\n", (double)clock_usec / 1e6,
           s->name, s->sent, h.syn, h.ack, h.fin, h.seq_num, h.ack_num, size, lost ? ": lost" : "");
    if (lost || s->count == most_in_flight || size > sizeof s->in_flight[0].bytes) return 0;
    memcpy(s->in_flight[s->count].bytes, bytes, size);
    s->in_flight[s->count].size = size;
    ++s->count;
    return 0;
}

static void call_finished(void* user, int socket, uint64_t call, int result) {
    struct side* s = user;
    printf("%8.3f s  %s: call %llu on socket %d finished: %d\n", (double)clock_usec / 1e6, s->name,
           (unsigned long long)call, socket, result);
    s->finished = 1;
    s->result = result;
}

static zavik_engine* make_engine(struct side* s, start_mode role) {
    zavik_engine_config config;
    zavik_engine_config_init(&config);
    config.role = role;
    config.user = s;
    config.callbacks.send_datagram = send_datagram;
    config.callbacks.call_finished = call_finished;
    return zavik_engine_new(&config, NULL, 0);
}

/* Everything in flight reaches the other side (a trip takes no time here),
 * answers included. */
static void carry(struct side* a, struct side* b) {
    static char host[] = "memory";
    const zavik_sock_addr from = {host, (int32_t)(sizeof host - 1), 0};
    while (a->count > 0 || b->count > 0) {
        struct side* sides[2] = {a, b};
        for (int i = 0; i < 2; ++i) {
            struct side* from_side = sides[i];
            struct side* to_side = sides[1 - i];
            if (from_side->count == 0) continue;
            struct datagram d = from_side->in_flight[0];
            memmove(from_side->in_flight, from_side->in_flight + 1, (size_t)(from_side->count - 1) * sizeof d);
            --from_side->count;
            zavik_engine_input(to_side->engine, d.bytes, d.size, &from, clock_usec);
        }
    }
}

/* The client's call runs until it finishes: the clock jumps from one
 * deadline of the two engines to the next. */
static int run(struct side* client, struct side* server, int started) {
    carry(client, server);
    if (started != ZAVIK_PENDING) return started;
    client->finished = 0;
    while (!client->finished) {
        uint64_t due = zavik_engine_next_deadline(client->engine);
        const uint64_t server_due = zavik_engine_next_deadline(server->engine);
        if (server_due < due) due = server_due;
        if (due == ZAVIK_NO_DEADLINE) return -1;
        clock_usec = due;
        zavik_engine_on_deadline(client->engine, clock_usec);
        zavik_engine_on_deadline(server->engine, clock_usec);
        carry(client, server);
    }
    return client->result;
}

int main(void) {
    struct side client = {"client", NULL, {{{0}, 0}}, 0, 0, {4, 5, 0, 0}, 0, 0};
    struct side server = {"server", NULL, {{{0}, 0}}, 0, 0, {1, 0, 0, 0}, 0, 0};
    client.engine = make_engine(&client, CLIENT);
    server.engine = make_engine(&server, SERVER);
    if (client.engine == NULL || server.engine == NULL) return 1;

    static char host[] = "memory";
    const zavik_sock_addr server_address = {host, (int32_t)(sizeof host - 1), server_port};
    const int listening = zavik_engine_socket(server.engine, clock_usec);
    zavik_engine_bind(server.engine, listening, server_address, clock_usec);
    zavik_engine_accept(server.engine, listening, clock_usec);
    const int sock = zavik_engine_socket(client.engine, clock_usec);

    uint64_t call = 0;
    int ok = run(&client, &server, zavik_engine_connect(client.engine, sock, server_address, clock_usec, &call)) == 0;
    const char* messages[2] = {"hello", "world"};
    for (int i = 0; i < 2 && ok; ++i) {
        const int size = (int)strlen(messages[i]);
        ok =
            run(&client, &server, zavik_engine_send(client.engine, sock, messages[i], size, clock_usec, &call)) == size;
    }
    for (int i = 0; i < 2 && ok; ++i) {
        char got[16];
        const int n = zavik_engine_recv(server.engine, listening, got, (int)sizeof got - 1, clock_usec);
        if (n < 0) {
            ok = 0;
            break;
        }
        got[n] = '\0';
        printf("%8.3f s  server takes \"%s\"\n", (double)clock_usec / 1e6, got);
        ok = strcmp(got, messages[i]) == 0;
    }
    if (ok) ok = zavik_engine_recv(server.engine, listening, NULL, 0, clock_usec) == ZAVIK_PENDING;
    zavik_engine_close(client.engine, sock, clock_usec, &call);
    zavik_engine_free(client.engine);
    zavik_engine_free(server.engine);
    puts(ok ? "both messages once, in order" : "a message went wrong");
    return ok ? 0 : 1;
}

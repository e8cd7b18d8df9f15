/* ZAVIK's engine as an object in the caller's hands.
 *
 * An engine holds a table of sockets and every wait on them: a call's
 * resends, the passive side's SYN-ACK cycle.  It never sleeps, starts a
 * thread, takes a lock, opens a socket or reads a clock.  The caller gives it
 * the time with every call (microseconds on a clock of the caller's that never
 * goes back), hands it each datagram that arrives (zavik_engine_input), asks
 * when its next wait is due (zavik_engine_next_deadline) and lets it act then
 * (zavik_engine_on_deadline).  The engine hands each datagram it sends,
 * encoded as on the wire, to the send_datagram callback, and tells the
 * caller through callbacks when a message is delivered and when a call that
 * had to wait has finished.
 *
 * The socket calls are those of zavik.h in a form that returns at once:
 * where the blocking call would wait (connect, send, and close in session
 * mode), the call returns ZAVIK_PENDING and a call number, and its result
 * comes later with call_finished (with the option window=N, a send waits
 * only while N messages are in flight: it returns its size at once
 * otherwise); zavik_engine_recv returns ZAVIK_PENDING
 * while no message has come for the socket.  One engine serves one thread
 * at a time: a caller with several threads holds its own lock around every
 * call.  Two engines share nothing. */
#ifndef ZAVIK_ENGINE_H
#define ZAVIK_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "../zavik.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A call that waits: its result comes with call_finished. */
#define ZAVIK_PENDING (-2)
/* zavik_engine_next_deadline when nothing waits. */
#define ZAVIK_NO_DEADLINE UINT64_MAX

typedef struct zavik_engine zavik_engine;

typedef struct zavik_engine_callbacks {
    /* One datagram to the peer at `to`: size bytes, the 15-byte header then
     * the payload.  0 when it left, -1 when it could not (the engine treats
     * it as lost on the way, as a send that fails).  Required. */
    int (*send_datagram)(void* user, const uint8_t* datagram, size_t size, const zavik_sock_addr* to);
    /* A message has been delivered on socket: zavik_engine_recv takes it.
     * Optional. */
    void (*message_delivered)(void* user, int socket, size_t size);
    /* A call that returned ZAVIK_PENDING has finished: its number and the
     * result the blocking call would have returned.  Optional. */
    void (*call_finished)(void* user, int socket, uint64_t call, int result);
    /* A random number, for a session's initial sequence numbers.  Optional:
     * without it the engine draws from its own generator, seeded by
     * zavik_engine_config.seed. */
    uint32_t (*random_u32)(void* user);
    /* The engine's event log (docs/events.md), a whole line at a time,
     * newline included, t_us the caller's own time: its datagrams, states,
     * calls and deliveries.  Optional: no log. */
    void (*event_line)(void* user, const char* line, size_t size);
    /* The narrated trace, as the programs print it, a piece of text at a
     * time (most often a line).  Optional: no trace. */
    void (*trace_text)(void* user, const char* text, size_t size);
} zavik_engine_callbacks;

typedef struct zavik_engine_config {
    /* The side the engine plays, for what it reports; which side of a
     * connection a socket is on follows from bind and connect, as in zavik.h. */
    start_mode role;
    /* Sockets the engine can hand out (1 to 65536). */
    int table_size;
    /* The options of zavik_set_options ("session=1,period_ms=100"; NULL or
     * "" for none); ZAVIK_OPTIONS is not read. */
    const char* options;
    /* Messages delivered and not yet taken that the engine holds, beyond
     * which it refuses (and does not acknowledge) a new one. */
    int receive_capacity;
    /* Share of the datagrams it sends that the engine drops itself, in
     * percent (0 to 100), drawn from a generator of its own seeded by
     * loss_seed: the loss emulation of zavik_core.h, engine by engine. */
    int loss_percent;
    unsigned loss_seed;
    /* The seed of the engine's own random numbers (random_u32 unset). */
    uint64_t seed;
    /* Handed back to every callback. */
    void* user;
    zavik_engine_callbacks callbacks;
} zavik_engine_config;

/* The defaults: a client, 16 sockets, no option, 2048 messages held, no
 * loss, seeds 1, no callback. */
ZAVIK_API void zavik_engine_config_init(zavik_engine_config* config);

/* A new engine, or NULL when the configuration is refused, with the reason
 * in error (when error_size is above 0, always NUL-terminated). */
ZAVIK_API zavik_engine* zavik_engine_new(const zavik_engine_config* config, char* error, size_t error_size);
/* Frees the engine and everything it holds; no callback is called. */
ZAVIK_API void zavik_engine_free(zavik_engine* engine);

/* A datagram that arrived from the host `from` names (its text copied; its
 * port is read from the datagram's header, the sender's socket, whatever
 * from says).  The engine's answers go to that host text: a caller on UDP
 * names each sender so that it can tell where to send them.  0 when the
 * engine took the datagram, -1 when it is no ZAVIK datagram (shorter than a
 * header, or longer than a message) and was dropped. */
ZAVIK_API int zavik_engine_input(zavik_engine* engine, const uint8_t* datagram, size_t size,
                                 const zavik_sock_addr* from, uint64_t now);
/* The time of the engine's earliest wait, or ZAVIK_NO_DEADLINE. */
ZAVIK_API uint64_t zavik_engine_next_deadline(const zavik_engine* engine);
/* Every wait due at now takes its turn: resends, and calls that end. */
ZAVIK_API void zavik_engine_on_deadline(zavik_engine* engine, uint64_t now);

/* The socket calls of zavik.h.  A pointer argument that the call keeps (a
 * peer's host text, a message to resend) is copied first.  call, when not
 * NULL, receives the call's number when it returns ZAVIK_PENDING. */
ZAVIK_API int zavik_engine_socket(zavik_engine* engine, uint64_t now);
ZAVIK_API int zavik_engine_bind(zavik_engine* engine, int socket, zavik_sock_addr addr, uint64_t now);
ZAVIK_API int zavik_engine_accept(zavik_engine* engine, int socket, uint64_t now);
ZAVIK_API int zavik_engine_connect(zavik_engine* engine, int socket, zavik_sock_addr addr, uint64_t now,
                                   uint64_t* call);
/* -1 also on a socket that is not connected, where zavik_send ends the
 * process. */
ZAVIK_API int zavik_engine_send(zavik_engine* engine, int socket, const char* mesg, int mesg_size, uint64_t now,
                                uint64_t* call);
ZAVIK_API int zavik_engine_close(zavik_engine* engine, int socket, uint64_t now, uint64_t* call);
/* The oldest message delivered on the socket: at most max_mesg_size of its
 * bytes copied (the rest dropped, as zavik_recv does) and their number
 * returned; ZAVIK_PENDING when none has come; -1 for a bad call. */
ZAVIK_API int zavik_engine_recv(zavik_engine* engine, int socket, char* mesg, int max_mesg_size, uint64_t now);

/* The socket's state (a protocol_state), or -1 for a socket never handed
 * out. */
ZAVIK_API int zavik_engine_state(const zavik_engine* engine, int socket);

/* The header of a datagram as on the wire (what send_datagram hands over and
 * zavik_engine_input takes): 0, or -1 when it is shorter than a header. */
ZAVIK_API int zavik_datagram_header(const uint8_t* datagram, size_t size, zavik_header* header);

#ifdef __cplusplus
}
#endif

#endif

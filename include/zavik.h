/* ZAVIK: a small reliable, connection-oriented transport over UDP.
 *
 * Public interface: roles, connection states, the address, payload and PDU
 * records, and the socket-like calls.  Plain C records so that C and C++
 * programs can both use it. */
#ifndef ZAVIK_H
#define ZAVIK_H

#include <stdint.h>

/* ZAVIK_API marks the library's calls: the only names it exports, from its
 * shared library and from its static one alike.  The library's own objects
 * are built with hidden visibility; everything not marked stays inside it. */
#ifndef ZAVIK_API
#if defined(__GNUC__) || defined(__clang__)
#define ZAVIK_API __attribute__((visibility("default")))
#else
#define ZAVIK_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Role of the process; fixes which UDP ports its endpoint uses. */
typedef enum start_mode { CLIENT = 0, SERVER = 1 } start_mode;

typedef enum protocol_state {
    IDLE = 0,
    CLOSED = 1,
    SYN_SENT = 2,
    SYN_RECEIVED = 3,
    ESTABLISHED = 4,
    CLOSING = 5,
    ACCEPTING = 6,
    WAITING = 7
} protocol_state;

/* A ZAVIK address: a host as text (not owned, never written through, not
 * necessarily NUL-terminated within ip_addr_size) and a ZAVIK port, which
 * names a socket inside its process and is never a UDP port. */
typedef struct zavik_sock_addr {
    const char* ip_addr;
    int32_t ip_addr_size;
    uint16_t port;
} zavik_sock_addr;

/* A run of bytes, not owned.  data may be null when size is 0. */
typedef struct zavik_payload {
    char* data;
    int32_t size;
} zavik_payload;

typedef struct zavik_header {
    uint16_t source_port;
    uint16_t dest_port;
    uint32_t seq_num;
    uint32_t ack_num;
    uint8_t syn;
    uint8_t ack;
    uint8_t fin;
} zavik_header;

typedef struct zavik_pdu {
    zavik_header header;
    zavik_payload payload;
} zavik_pdu;

/* The socket as the call interface knows it. */
typedef struct zavik_sock {
    int32_t fd;
    protocol_state state;
    zavik_sock_addr addr;
} zavik_sock;

/* Options beyond the fixed design, as a comma-separated list of key=value
 * (period_ms, prompt, retries, peer, session; see the README), in place of
 * the environment's ZAVIK_OPTIONS.  Only before the first zavik_socket.
 * 0, or -1 for an unknown key or a bad value (the reason on standard error). */
ZAVIK_API int zavik_set_options(const char* options);

/* Creates a socket and, on first use, starts the process's UDP endpoint in
 * role sm.  Returns the descriptor, or -1. */
ZAVIK_API int zavik_socket(start_mode sm);
/* Records the local address; IDLE -> WAITING.  0 or -1. */
ZAVIK_API int zavik_bind(int socket, zavik_sock_addr addr);
/* Makes a bound socket ready to take a SYN; returns at once.  0 or -1. */
ZAVIK_API int zavik_accept(int socket, zavik_sock_addr* addr);
/* Opens a connection; blocks until it is established.  0 or -1. */
ZAVIK_API int zavik_connect(int socket, zavik_sock_addr addr);
/* Sends one message (at most 1485 bytes) and blocks until it is
 * acknowledged.  Ends the process when the socket is not established. */
ZAVIK_API int zavik_send(int socket, const char* mesg, int mesg_size);
/* Blocks until a message is delivered; copies at most max_mesg_size bytes
 * of it and returns their number, or -1. */
ZAVIK_API int zavik_recv(int socket, char* mesg, int max_mesg_size);
/* Closes the socket.  By default it marks an established socket closed and
 * sends nothing; in session mode (session=1) it sends a FIN and resends it
 * each period until it is answered (-1 when retries runs out).  0 or -1. */
ZAVIK_API int zavik_close(int socket);

/* Writes the process's event log (JSON Lines, docs/events.md) to path,
 * appending, in place of ZAVIK_EVENTS.  Call it before the first
 * zavik_socket: 0, or -1 when the file cannot be opened or a socket was
 * already made. */
ZAVIK_API int zavik_set_event_log(const char* path);

#ifdef __cplusplus
}
#endif

#endif

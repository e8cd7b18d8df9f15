/* ZAVIK datagram core: the serialised datagram, the UDP endpoint, loss
 * emulation and the application receive buffer. */
#ifndef ZAVIK_CORE_H
#define ZAVIK_CORE_H

#include <stdint.h>

#include "../zavik.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A serialised datagram: 15-byte header then payload. */
typedef struct ip_payload {
    char* data;
    int32_t size;
} ip_payload;

/* Wire format.  get_full_stream and get_zavik_data allocate with malloc;
 * the caller frees data.  On failure they return data null and size -1. */
ZAVIK_API zavik_payload get_full_stream(zavik_pdu pk);
ZAVIK_API zavik_header get_zavik_header(ip_payload packet);
ZAVIK_API zavik_payload get_zavik_data(ip_payload buff);
ZAVIK_API void print_header(zavik_pdu bf);

/* Endpoint. */
ZAVIK_API int initialize_components(start_mode mode);
ZAVIK_API int IP_send(zavik_pdu pk, zavik_sock_addr addr);
ZAVIK_API int IP_recv(zavik_pdu* pk, zavik_sock_addr* addr, uint64_t timeout);
ZAVIK_API int full_send(zavik_payload buff);
ZAVIK_API uint64_t get_now_time_usec(void);
ZAVIK_API uint64_t get_now_time_msec(void);

/* Loss emulation: share of outgoing datagrams dropped, in percent.  The
 * drops come from the core's own generator, one draw per datagram, never from
 * the program's rand(); set_loss_seed chooses its seed (1 when never called,
 * as rand()'s), so that a run can be repeated. */
ZAVIK_API void set_loss_rate(uint16_t rate);
ZAVIK_API void set_loss_seed(unsigned seed);
ZAVIK_API int zavik_core_send(zavik_payload buff);

/* Application receive buffer, bounded at app_buffer_capacity messages: a put
 * on a full buffer queues nothing and returns -1 (0 when queued).  2048
 * messages of at most 1485 bytes hold about 3 MB, so a reader that never
 * reads cannot make the process grow past that; and 2048 is far more than a
 * stop-and-wait peer, one message in flight, ever leaves waiting. */
enum { app_buffer_capacity = 2048 };
ZAVIK_API int app_buffer_put(zavik_payload bf);
/* 1 when the buffer holds app_buffer_capacity messages, else 0. */
ZAVIK_API int app_buffer_full(void);
ZAVIK_API int app_buffer_get(zavik_payload app_buff);
ZAVIK_API int min_size(int s1, int s2);

/* Text that came from the network, on standard output between label and
 * end, in one piece that the other thread's lines cannot split: at most size
 * bytes, stopping at a NUL.  Into a pipe or a file the bytes go as they are;
 * on a terminal every control byte but newline and tab is shown escaped
 * ("\r", "\x1b"), so that a peer cannot clear, retitle or rewrite the
 * screen. */
ZAVIK_API void print_received_text(const char* label, const char* text, int32_t size, const char* end);

/* Provided by the protocol engine; called on the reception thread for every
 * datagram received. */
ZAVIK_API void process_received_PDU(zavik_pdu pdu, zavik_sock_addr addr);

#ifdef __cplusplus
}
#endif

#endif

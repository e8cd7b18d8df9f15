/* ZAVIK session mode's window (window=N, arq=go-back-n|selective-repeat,
 * seq_bits=K): up to N messages in flight, numbered modulo M = 2^K.
 *
 * The handshake is abstracted away: both sides start connected, the sender's
 * first data number FIRST (0 unless told; the rules only subtract numbers
 * modulo M, so every first number gives the same states).  The transfer is
 * one way: NMSG messages from the sender (side 0) to the receiver (side 1),
 * data on one channel, ACKs on the other.
 *
 * SR selects selective repeat; without it, go-back-N.
 *   go-back-N: the sender resends every message in flight, oldest first, when
 *   the one timer (the oldest message's) expires; an ACK a acknowledges every
 *   number before a when (a - base) mod M is in 1..(next - base).  The
 *   receiver takes only the number it expects, delivers it and answers
 *   ACK(expected); a number among the N before expected (an old copy) is
 *   answered with ACK(expected) again; any other (a gap, a later message, or
 *   none of the window's) is dropped, as the engine drops it.
 *   selective repeat: a timer per message, each resending its own message; an
 *   ACK a acknowledges the message numbered a - 1 if it is in flight and not
 *   yet acknowledged, and base slides past the acknowledged ones at its front.
 *   The receiver holds a number of rbase..rbase+N-1 (if not already held) and
 *   answers ACK(number + 1); on rbase it delivers it and every consecutive
 *   held one, and rbase slides.  A number among the N before rbase is answered
 *   with ACK(number + 1) again; any other is dropped.
 *
 * Time is abstracted as in zavik.pml: a timer expires at any moment while its
 * message is in flight (PACED: only once the data channel has drained and
 * no data PDU is held back, for the liveness check).  One datagram's
 * processing, and one expiry's resends, are one step each.  The sender's
 * base and next are message counts, read by the rules only modulo M (WIRE);
 * next - base is the number in flight, 0..N.
 *
 * The network loses up to MAXLOSS datagrams and drops one that meets a full
 * channel (capacity CHAN_SIZE).  It holds up to MAXLATE datagrams back as they
 * are sent, one at a time on each channel, and lets each go at a later
 * moment behind newer ones (reordering), a held one twice up to MAXDUP times
 * (duplication).  The reordering has one bound: a datagram is overtaken only
 * by datagrams its sender sent before its window next moved (the sender's
 * base; the receiver's expected, or rbase).  The step that moves a window
 * first lets its side's held datagram go, at the tail of the channel (or
 * drops it if the channel is full), so what that step and the later ones
 * send goes behind it.  model/README.md says why this is the bound under
 * which the limits of the window (N <= M - 1, N <= M / 2) are exact.  Each
 * switch lifts it on one channel, and must fail at the limit:
 *   DATA_LATE_PAST_MOVE  a held data PDU stays held while base moves, and is
 *                        overtaken by what the moved window sends;
 *   ACKS_LATE_PAST_MOVE  the same for a held ACK while the receiver's window
 *                        moves.
 * ONE_OVERTAKES takes another bound in its place: a held datagram goes right
 * behind the next one that enters its channel, whatever the windows do, so
 * one datagram at most overtakes it (no duplicates: a second copy would be
 * overtaken by more).  It too fails at the limits.
 * NO_REACK drops an old copy instead of acknowledging it again (go-back-N: a
 * number among the N before expected; selective repeat: one among the N
 * before rbase): a lost ACK of the last message then leaves the sender
 * resending for ever (the liveness check fails).
 *
 * Ghost fields, never read by the rules: each data PDU carries the identity
 * (index) of its message.  The receiver checks that each data PDU it takes
 * is the message it takes it for (go-back-N: the next one to deliver;
 * selective repeat: the one its number names in the window, which it
 * delivers in window order), so a late copy taken for a new message is
 * caught there; the sender checks that the receiver has every message an
 * ACK acknowledges; at its end, that every message was delivered.
 *
 * RETRIES=R adds the option retries: each message counts its resends, and a
 * timer that expires on a message resent R times gives up: the sender stops
 * (failed), and nothing wrong may have been delivered.
 */

#ifndef K
#define K 2
#endif
#define M (1 << K)
#ifndef N
#define N 3
#endif
#ifndef NMSG
#define NMSG (M + 1)
#endif
#ifndef FIRST
#define FIRST 0
#endif
#ifndef MAXLOSS
#define MAXLOSS 1
#endif
#ifndef MAXLATE
#define MAXLATE 1
#endif
#ifndef MAXDUP
#define MAXDUP 1
#endif
#ifndef CHAN_SIZE
#define CHAN_SIZE 2
#endif

#define WIRE(i) (((i) + FIRST) % M)  /* the number of message i on the wire */
#define SLOT(i) ((i) % N)            /* a window slot: distinct for N consecutive messages */

/* data[...]: seq_num and the ghost identity; acks: ack_num */
chan data = [CHAN_SIZE] of { byte, byte };
chan acks = [CHAN_SIZE] of { byte };

/* the sender */
byte base, nxt;       /* message indices: the oldest unacknowledged, the next to send */
#ifdef SR
bit acked[N];         /* by slot: acknowledged, base not yet past it */
#endif
#ifdef RETRIES
byte resent[N];       /* by slot: the message's resends */
bit failed;           /* the sender gave up */
#endif
bit sdone;

/* the receiver */
#ifdef SR
byte rbase;           /* index of the first message not yet delivered */
bit held[N];          /* by slot: held, not yet delivered */
#define DELIVERED rbase
#else
byte rnext;           /* index of the message expected (all before delivered) */
#define DELIVERED rnext
#endif

/* the network: the datagram held back on each channel (dleft, aleft: one is) */
byte losses, lates, dups;
byte dleft, dseq, did;
byte aleft, aack;

#ifdef PACED
#define PERIOD_OVER (empty(data) && dleft == 0)
#else
#define PERIOD_OVER true
#endif

/* Each datagram sent, lost, dropped, held back or let go is printed, for
 * reading a trail (spin -t); printing adds no state. */
#define DATA_CHOICES(sq, id) \
    :: nfull(data) -> data!sq, id;  /* a UDP send never blocks */ \
       printf("sent: data %d (message %d)\n", sq, id) \
    :: losses < MAXLOSS -> losses++;  /* lost on the way */ \
       printf("lost: data %d (message %d)\n", sq, id) \
    :: full(data) ->  /* no room at the receiver */ \
       printf("dropped: data %d (message %d)\n", sq, id)
#define ACK_CHOICES(an) \
    :: nfull(acks) -> acks!an; printf("sent: ACK %d\n", an) \
    :: losses < MAXLOSS -> losses++; printf("lost: ACK %d\n", an) \
    :: full(acks) -> printf("dropped: ACK %d\n", an)
#define HOLD_DATA(sq, id) \
    :: dleft == 0 && lates < MAXLATE -> lates++; dleft = 1; dseq = sq; did = id;  /* held back */ \
       printf("held back: data %d (message %d)\n", sq, id)
#define HOLD_ACK(an) \
    :: aleft == 0 && lates < MAXLATE -> lates++; aleft = 1; aack = an; printf("held back: ACK %d\n", an)

#ifdef ONE_OVERTAKES
/* A held datagram is let go right behind the next one that enters its
 * channel: at most one datagram overtakes it. */
inline send_data(sq, id) {
    if
    :: dleft > 0 ->
        if
        :: nfull(data) -> data!sq, id;
           printf("sent: data %d (message %d)\n", sq, id);
           if
           :: nfull(data) -> data!dseq, did; printf("let go behind it: data %d (message %d)\n", dseq, did)
           :: full(data) -> printf("dropped behind it: data %d (message %d)\n", dseq, did)
           fi;
           dleft = 0; dseq = 0; did = 0
        :: losses < MAXLOSS -> losses++; printf("lost: data %d (message %d)\n", sq, id)
        :: full(data) -> printf("dropped: data %d (message %d)\n", sq, id)
        fi
    :: else ->
        if
        DATA_CHOICES(sq, id)
        HOLD_DATA(sq, id)
        fi
    fi
}

inline send_ack(an) {
    if
    :: aleft > 0 ->
        if
        :: nfull(acks) -> acks!an;
           printf("sent: ACK %d\n", an);
           if
           :: nfull(acks) -> acks!aack; printf("let go behind it: ACK %d\n", aack)
           :: full(acks) -> printf("dropped behind it: ACK %d\n", aack)
           fi;
           aleft = 0; aack = 0
        :: losses < MAXLOSS -> losses++; printf("lost: ACK %d\n", an)
        :: full(acks) -> printf("dropped: ACK %d\n", an)
        fi
    :: else ->
        if
        ACK_CHOICES(an)
        HOLD_ACK(an)
        fi
    fi
}
#else
inline send_data(sq, id) {
    if
    DATA_CHOICES(sq, id)
    HOLD_DATA(sq, id)
    fi
}

inline send_ack(an) {
    if
    ACK_CHOICES(an)
    HOLD_ACK(an)
    fi
}
#endif

/* The step that moves a window lets its side's held datagram go first. */
#if defined(DATA_LATE_PAST_MOVE) || defined(ONE_OVERTAKES)
#define LET_DATA_GO skip
#else
#define LET_DATA_GO \
    if \
    :: dleft > 0 -> \
        if \
        :: nfull(data) -> data!dseq, did; printf("let go as the window moves: data %d (message %d)\n", dseq, did) \
        :: full(data) -> printf("dropped as the window moves: data %d (message %d)\n", dseq, did) \
        fi; \
        dleft = 0; dseq = 0; did = 0 \
    :: else -> skip \
    fi
#endif
#if defined(ACKS_LATE_PAST_MOVE) || defined(ONE_OVERTAKES)
#define LET_ACK_GO skip
#else
#define LET_ACK_GO \
    if \
    :: aleft > 0 -> \
        if \
        :: nfull(acks) -> acks!aack; printf("let go as the window moves: ACK %d\n", aack) \
        :: full(acks) -> printf("dropped as the window moves: ACK %d\n", aack) \
        fi; \
        aleft = 0; aack = 0 \
    :: else -> skip \
    fi
#endif

/* ---- the receiver ---- */

#ifdef SR
/* d: the number's distance past rbase; b: its distance before rbase */
inline on_data(sq, id, d, b) {
    d = (sq + M - WIRE(rbase)) % M;
    b = (WIRE(rbase) + M - sq) % M;
    if
    :: d < N ->
        if
        :: !held[SLOT(rbase + d)] ->
            assert(id == rbase + d);  /* the message taken is the one its number names */
            held[SLOT(rbase + d)] = 1
        :: else -> skip
        fi;
        if
        :: d == 0 ->
            LET_ACK_GO;
            do
            :: held[SLOT(rbase)] -> held[SLOT(rbase)] = 0; rbase++  /* delivered */
            :: else -> break
            od
        :: else -> skip
        fi;
        send_ack((sq + 1) % M)
#ifndef NO_REACK
    :: d >= N && b >= 1 && b <= N -> send_ack((sq + 1) % M)  /* one delivered already: acknowledged again */
#endif
    :: else -> skip
    fi
}
#else
inline on_data(sq, id, d, b) {
    d = (sq + M - WIRE(rnext)) % M;
    b = (M - d) % M;
    if
    :: d == 0 ->
        assert(id == rnext);  /* the message taken is the next one, not a late copy */
        LET_ACK_GO;
        rnext++;
        send_ack(WIRE(rnext))
#ifndef NO_REACK
    :: b >= 1 && b <= N -> send_ack(WIRE(rnext))  /* an old copy: acknowledged again */
#endif
    :: else -> skip  /* a gap (a later message), or no number of the window's: dropped */
    fi
}
#endif

proctype receiver() {
    byte sq, id, d, b;
end:
    do
    :: atomic {
           data?sq, id ->
           printf("receiver takes data %d (message %d), expecting message %d\n", sq, id, DELIVERED);
           on_data(sq, id, d, b);
           sq = 0; id = 0; d = 0; b = 0
       }
    od
}

/* ---- the sender's reception of ACKs ---- */

#ifdef RETRIES
#define FORGET_RESENDS(i) resent[SLOT(i)] = 0
#else
#define FORGET_RESENDS(i) skip
#endif

#ifdef SR
inline on_ack(an, d) {
    d = (an + 2 * M - 1 - WIRE(base)) % M;  /* message an - 1's distance past base */
    if
    :: d < nxt - base && !acked[SLOT(base + d)] ->
        /* the receiver holds that message, or has delivered it */
        assert(base + d < rbase || (base + d < rbase + N && held[SLOT(base + d)]));
        acked[SLOT(base + d)] = 1;
        FORGET_RESENDS(base + d);
        if
        :: acked[SLOT(base)] -> LET_DATA_GO
        :: else -> skip
        fi;
        do
        :: base < nxt && acked[SLOT(base)] -> acked[SLOT(base)] = 0; base++
        :: else -> break
        od
    :: else -> skip
    fi
}
#else
inline on_ack(an, d) {
    d = (an + M - WIRE(base)) % M;
    if
    :: d >= 1 && d <= nxt - base ->
        assert(rnext >= base + d);  /* the receiver has delivered every message acknowledged */
        LET_DATA_GO;
        do
        :: d > 0 -> FORGET_RESENDS(base); base++; d--
        :: else -> break
        od
    :: else -> skip
    fi
}
#endif

proctype sender_reception() {
    byte an, d;
end:
    do
    :: atomic {
           acks?an ->
           printf("sender takes ACK %d, base %d, next %d\n", an, base, nxt);
           on_ack(an, d);
           an = 0; d = 0
       }
    od
}

/* ---- the sender: sends, timer expiries, give-ups ---- */

#ifdef RETRIES
#define LEFT(i) && resent[SLOT(i)] < RETRIES
#define COUNTED(i) resent[SLOT(i)]++
#define OUT_OF_RESENDS(i) && resent[SLOT(i)] == RETRIES
#else
#define LEFT(i)
#define COUNTED(i) skip
#endif

#ifdef SR
/* The timer of the message o past base: it resends that message alone, or,
 * out of resends, gives up. */
#ifdef RETRIES
#define TIMER(o) \
    :: atomic { base + o < nxt && !acked[SLOT(base + o)] && PERIOD_OVER LEFT(base + o) -> \
           COUNTED(base + o); send_data(WIRE(base + o), base + o) } \
    :: atomic { base + o < nxt && !acked[SLOT(base + o)] && PERIOD_OVER OUT_OF_RESENDS(base + o) -> \
           failed = 1 }; break
#else
#define TIMER(o) \
    :: atomic { base + o < nxt && !acked[SLOT(base + o)] && PERIOD_OVER -> \
           send_data(WIRE(base + o), base + o) }
#endif
#endif

proctype sender() {
#ifndef SR
    byte j;
#endif
    do
    :: atomic { nxt < NMSG && nxt - base < N -> send_data(WIRE(nxt), nxt); nxt++ }
#ifdef SR
    TIMER(0)
#if N > 1
    TIMER(1)
#endif
#if N > 2
    TIMER(2)
#endif
#if N > 3
    TIMER(3)
#endif
#if N > 4
    TIMER(4)
#endif
#if N > 5
    TIMER(5)
#endif
#if N > 6
    TIMER(6)
#endif
#if N > 7
    TIMER(7)
#endif
#if N > 8
#error "the model has timers for a window of at most 8"
#endif
#else
    /* the timer of the oldest: every message in flight again, oldest first */
    :: atomic { base < nxt && PERIOD_OVER LEFT(base) ->
           j = base;
           do
           :: j < nxt -> COUNTED(j); send_data(WIRE(j), j); j++
           :: else -> break
           od;
           j = 0 }
#ifdef RETRIES
    :: atomic { base < nxt && PERIOD_OVER OUT_OF_RESENDS(base) -> failed = 1 }; break
#endif
#endif
    :: base == NMSG -> break
    od;
#ifdef RETRIES
    assert(failed || DELIVERED == NMSG);  /* without a give-up, every message delivered */
#else
    assert(DELIVERED == NMSG);
#endif
    sdone = 1
}

/* The network's releases, as one process. */
proctype world() {
end:
    do
    :: atomic { dleft > 0 && nfull(data) ->
           data!dseq, did;
           printf("let go: data %d (message %d)\n", dseq, did);
           if
#ifndef ONE_OVERTAKES
           :: dups < MAXDUP -> dups++  /* kept for a second release */
#endif
           :: true -> dleft = 0; dseq = 0; did = 0
           fi }
    :: atomic { aleft > 0 && nfull(acks) ->
           acks!aack;
           printf("let go: ACK %d\n", aack);
           if
#ifndef ONE_OVERTAKES
           :: dups < MAXDUP -> dups++
#endif
           :: true -> aleft = 0; aack = 0
           fi }
    od
}

init {
    atomic {
        run receiver();
        run sender_reception();
        run world();
        run sender()
    }
}

/* The transfer ends: every message acknowledged (or, with RETRIES, given up). */
ltl all_done { <> sdone }

/* ZAVIK handshake and stop-and-wait transfer, as the engine implements them.
 *
 * Side 0 is the active side (client), side 1 the passive side (server).  Each
 * side has its application thread and its reception thread; the passive side
 * also runs the SYN-ACK retransmission cycle once its SYN branch has run.
 * The application is an echo: the client sends each message and waits for
 * its answer, the server answers each message on the accepted socket.
 *
 * Time is abstracted away: every "sleep one period, then look" of the engine
 * is a step that may happen at any moment, so resends may come at any rate.
 * The network loses any datagram (up to MAXLOSS of them) and drops a datagram
 * that meets a full channel, as a socket buffer would.
 *
 * RULE selects the sequence-number rule and branches:
 *   0  the engine's: alternating bit, completion of the handshake on data, the
 *      syn tests of the data and acknowledgement branches, and the ACK of a
 *      copy received by an answering (WAITING) socket;
 *   1  as first written: the receiver takes seq == its own NoSeqLoc and adds 1
 *      to NoSeqDist, the sender takes ack == NoSeqLoc and adds 1 to NoSeqLoc,
 *      the passive side completes only on a connection ACK, no syn tests;
 *   2  the counter rule of 1 alone (the syn tests kept), with both sides'
 *      counters starting equal (the passive side's SYN branch does not
 *      advance NoSeqLoc): the first data PDU is taken, and so is its copy.
 * Further switches, each taking one part of rule 0 away:
 *   NO_DATA_COMPLETION  the passive side completes only on a connection ACK;
 *   NO_SYN_TESTS        the data and acknowledgement branches ignore syn;
 *   REORDER             the network may also let a datagram overtake the one
 *                       ahead of it (up to MAXREORDER times), as a path with
 *                       two routes or a relay that holds datagrams does: the
 *                       alternating bit then takes a late copy for a new
 *                       message, which is why the default needs a link that
 *                       keeps order.
 *
 * RETRIES=N adds the option retries: zavik_connect, zavik_send and the SYN-ACK
 * cycle give up after N resends, each in one step that looks at the state and
 * moves it only if the answer has not come meanwhile, as the engine's
 * compare-and-swap does.  Each variant below breaks that one step apart:
 *   SPLIT_SEND_GIVE_UP   zavik_send looks (WAITING), then stores CLOSED in a
 *                        step of its own: an ACK taken between the two is
 *                        overwritten and the message reported lost;
 *   SPLIT_CYCLE_GIVE_UP  the cycle looks (SYN_RECEIVED), then resets the numbers
 *                        and stores ACCEPTING: a handshake completed between the
 *                        two is undone under a server that took data on it;
 *   SPLIT_ACK_STORE      the reception thread decides on one read of the state
 *                        and stores ESTABLISHED in a later step (the give-ups
 *                        stay whole): a send that gave up finds its socket
 *                        ESTABLISHED again, and a caller that tries the message
 *                        again has it delivered twice;
 *   SPLIT_COMPLETION_STORE  the reception thread decides to complete the
 *                        handshake on one read of SYN_RECEIVED and stores
 *                        ESTABLISHED (then takes the data) in a later step, and
 *                        the cycle's give-up holds CLOSING in a step of its own,
 *                        as process.cpp's complete_handshake and accept_again
 *                        do: a handshake completed in the hold is undone under
 *                        a server that took data on it.
 */

#ifndef RULE
#define RULE 0
#endif
#ifndef NMSG
#define NMSG 3
#endif
#ifndef MAXLOSS
#define MAXLOSS 3
#endif
#ifndef CHAN_SIZE
#define CHAN_SIZE 2
#endif

/* PACED: a period outlasts a datagram's trip, so a resend goes out only once
 * the channel to the peer has drained.  Without it resends come at any rate,
 * which explores more interleavings (the safety check) but lets resends fill
 * the channels for ever, an unbounded loss under which no protocol progresses
 * (so the liveness check uses it). */
#ifdef PACED
#define PERIOD_OVER(to) empty(net[to])
#else
#define PERIOD_OVER(to) true
#endif

#define NONE 255 /* no message; also -1 in a sequence field or counter */

/* The resends of a wait.  With RETRIES, each counts against the limit and
 * GIVE_UP(side, from, to) is the look, one period after the last resend,
 * that finds the answer still missing: it moves the state from what it was
 * waiting in, in the same step, or not at all (the answer came). */
#ifdef RETRIES
#define RESEND(guard) atomic { guard && resent < RETRIES -> resent++ }
/* -1 only when no ACK came: an acknowledged message is never reported lost. */
#define SEND_GAVE_UP(side) st[side] = CLOSED; failed = 1; assert(!answered[side])
#ifdef SPLIT_SEND_GIVE_UP
#define SEND_GIVE_UP(side) atomic { st[side] == WAITING && resent == RETRIES && PERIOD_OVER(1 - side) }; \
                           atomic { SEND_GAVE_UP(side) }
#else
#define SEND_GIVE_UP(side) atomic { st[side] == WAITING && resent == RETRIES && PERIOD_OVER(1 - side) -> \
                                    SEND_GAVE_UP(side) }
#endif
#else
#define RESEND(guard) guard
#endif

#define IDLE 0
#define CLOSED 1
#define SYN_SENT 2
#define SYN_RECEIVED 3
#define ESTABLISHED 4
#define CLOSING 5
#define ACCEPTING 6
#define WAITING 7

byte st[2];   /* socket state per side */
byte loc[2];  /* NoSeqLoc, as an 8-bit pattern: 255 is -1 */
byte dist[2]; /* NoSeqDist */
bit has_peer[2];
byte losses;
byte taken[2];    /* messages each side's data branch has accepted */
bit cdone, sdone; /* each application has finished */
#ifdef RETRIES
bit gave_up;      /* a call returned -1 */
bit answered[2];  /* ghost: the reception thread took the answer a call waits for */
#endif

/* net[i] carries datagrams to side i: syn, ack, seq, ack number, message */
chan net[2] = [CHAN_SIZE] of { bit, bit, byte, byte, byte };
/* each side's application buffer (unbounded in the engine; large enough here) */
chan app[2] = [2 * NMSG + 2] of { byte };

inline send(to, s, a, sq, an, m) {
    if
    :: atomic { nfull(net[to]) -> net[to]!s, a, sq, an, m }  /* a UDP send never blocks */
    :: losses < MAXLOSS -> losses++  /* lost on the way */
    :: full(net[to]) -> skip        /* no room at the receiver */
    fi
}

#ifdef REORDER
#ifndef MAXREORDER
#define MAXREORDER 1
#endif
byte reorders;

/* The datagram at the head of a channel goes to its tail: the others overtake it. */
inline overtake(i) {
    net[i]?s, a, sq, an, m;
    net[i]!s, a, sq, an, m;
    reorders++;
    s = 0; a = 0; sq = 0; an = 0; m = 0
}

proctype reorderer() {
    bit s, a;
    byte sq, an, m;
end:
    do
    :: atomic { reorders < MAXREORDER && len(net[0]) >= 2 -> overtake(0) }
    :: atomic { reorders < MAXREORDER && len(net[1]) >= 2 -> overtake(1) }
    od
}
#endif

/* The receiver takes a message when it accepts it, before its ACK leaves;
 * the copy into the application buffer follows. */
inline deliver(side, m) {
    assert(m != NONE);  /* a SYN or ACK carries no message: never delivered */
    assert(m == taken[side] - 1);  /* the next message, never a copy of one already taken */
    assert(nfull(app[side]));
    app[side]!m
}

/* The SYN-ACK retransmission cycle of the passive side.  Out of resends, it
 * puts a socket still SYN_RECEIVED back to ACCEPTING with the numbers of one
 * that never had a connection (the engine holds it in CLOSING meanwhile,
 * which no PDU acts on; in one step that is invisible). */
proctype syn_ack_cycle(byte ack_number) {
#ifdef RETRIES
    byte resent;
#endif
    do
    :: RESEND(st[1] == SYN_RECEIVED && PERIOD_OVER(0)) -> send(0, 1, 1, NONE, ack_number, NONE)
    :: st[1] == ESTABLISHED || st[1] == WAITING || st[1] == CLOSED -> break
#if defined(RETRIES) && defined(SPLIT_CYCLE_GIVE_UP)
    :: atomic { st[1] == SYN_RECEIVED && resent == RETRIES && PERIOD_OVER(0) };
       atomic { loc[1] = 0; dist[1] = 0; st[1] = ACCEPTING };
       break
#elif defined(RETRIES) && defined(SPLIT_COMPLETION_STORE)
    :: atomic { st[1] == SYN_RECEIVED && resent == RETRIES && PERIOD_OVER(0) -> st[1] = CLOSING };
       atomic { loc[1] = 0; dist[1] = 0; st[1] = ACCEPTING };
       break
#elif defined(RETRIES)
    :: atomic { st[1] == SYN_RECEIVED && resent == RETRIES && PERIOD_OVER(0) ->
           loc[1] = 0; dist[1] = 0; st[1] = ACCEPTING };
       break
#endif
    od
}

/* The syn tests of the data and acknowledgement branches. */
#if (RULE == 0 && !defined(NO_SYN_TESTS)) || RULE == 2
#define NOT_SYN(s) (s == 0)
#else
#define NOT_SYN(s) true
#endif

/* The data branch: a data PDU reaching an ESTABLISHED socket. */
inline data_branch(side, sq, m) {
#if RULE == 0
    if
    :: sq == (dist[side] & 1) ->
        dist[side] = (dist[side] & 1) ^ 1;
        taken[side]++;
        send(1 - side, 0, 1, NONE, dist[side], NONE);
        deliver(side, m)
    :: sq == ((dist[side] & 1) ^ 1) -> send(1 - side, 0, 1, NONE, dist[side], NONE)
    :: else -> skip
    fi
#else
    if
    :: sq == loc[side] ->
        taken[side]++;
        send(1 - side, 0, 1, NONE, dist[side], NONE);
        dist[side] = (dist[side] + 1) % 256;
        deliver(side, m)
    :: else -> skip
    fi
#endif
}

/* One PDU processed by side's reception thread: the branches in their order. */
inline process(side, s, a, sq, an, m) {
    if
    :: s == 1 && st[side] == ACCEPTING ->  /* SYN branch */
        st[side] = SYN_RECEIVED;
        has_peer[side] = 1;
        send(1 - side, 1, 1, NONE, dist[side], NONE);
#if RULE != 2
        loc[side] = (loc[side] + 1) % 2;
#endif
        ack_number = dist[side];
        dist[side] = sq;
        st[side] = SYN_RECEIVED;
        run syn_ack_cycle(ack_number)
    :: else ->
        if
        :: a == 1 && s != 0 && st[side] == SYN_SENT ->  /* SYN-ACK branch */
            dist[side] = sq;
            st[side] = ESTABLISHED;
#ifdef RETRIES
            answered[side] = 1;
#endif
            send(1 - side, 0, 1, NONE, dist[side], NONE)
        :: else ->
            if
            :: a == 1 && s == 1 && st[side] == ESTABLISHED ->  /* repeated SYN-ACK */
                send(1 - side, 0, 1, NONE, dist[side], NONE)
            :: else ->
                if
                :: a == 1 && s == 0 && st[side] == SYN_RECEIVED ->  /* completion on the connection ACK */
                    st[side] = ESTABLISHED
                :: else ->
#if RULE == 0 && !defined(NO_DATA_COMPLETION)
                    if  /* completion on data: the peer holds the SYN-ACK */
                    :: a == 0 && s == 0 && st[side] == SYN_RECEIVED -> st[side] = ESTABLISHED
                    :: else -> skip
                    fi;
#endif
                    if
                    :: a == 0 && NOT_SYN(s) && st[side] == ESTABLISHED -> data_branch(side, sq, m)
                    :: a == 1 && NOT_SYN(s) && st[side] == WAITING && an == loc[side] ->  /* acknowledgement */
#if RULE != 0
                        loc[side] = (loc[side] + 1) % 256;
#endif
#ifdef SPLIT_ACK_STORE
                        store_pending = 1  /* ESTABLISHED, stored in a later step */
#else
                        st[side] = ESTABLISHED
#ifdef RETRIES
                        ; answered[side] = 1
#endif
#endif
#if RULE == 0
                    :: a == 0 && s == 0 && st[side] == WAITING && has_peer[side] && sq == ((dist[side] & 1) ^ 1) ->
                        send(1 - side, 0, 1, NONE, dist[side], NONE)  /* copy reaching an answering socket */
#endif
                    :: else -> skip
                    fi
                fi
            fi
        fi
    fi
}

/* One PDU is processed to its end before the next is received.  Its steps
 * are taken as one: this thread's application writes NoSeqLoc before the
 * state, and the processing reads the state first, so no interleaving that
 * matters is lost.  The locals are cleared so as not to multiply states. */
proctype reception(byte side) {
    bit s, a;
    byte sq, an, m, ack_number;
#ifdef SPLIT_ACK_STORE
    bit store_pending;
end:
    do
    :: atomic {
           nempty(net[side]) && !store_pending ->
           net[side]?s, a, sq, an, m -> process(side, s, a, sq, an, m);
           s = 0; a = 0; sq = 0; an = 0; m = 0; ack_number = 0
       }
    :: atomic { store_pending -> st[side] = ESTABLISHED; answered[side] = 1; store_pending = 0 }
    od
#elif defined(SPLIT_COMPLETION_STORE)
    bit store_pending;
end:
    do
    :: atomic {
           nempty(net[side]) && !store_pending ->
           net[side]?s, a, sq, an, m;
           if
           :: s == 0 && st[side] == SYN_RECEIVED -> store_pending = 1  /* completion decided, stored later */
           :: else ->
               process(side, s, a, sq, an, m);
               s = 0; a = 0; sq = 0; an = 0; m = 0; ack_number = 0
           fi
       }
    :: atomic {
           store_pending ->
           st[side] = ESTABLISHED;  /* then, on data, the data branch as on ESTABLISHED */
           if
           :: a == 0 -> data_branch(side, sq, m)
           :: else -> skip
           fi;
           store_pending = 0;
           s = 0; a = 0; sq = 0; an = 0; m = 0; ack_number = 0
       }
    od
#else
end:
    do
    :: atomic {
           net[side]?s, a, sq, an, m -> process(side, s, a, sq, an, m);
           s = 0; a = 0; sq = 0; an = 0; m = 0; ack_number = 0
       }
    od
#endif
}

/* zavik_send: two copies at once, then one a period while WAITING.  With
 * RETRIES it may give up: failed says it returned -1. */
inline zavik_send(side, m) {
    assert(st[side] == ESTABLISHED);
    sq = loc[side];
    send(1 - side, 0, 0, sq, NONE, m);
    loc[side] = (loc[side] + 1) % 2;
    st[side] = WAITING;
    send(1 - side, 0, 0, sq, NONE, m);
#ifdef RETRIES
    do
    :: RESEND(st[side] == WAITING && PERIOD_OVER(1 - side)) -> send(1 - side, 0, 0, sq, NONE, m)
    :: atomic { st[side] == ESTABLISHED -> resent = 0; answered[side] = 0 }; break
    :: SEND_GIVE_UP(side); gave_up = 1; break
    od;
    if
    :: !failed -> assert(taken[1 - side] > m)  /* the wait ends only once the peer took the message */
    :: else -> skip
    fi
#else
    do
    :: st[side] == WAITING && PERIOD_OVER(1 - side) -> send(1 - side, 0, 0, sq, NONE, m)
    :: st[side] == ESTABLISHED -> break
    od;
    assert(taken[1 - side] > m)  /* the wait ends only once the peer took the message */
#endif
}

#ifdef RETRIES
/* A message sent until one zavik_send returns its size, or -1 on a socket
 * that is no longer ESTABLISHED: a further zavik_send would end the process,
 * so the program stops (failed stays set).  A caller that tries the message
 * again after -1 on an ESTABLISHED socket is the one the engine warns of: the
 * model has the engine's socket CLOSED after every give-up, so it never
 * does; a variant that leaves it ESTABLISHED has the message twice. */
inline send_message(side, m) {
    do
    :: zavik_send(side, m);
       if
       :: !failed -> break
       :: failed && st[side] != ESTABLISHED -> break
       :: failed && st[side] == ESTABLISHED -> failed = 0; answered[side] = 0  /* tried again */
       fi
    od
}

/* zavik_recv has no limit of its own: once the peer has given up and ended,
 * the message may never come, and the program may stop waiting (its user
 * ends it).  Every other wait ends by itself. */
#define RECV(side, v, peer_done) \
    if \
    :: app[side]?v \
    :: gave_up && peer_done -> goto over \
    fi
#endif

proctype client() {
    byte m, sq, answer;
#ifdef RETRIES
    byte resent;
    bit failed;
#endif
    /* zavik_connect: a SYN now, then one a period while SYN_SENT */
    has_peer[0] = 1;
    loc[0] = 0;
    st[0] = SYN_SENT;
    send(1, 1, 0, loc[0], NONE, NONE);
    do
    :: RESEND(st[0] == SYN_SENT && PERIOD_OVER(1)) -> send(1, 1, 0, loc[0], NONE, NONE)
#ifdef RETRIES
    :: atomic { st[0] == ESTABLISHED -> resent = 0; answered[0] = 0 }; break
    :: atomic { st[0] == SYN_SENT && resent == RETRIES && PERIOD_OVER(1) ->
           st[0] = IDLE;
           assert(!answered[0]) };  /* zavik_connect returns -1: the SYN-ACK never came */
       gave_up = 1;
       goto over
#else
    :: st[0] == ESTABLISHED -> break
#endif
    od;
    for (m : 0 .. NMSG - 1) {
#ifdef RETRIES
        send_message(0, m);
        if
        :: failed -> goto over
        :: else -> RECV(0, answer, sdone)
        fi;
#else
        zavik_send(0, m);
        app[0]?answer;
#endif
        assert(answer == m)  /* in order, once each */
    }
#ifdef RETRIES
over:
#endif
    cdone = 1
}

proctype server() {
    byte m, sq, got;
#ifdef RETRIES
    byte resent;
    bit failed;
#endif
    for (m : 0 .. NMSG - 1) {
#ifdef RETRIES
        RECV(1, got, cdone);
        assert(got == m);  /* in order, once each */
        send_message(1, m);
        if
        :: failed -> goto over
        :: else -> skip
        fi
#else
        app[1]?got;
        assert(got == m);  /* in order, once each */
        zavik_send(1, m)
#endif
    }
#ifdef RETRIES
over:
#endif
    sdone = 1
}

init {
    atomic {
        st[1] = ACCEPTING;  /* zavik_bind, then zavik_accept */
        run reception(0);
        run reception(1);
        run server();
        run client()
#ifdef REORDER
        ; run reorderer()
#endif
    }
}

/* Every message delivered and every zavik_send returned; with RETRIES, every
 * call returns and both programs end (a zavik_recv whose peer gave up aside). */
ltl all_done { <> (cdone && sdone) }

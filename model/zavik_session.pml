/* ZAVIK session mode (session=1): numbered connections that late datagrams,
 * restarts and closes cannot fool.  model/session.md gives the design.
 *
 * Side 0 is the active side (client), side 1 the passive side (server).  The
 * client runs RUNS times one after the other, as a user starting the client
 * program again: each run connects with a fresh initial number, sends NMSG
 * messages (each zavik_send waits for its ACK) and closes; a run also ends
 * when a zavik_send gets a reset (it returns -1), or when the client crashes
 * (it loses its state; the next run is the restarted program).  The server
 * takes every message on its one passive socket and may crash once too
 * (it restarts ACCEPTING with nothing of its connection).
 *
 * Data flows one way, client to server, as with the two programs: the
 * receiving rules are the same on both sides, and an echo would multiply the
 * states without a new rule to check.
 *
 * The network loses (up to MAXLOSS datagrams), drops a datagram that meets a
 * full channel, and holds up to MAXLATE datagrams back and lets them go at any
 * later moment (others overtake them: reordering, and a datagram of a closed
 * or crashed connection arriving on the next one), releasing a held datagram
 * twice up to MAXDUP times (duplication).
 *
 * Initial numbers come from a small domain of well-spaced values: run r of
 * the client opens with 16 (r + 1), the server's j-th connection with
 * 128 + 16 j, so the numbers of two connections never meet (random 32-bit
 * numbers make that true but for a chance of about 2^-31 per late datagram:
 * two numbers a receiver takes, out of 2^32).
 * Only the distinctness of the values matters to the rules, so the order in
 * which they are picked loses no behaviour.  Time is abstracted as in
 * zavik.pml: a period ends at any moment (PACED: only once the channel to the
 * peer has drained, for the liveness checks).
 *
 * Ghost fields, never read by the rules: every datagram carries the run that
 * sent it, the server connection it belongs to and the message's index.
 *
 * Each of the following switches takes one rule away; each must fail:
 *   ANY_NUMBER        the receiver takes any data number as the next;
 *   REPLACE_ON_COPY   a SYN replaces the connection whatever its number, a copy
 *                     of the current SYN too (no initial-number check);
 *   REPLACE_AT_ONCE   a SYN with a new number replaces the connection at once,
 *                     without first asking the old peer (no challenge);
 *   ISN_REUSE         a restarted side opens with the number it used before;
 *   NO_REPLACEMENT    a SYN with a new number is ignored too (the default's
 *                     rule: a restarted client is never served);
 *   NO_SYN_ACK_CHECK  the client takes a SYN-ACK whatever its ack_num;
 *   NO_COMPLETION_CHECK  the server completes on any ACK or first data PDU;
 *   NO_RESET_CHECK    a reset ends a wait whatever its ack_num;
 *   NO_FIN_ACK_CHECK  a FIN-ACK ends the close whatever its ack_num;
 *   NO_RESET          a data PDU for no connection is dropped, not reset;
 *   NO_FIN_ACK_FOR_NO_CONNECTION  a FIN for no connection is dropped.
 *
 * SERVER_CLOSES=1 lets the server's program close its connection once (a
 * choice, at any moment it is ESTABLISHED), then open and bind a new socket
 * for the next client.  Each of these switches takes a FIN-ACK of the active
 * side away; each must fail:
 *   NO_FIN_ACK_IN_CLOSING          a client in CLOSING drops the server's FIN;
 *   NO_FIN_ACK_WITHOUT_CONNECTION  a client with no connection (CLOSED,
 *                                  SYN_SENT), or on another number, drops it.
 *
 * RETRIES=N adds the option retries: zavik_connect, zavik_send, zavik_close
 * and the SYN-ACK cycle give up after N resends, each in one step that looks
 * at the state and moves it only if the answer has not come meanwhile (the
 * engine's compare-and-swap).  The cycle counts the resends of the current
 * connection and gives up on that one only, as the engine's cycle, which
 * belongs to its connection.  Each variant must fail:
 *   SPLIT_SEND_GIVE_UP  zavik_send looks (WAITING), then stores CLOSED in a step
 *                       of its own: an ACK taken between the two is overwritten
 *                       and the acknowledged message reported lost;
 *   SPLIT_CYCLE_GIVE_UP the cycle finds its connection still SYN_RECEIVED in one
 *                       step and moves SYN_RECEIVED to ACCEPTING in the next:
 *                       if its connection ended and another opened between the
 *                       two, the other one is dropped.
 */

#ifndef NMSG
#define NMSG 2
#endif
#ifndef RUNS
#define RUNS 2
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
#ifndef CLIENT_CRASHES
#define CLIENT_CRASHES 1
#endif
#ifndef SERVER_CRASHES
#define SERVER_CRASHES 1
#endif
#ifndef CHAN_SIZE
#define CHAN_SIZE 2
#endif
#ifndef SERVER_CLOSES
#define SERVER_CLOSES 0
#endif
#define MAXCONN 7 /* server connections the numbering has room for */

#ifdef PACED
#define PERIOD_OVER(to) empty(net[to])
#else
#define PERIOD_OVER(to) true
#endif

#define NONE 255

#define IDLE 0
#define CLOSED 1
#define SYN_SENT 2
#define SYN_RECEIVED 3
#define ESTABLISHED 4
#define CLOSING 5
#define ACCEPTING 6
#define WAITING 7

#ifdef ISN_REUSE
#define CLIENT_ISN(rn) 16
#define SERVER_ISN(conn) 128
#else
#define CLIENT_ISN(rn) (16 * ((rn) + 1))
#define SERVER_ISN(conn) (128 + 16 * (conn))
#endif

/* The PDUs by kind; session.md gives their flags and fields. */
mtype = { SYN, SYN_ACK, ACK, DATA, FIN, FIN_ACK, RESET };

/* net[i] carries datagrams to side i: kind, seq_num, ack_num, and the ghost
 * fields run, conn, k */
chan net[2] = [CHAN_SIZE] of { mtype, byte, byte, byte, byte, byte };

/* the client */
byte cst = CLOSED;
byte crun;         /* the current run */
byte cisn, cnext;  /* its initial number, the number of its next PDU */
byte cpeer;        /* the server's initial number */
byte cconn = NONE; /* ghost: the server connection whose SYN-ACK it took */
byte ck;           /* ghost: index of the message in flight */
byte client_crashes;
bit cdone;
#ifdef RETRIES
bit answered;      /* ghost: the reception took the answer the call waits for */
#endif

/* the server */
byte sst = ACCEPTING;
byte sisn;         /* its initial number on the connection */
byte speer, sexp;  /* the client's initial number, the number it expects next */
byte sconn = NONE; /* ghost: the connection's id */
byte srun = NONE;  /* ghost: the client run whose SYN opened it */
byte nconn;        /* ghost: connections opened so far */
byte sinc;         /* ghost: the server's incarnation */
byte server_crashes;
byte server_closes;
bit sclosing;      /* the server's zavik_close has not returned */
#ifdef RETRIES
byte sresent;      /* the SYN-ACK cycle's, or the close's, resends on the connection */
#endif
#ifdef SPLIT_CYCLE_GIVE_UP
byte given_up_conn = NONE;  /* the connection a give-up found, before its move */
#endif

/* ghost record of each server connection and each run */
byte conn_inc[MAXCONN];  /* the server incarnation that opened it */
byte conn_run[MAXCONN];  /* the run whose SYN opened it */
bit conn_held[MAXCONN];  /* the client has taken its SYN-ACK */
#ifdef RETRIES
bit conn_given_up[MAXCONN];  /* the server's cycle gave it up */
#endif
byte delivered[RUNS];    /* messages of each run delivered */

/* the network */
byte losses, holds, dups;
byte held_to = NONE;     /* the side a held datagram goes to, or NONE */
mtype hkind;
byte hseq, hack, hrun, hconn, hk;

inline send(to, what, seq_num, ack_num, g_run, g_conn, g_k) {
    if
    :: nfull(net[to]) -> net[to]!what, seq_num, ack_num, g_run, g_conn, g_k  /* a UDP send never blocks */
    :: losses < MAXLOSS -> losses++  /* lost on the way */
    :: full(net[to]) -> skip        /* no room at the receiver */
    fi
}

#define CONNECTED(state) (state == SYN_RECEIVED || state == ESTABLISHED)

/* The server lets its connection go: the socket takes the next SYN. */
#ifdef RETRIES
#define SERVER_CLOSE_START sresent = 0;
#else
#define SERVER_CLOSE_START
#endif
#ifdef RETRIES
#define FORGET_CONNECTION sconn = NONE; srun = NONE; sisn = 0; speer = 0; sexp = 0; sresent = 0
#else
#define FORGET_CONNECTION sconn = NONE; srun = NONE; sisn = 0; speer = 0; sexp = 0
#endif

/* ---- the server's reception ---- */

inline accept_syn(sq, rn) {
    assert(nconn < MAXCONN);
    sconn = nconn;
    nconn++;
    sisn = SERVER_ISN(sconn);
    speer = sq;
    sexp = sq + 1;
    srun = rn;
    conn_inc[sconn] = sinc;
    conn_run[sconn] = rn;
#ifdef RETRIES
    sresent = 0;
#endif
    sst = SYN_RECEIVED;
    send(0, SYN_ACK, sisn, sexp, srun, sconn, 0)
}

/* A SYN with another number on a connected socket: the old peer is asked
 * with the connection's own numbers (its SYN-ACK, or an ACK).  A restarted
 * client has no connection and answers with a reset, which frees the
 * socket for its next SYN; a live client ignores the question. */
inline challenge() {
    if
    :: sst == SYN_RECEIVED -> send(0, SYN_ACK, sisn, sexp, srun, sconn, 0)
    :: sst == ESTABLISHED -> send(0, ACK, sisn + 1, sexp, srun, sconn, 0)
    fi
}

inline on_syn(sq, rn) {
    if
    :: sst == ACCEPTING -> accept_syn(sq, rn)
#if defined(REPLACE_ON_COPY)
    :: CONNECTED(sst) -> accept_syn(sq, rn)
#elif defined(REPLACE_AT_ONCE)
    :: CONNECTED(sst) && sq != speer -> accept_syn(sq, rn)
#elif defined(NO_REPLACEMENT)
    :: CONNECTED(sst) -> skip
#else
    :: CONNECTED(sst) && sq != speer -> challenge()
#endif
    :: else -> skip  /* a copy of the current SYN */
    fi
}

#ifdef NO_COMPLETION_CHECK
#define SHOWS_SYN_ACK(an) true
#else
#define SHOWS_SYN_ACK(an) (an == sisn + 1)
#endif

inline complete() {
    assert(conn_held[sconn]);  /* the client holds this connection's SYN-ACK */
    sst = ESTABLISHED
#ifdef RETRIES
    ; sresent = 0
#endif
}

inline deliver(rn, conn, k) {
    assert(rn == srun && conn == sconn);  /* none from an earlier connection */
    assert(k == delivered[rn]);           /* in order, none twice, none skipped */
    delivered[rn]++
}

inline reset(sq) {
#ifdef NO_RESET
    skip
#else
    send(0, RESET, NONE, sq, NONE, NONE, 0)
#endif
}

inline on_data(sq, an, rn, conn, k) {
    if
    :: sst == SYN_RECEIVED && sq == sexp && SHOWS_SYN_ACK(an) -> complete()
    :: else -> skip
    fi;
    if
    :: sst == ESTABLISHED ->
        if
#ifdef ANY_NUMBER
        :: true ->
#else
        :: sq == sexp ->
#endif
            sexp = sq + 1;
            send(0, ACK, sisn + 1, sexp, srun, sconn, 0);
            deliver(rn, conn, k)
        :: sq == sexp - 1 -> send(0, ACK, sisn + 1, sexp, srun, sconn, 0)  /* the copy of the last */
        :: else -> skip  /* neither the next nor the last: no reply */
        fi
    :: sst == CLOSING ->  /* its own close: takes nothing new */
        if
        :: sq == sexp - 1 -> send(0, ACK, sisn + 1, sexp, srun, sconn, 0)  /* the copy of the last */
        :: else -> skip
        fi
    :: sst == CLOSED -> skip  /* closed by its program: no connection, no reply */
    :: else -> reset(sq)  /* no connection that this PDU belongs to */
    fi
}

inline on_fin(sq) {
    if
    :: CONNECTED(sst) && sq == sexp ->
        sst = ACCEPTING;  /* closed: the socket takes the next SYN */
        FORGET_CONNECTION;
        send(0, FIN_ACK, NONE, sq + 1, NONE, NONE, 0)
#ifdef NO_FIN_ACK_FOR_NO_CONNECTION
    :: CONNECTED(sst) && sq != sexp -> send(0, FIN_ACK, NONE, sq + 1, NONE, NONE, 0)
    :: else -> skip
#else
    :: else -> send(0, FIN_ACK, NONE, sq + 1, NONE, NONE, 0)  /* not this connection's: acknowledged, nothing changes */
#endif
    fi
}

/* The server's own close is over: the client no longer holds the
 * connection open (it closed it, or is closing it too). */
#define CLIENT_HOLDS_SCONN (cconn == sconn && (cst == ESTABLISHED || cst == WAITING))
inline close_returns() {
    assert(!CLIENT_HOLDS_SCONN);
    sclosing = 0;
    sst = CLOSED
}

/* A reset from the peer ends the connection when it answers one of the
 * numbers the server used on it: its SYN-ACK's, its ACKs' or its FIN's. */
inline on_reset(an) {
    if
    :: CONNECTED(sst) && an >= sisn && an <= sisn + 1 ->
        sst = ACCEPTING;
        FORGET_CONNECTION
    :: sst == CLOSING && an >= sisn && an <= sisn + 1 -> close_returns()  /* zavik_close returns 0 */
    :: else -> skip
    fi
}

/* The FIN-ACK of the server's own FIN (numbered sisn + 1) ends its close. */
#define SERVER_ANSWERS_FIN(an) (an == sisn + 2)
inline on_server_fin_ack(an) {
    if
    :: sst == CLOSING && SERVER_ANSWERS_FIN(an) -> close_returns()  /* zavik_close returns 0 */
    :: else -> skip
    fi
}

inline server_process(kind, sq, an, rn, conn, k) {
    if
    :: kind == SYN -> on_syn(sq, rn)
    :: kind == ACK -> if
                      :: sst == SYN_RECEIVED && SHOWS_SYN_ACK(an) -> complete()
                      :: else -> skip
                      fi
    :: kind == DATA -> on_data(sq, an, rn, conn, k)
    :: kind == FIN -> on_fin(sq)
    :: kind == FIN_ACK -> on_server_fin_ack(an)
    :: kind == RESET -> on_reset(an)
    :: else -> skip
    fi
}

/* ---- the client's reception ---- */

#ifdef NO_SYN_ACK_CHECK
#define ANSWERS_SYN(an) true
#else
#define ANSWERS_SYN(an) (an == cisn + 1)
#endif
#ifdef NO_RESET_CHECK
#define IN_OWN_NUMBERS(an) true
#else
#define IN_OWN_NUMBERS(an) (an >= cisn && an <= cnext)
#endif
#ifdef NO_FIN_ACK_CHECK
#define ANSWERS_FIN(an) true
#else
#define ANSWERS_FIN(an) (an == cnext + 1)
#endif

#define CLIENT_CONNECTED (cst == ESTABLISHED || cst == WAITING || cst == CLOSING)
/* the server holds the client's current connection */
#define SERVER_HOLDS (sconn == cconn && CONNECTED(sst))

inline on_syn_ack(sq, an, conn) {
    if
    :: cst == SYN_SENT && ANSWERS_SYN(an) ->
        assert(conn_run[conn] == crun);  /* the answer to this run's SYN */
        cpeer = sq;
        cconn = conn;
        conn_held[conn] = 1;
        cst = ESTABLISHED;
#ifdef RETRIES
        answered = 1;
#endif
        send(1, ACK, cnext, cpeer + 1, crun, cconn, 0)
    :: CLIENT_CONNECTED && sq == cpeer && an == cisn + 1 ->
        send(1, ACK, cnext, cpeer + 1, crun, cconn, 0)  /* the connection ACK was lost */
    :: (cst == SYN_SENT && !ANSWERS_SYN(an)) || cst == CLOSED ->
        send(1, RESET, NONE, sq, NONE, NONE, 0)  /* no such connection here */
    :: else -> skip  /* a late one of an earlier connection */
    fi
}

inline on_ack(sq, an) {
    if
    :: cst == WAITING && an == cnext ->
        assert(delivered[crun] > ck);  /* the wait ends once the server has the message */
        cst = ESTABLISHED
#ifdef RETRIES
        ; answered = 1
#endif
    :: cst == SYN_SENT || cst == CLOSED -> send(1, RESET, NONE, sq, NONE, NONE, 0)
    :: else -> skip
    fi
}

inline on_client_reset(an) {
    if
    :: (cst == WAITING || cst == ESTABLISHED) && IN_OWN_NUMBERS(an) ->
#ifdef RETRIES
        /* only a restarted server, or one whose cycle gave the connection up, resets a live connection */
        assert(sinc != conn_inc[cconn] || conn_given_up[cconn]);
#else
        assert(sinc != conn_inc[cconn]);  /* only a restarted server resets a live connection */
#endif
        cst = CLOSED
    :: cst == CLOSING && IN_OWN_NUMBERS(an) ->
        assert(!SERVER_HOLDS);
        cst = CLOSED
    :: else -> skip
    fi
}

inline on_fin_ack(an) {
    if
    :: cst == CLOSING && ANSWERS_FIN(an) ->
        assert(!SERVER_HOLDS);  /* the close ends once the server has let the connection go */
        cst = CLOSED
    :: else -> skip
    fi
}

/* The server's FIN (the server sends no data: it is numbered cpeer + 1).
 * On the connection, expected: it closes the client's socket; a waiting
 * zavik_send returns its size if the FIN acknowledges its message, -1
 * otherwise (the program ends the run either way).  Any other FIN is
 * answered with a FIN-ACK and changes nothing, as on the passive side: while
 * the client closes too (the FINs cross: the socket stays CLOSING until its
 * own FIN's answer), and when the client holds no connection (its FIN-ACK
 * was lost, or the server's FIN is a late one). */
inline on_client_fin(sq, an) {
    if
    :: (cst == ESTABLISHED || cst == WAITING) && sq == cpeer + 1 ->
        if
        :: cst == WAITING && an == cnext ->
            assert(delivered[crun] > ck)  /* a FIN acknowledges only a message the server has */
        :: else -> skip
        fi;
        cst = CLOSED;
        send(1, FIN_ACK, NONE, sq + 1, NONE, NONE, 0)
#ifdef NO_FIN_ACK_IN_CLOSING
    :: cst == CLOSING -> skip
#endif
#ifdef NO_FIN_ACK_WITHOUT_CONNECTION
    :: cst != CLOSING && !((cst == ESTABLISHED || cst == WAITING) && sq == cpeer + 1) -> skip
#endif
    :: else -> send(1, FIN_ACK, NONE, sq + 1, NONE, NONE, 0)
    fi
}

inline client_process(kind, sq, an, rn, conn, k) {
    if
    :: kind == SYN_ACK -> on_syn_ack(sq, an, conn)
    :: kind == ACK -> on_ack(sq, an)
    :: kind == RESET -> on_client_reset(an)
    :: kind == FIN_ACK -> on_fin_ack(an)
    :: kind == FIN -> on_client_fin(sq, an)
    :: else -> skip
    fi
}

/* Each PDU is processed to its end in one step, as in zavik.pml. */
proctype reception(bit side) {
    mtype kind;
    byte sq, an, rn, conn, k;
end:
    do
    :: atomic {
           net[side]?kind, sq, an, rn, conn, k ->
           printf("to %d: %e seq %d ack %d (run %d conn %d k %d)\n", side, kind, sq, an, rn, conn, k);
           if
           :: side == 0 -> client_process(kind, sq, an, rn, conn, k)
           :: side == 1 -> server_process(kind, sq, an, rn, conn, k)
           fi;
           kind = 0; sq = 0; an = 0; rn = 0; conn = 0; k = 0
       }
    od
}

/* ---- the applications ---- */

/* A resend of a wait; with RETRIES, counted against the limit. */
#ifdef RETRIES
#define LEFT && resent < RETRIES
#define COUNTED resent++;
#else
#define LEFT
#define COUNTED
#endif

/* Out of resends, the look one period after the last one: the call gives up
 * in the same step as it finds the answer missing, or the answer came.  A
 * connect or a send returns -1 only when no answer was taken. */
#define GIVE_UP(from, to) atomic { cst == from && resent == RETRIES && PERIOD_OVER(1) -> cst = to; assert(!answered) }
#ifdef SPLIT_SEND_GIVE_UP
#define SEND_GIVE_UP atomic { cst == WAITING && resent == RETRIES && PERIOD_OVER(1) }; atomic { cst = CLOSED; assert(!answered) }
#else
#define SEND_GIVE_UP GIVE_UP(WAITING, CLOSED)
#endif

/* A server that closes may close the client's socket between its calls:
 * zavik_send then returns -1 at once, and zavik_close returns 0 without a
 * FIN.  (Without the server's close only a reset does that, and the model
 * lets the call go on until its wait sees the state.) */
#if SERVER_CLOSES
/* zavik_connect returns 0 once the SYN-ACK was taken, even if the socket
 * was closed again before its look: the next send says so */
#define CONNECT_ANSWERED (cst == ESTABLISHED || cst == CLOSED)
#define STILL_CONNECTED && cst == ESTABLISHED
/* the move to WAITING, as the engine's compare-and-swap: the reception may
 * have closed the socket since the look; the send then returns -1 after its
 * first copy */
#define ANNOUNCE_WAITING if :: cst == ESTABLISHED -> cst = WAITING :: else -> skip fi
#define SECOND_COPY if :: cst != CLOSED -> send(1, DATA, cnext - 1, cpeer + 1, crun, cconn, k) :: else -> skip fi
#else
#define CONNECT_ANSWERED (cst == ESTABLISHED)
#define STILL_CONNECTED
#define ANNOUNCE_WAITING cst = WAITING
#define SECOND_COPY send(1, DATA, cnext - 1, cpeer + 1, crun, cconn, k)
#endif

/* the client program dies and is started again: it remembers nothing */
#define CLIENT_CRASH atomic { client_crashes < CLIENT_CRASHES -> client_crashes++; cst = CLOSED; goto run_over }

proctype client() {
    byte k;
#ifdef RETRIES
    byte resent;
#endif
    do
    :: crun < RUNS ->
        /* zavik_connect */
        atomic {
            cisn = CLIENT_ISN(crun);
            cnext = cisn + 1;
            cst = SYN_SENT;
            send(1, SYN, cisn, 0, crun, NONE, 0)
        }
        do
        :: atomic { cst == SYN_SENT && PERIOD_OVER(1) LEFT -> COUNTED send(1, SYN, cisn, 0, crun, NONE, 0) }
#ifdef RETRIES
        :: atomic { CONNECT_ANSWERED -> resent = 0; answered = 0 }; break
        :: GIVE_UP(SYN_SENT, IDLE); goto run_over  /* zavik_connect returns -1 */
#else
        :: CONNECT_ANSWERED -> break
#endif
        :: CLIENT_CRASH
        od;
        /* zavik_send of each message: two copies, then one a period */
        k = 0;
        do
#if SERVER_CLOSES
        :: k < NMSG && cst == CLOSED -> goto run_over  /* closed by the server: -1 */
#endif
        :: k < NMSG STILL_CONNECTED ->
            atomic {
                send(1, DATA, cnext, cpeer + 1, crun, cconn, k);
                ck = k;
                cnext++;
                ANNOUNCE_WAITING
            }
            SECOND_COPY;
            do
            :: atomic { cst == WAITING && PERIOD_OVER(1) LEFT -> COUNTED send(1, DATA, cnext - 1, cpeer + 1, crun, cconn, k) }
#ifdef RETRIES
            :: atomic { cst == ESTABLISHED -> k++; resent = 0; answered = 0 }; break
            :: SEND_GIVE_UP; goto run_over  /* zavik_send returns -1 */
#else
            :: cst == ESTABLISHED -> k++; break
#endif
            :: cst == CLOSED -> goto run_over  /* reset: zavik_send returns -1 */
            :: CLIENT_CRASH
            od
        :: k == NMSG -> break
        od;
        /* zavik_close: a FIN, then one a period until answered */
#if SERVER_CLOSES
        atomic {
            if
            :: cst == ESTABLISHED ->
                cst = CLOSING;
                send(1, FIN, cnext, cpeer + 1, crun, cconn, 0)
            :: else -> skip  /* closed by the server meanwhile: returns 0 */
            fi
        }
#else
        atomic {
            cst = CLOSING;
            send(1, FIN, cnext, cpeer + 1, crun, cconn, 0)
        }
#endif
        do
        :: atomic { cst == CLOSING && PERIOD_OVER(1) LEFT -> COUNTED send(1, FIN, cnext, cpeer + 1, crun, cconn, 0) }
        :: cst == CLOSED -> break
#ifdef RETRIES
        :: atomic { cst == CLOSING && resent == RETRIES && PERIOD_OVER(1) -> cst = CLOSED }; break  /* -1 */
#endif
        :: CLIENT_CRASH
        od;
run_over:
#ifdef RETRIES
        atomic { k = 0; ck = 0; cpeer = 0; cconn = NONE; cisn = 0; cnext = 0; resent = 0; answered = 0; crun++ }
#else
        atomic { k = 0; ck = 0; cpeer = 0; cconn = NONE; cisn = 0; cnext = 0; crun++ }
#endif
    :: crun == RUNS -> break
    od;
    cdone = 1
}

/* The rest of the world, as one process so that fairness between processes
 * stays cheap to check: the server's SYN-ACK cycle, its crash, and a network
 * that holds a datagram back and lets it go later, once or twice.  The
 * crash and the network's steps are bounded, so under weak fairness the
 * cycle still resends. */
proctype world() {
end:
    do
#ifdef RETRIES
    :: atomic { sst == SYN_RECEIVED && PERIOD_OVER(0) && sresent < RETRIES ->
           sresent++;
           send(0, SYN_ACK, sisn, sexp, srun, sconn, 0) }
#ifdef SPLIT_CYCLE_GIVE_UP
    :: atomic { sst == SYN_RECEIVED && sresent == RETRIES && PERIOD_OVER(0) && given_up_conn == NONE ->
           given_up_conn = sconn }
    :: atomic { given_up_conn != NONE ->
           if
           :: sst == SYN_RECEIVED -> conn_given_up[given_up_conn] = 1; sst = ACCEPTING; FORGET_CONNECTION
           :: else -> skip
           fi;
           given_up_conn = NONE }
#else
    :: atomic { sst == SYN_RECEIVED && sresent == RETRIES && PERIOD_OVER(0) ->  /* the cycle gives up */
           conn_given_up[sconn] = 1;
           sst = ACCEPTING;
           FORGET_CONNECTION }
#endif
#else
    :: atomic { sst == SYN_RECEIVED && PERIOD_OVER(0) -> send(0, SYN_ACK, sisn, sexp, srun, sconn, 0) }
#endif
#if SERVER_CLOSES
    /* The server's program closes the connection it accepted (a choice, at
     * most SERVER_CLOSES times): zavik_close moves ESTABLISHED to CLOSING
     * and sends a FIN numbered own_next with ack_num = expected, then one a
     * period until the FIN-ACK (ack_num sisn + 2) or a reset in window. */
    :: atomic { server_closes < SERVER_CLOSES && sst == ESTABLISHED ->
           server_closes++;
           sclosing = 1;
           sst = CLOSING;
           SERVER_CLOSE_START
           send(0, FIN, sisn + 1, sexp, srun, sconn, 0) }
#ifdef RETRIES
    :: atomic { sst == CLOSING && PERIOD_OVER(0) && sresent < RETRIES ->
           sresent++;
           send(0, FIN, sisn + 1, sexp, srun, sconn, 0) }
    :: atomic { sst == CLOSING && sresent == RETRIES && PERIOD_OVER(0) ->  /* zavik_close returns -1 */
           conn_given_up[sconn] = 1;
           sclosing = 0;
           sst = CLOSED }
#else
    :: atomic { sst == CLOSING && PERIOD_OVER(0) -> send(0, FIN, sisn + 1, sexp, srun, sconn, 0) }
#endif
    /* Its close returned: the program opens a new socket on its port and
     * binds it, which waits for the next client. */
    :: atomic { sst == CLOSED -> sst = ACCEPTING; FORGET_CONNECTION }
#endif
    :: atomic {
           server_crashes < SERVER_CRASHES ->  /* the server program dies and is started again */
           server_crashes++;
           sinc++;
           sclosing = 0;
           sst = ACCEPTING;
           FORGET_CONNECTION
       }
    :: atomic { held_to == NONE && holds < MAXLATE && nempty(net[0]) ->
           net[0]?hkind, hseq, hack, hrun, hconn, hk; held_to = 0; holds++ }
    :: atomic { held_to == NONE && holds < MAXLATE && nempty(net[1]) ->
           net[1]?hkind, hseq, hack, hrun, hconn, hk; held_to = 1; holds++ }
    :: atomic { held_to != NONE && nfull(net[held_to]) ->
           net[held_to]!hkind, hseq, hack, hrun, hconn, hk;
           if
           :: dups < MAXDUP -> dups++  /* kept for a second release */
           :: true -> held_to = NONE; hkind = 0; hseq = 0; hack = 0; hrun = 0; hconn = 0; hk = 0
           fi }
    od
}

init {
    atomic {
        run reception(0);
        run reception(1);
        run world();
        run client()
    }
}

/* Every run ends: each connects, and each close returns (the server's too). */
#if SERVER_CLOSES
ltl all_done { <> (cdone && !sclosing) }
#else
ltl all_done { <> cdone }
#endif

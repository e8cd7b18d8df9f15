// The narrated trace: every fixed line of the engine, and the printers of
// PDU, socket and address blocks.
#include "trace.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "api/zavik_core.h"
#include "console.h"
#include "event_log.h"
#include "failure.h"
#include "observer.h"
#include "trace_output.h"

namespace zavik::trace {

namespace {

// Takes the wording from the event log, so a socket block here and the log name a protocol state
// alike.
const char* state_text(const protocol_state& state) { return zavik::event_log::state_name(state); }

using trace_output::line;

}  // namespace

// A null stream means no trace, and the block is skipped whole. The prefix must be a real string,
// since it goes through %s.
void print_pdu(std::FILE* out, const zavik_pdu& pdu, const char* prefix) {
    if (out == nullptr) return;
    std::fprintf(out, "------------------------------------------\n%s\n", prefix);
    std::fprintf(out, "Source Port: %hu\n", pdu.header.source_port);
    std::fprintf(out, "Destination Port: %hu\n", pdu.header.dest_port);
    std::fprintf(out, "Sequence Number: %u\n", pdu.header.seq_num);
    std::fprintf(out, "Acknowledgment Number: %u\n", pdu.header.ack_num);
    std::fprintf(out, "SYN Flag: %d\n", pdu.header.syn);
    std::fprintf(out, "ACK Flag: %d\n", pdu.header.ack);
    std::fprintf(out, "FIN Flag: %d\n", pdu.header.fin);
    // The size is printed as the PDU states it, whether or not there is data behind it, so a null
    // payload still shows the size it came with.
    std::fprintf(out, "Payload Size: %d\n", pdu.payload.size);
    if (pdu.payload.data != nullptr) {
        // The data is handed over together with its size. A plain %s would read on until a NUL,
        // which a payload need not contain.
        zavik::console::print_received_text(out, "Payload Data: ", pdu.payload.data, pdu.payload.size, "\n");
    } else {
        line(out, "Payload Data is NULL");
    }
    line(out, "----------------------------------");
}

// Reads the state and port straight from the struct, so it must be given a copy nobody else is
// changing: snapshot makes one for a table entry, and display_enhanced_socket gets one by value.
void print_socket(std::FILE* out, const enhanced_socket& sock, const char* prefix) {
    if (out == nullptr) return;
    const zavik_sock_addr& local = sock.socket.addr;
    const zavik_sock_addr& remote = sock.dist_addr;
    line(out, "----------------------------------");
    line(out, prefix);
    std::fprintf(out, "Socket File Descriptor: %d\n", sock.socket.fd);
    std::fprintf(out, "Socket Protocol State: %s\n", state_text(sock.socket.state));
    // With %.*s the int before the pointer caps how many characters are read, so the address is
    // printed by its size and needs no terminating NUL. The two arguments must stay in this order,
    // precision first.
    std::fprintf(out, "Socket Address IP: %.*s\n", bounded(local.ip_addr_size, local.ip_addr),
                 text_or_empty(local.ip_addr));
    std::fprintf(out, "Socket Address Port: %hu\n", local.port);
    std::fprintf(out, "Remote Address IP: %.*s\n", bounded(remote.ip_addr_size, remote.ip_addr),
                 text_or_empty(remote.ip_addr));
    std::fprintf(out, "Remote Address Port: %hu\n", remote.port);
    // The casts match %d, so a number past the range of int shows as negative: 4294967295 comes
    // out as -1, where print_pdu with %u would show it in full.
    std::fprintf(out, "Local Sequence Number: %d\n", static_cast<int>(sock.NoSeqLoc));
    std::fprintf(out, "Remote Sequence Number: %d\n", static_cast<int>(sock.NoSeqDist));
    line(out, "----------------------------------");
}

// Tests the stream itself, so syn_received and session_syn_received can call it without a test of
// their own.
void print_address(std::FILE* out, const zavik_sock_addr& addr, const char* prefix) {
    if (out == nullptr) return;
    line(out, prefix);
    std::fprintf(out, "IP Address: %.*s\n", bounded(addr.ip_addr_size, addr.ip_addr), text_or_empty(addr.ip_addr));
    std::fprintf(out, "Port: %hu\n", addr.port);
}

using engine::load_port;
using engine::load_state;

// Copies field by field, so that the state and port are read through load_state and load_port, the
// counterparts of the store_state and store_port that write them in a live entry. The copy is
// shallow: its address pointers still point at the entry's bytes, so it is good for printing at
// once and not for keeping. Fields left out, such as connection, keep their default value; a field
// newly added to print_socket must be added here too.
enhanced_socket snapshot(enhanced_socket& entry) {
    enhanced_socket copy;
    copy.socket.fd = entry.socket.fd;
    copy.socket.state = load_state(entry);
    copy.socket.addr.ip_addr = entry.socket.addr.ip_addr;
    copy.socket.addr.ip_addr_size = entry.socket.addr.ip_addr_size;
    copy.socket.addr.port = load_port(entry);
    copy.dist_addr = entry.dist_addr;
    copy.NoSeqLoc = entry.NoSeqLoc;
    copy.NoSeqDist = entry.NoSeqDist;
    copy.owner = entry.owner;
    return copy;
}

void call(std::FILE* out, const char* name) {
    if (out != nullptr) std::fprintf(out, "[ZAVIK] Appel de la fonction: %s\n", name);
}
// Differs from call only in spacing, one space before the colon and two after it.
// trace_narrator::call_made picks it by name.
void close_call(std::FILE* out) {
    if (out != nullptr) std::fprintf(out, "[ZAVIK] Appel de la fonction :  %s\n", "zavik_close");
}

void socket_state(std::FILE* out, enhanced_socket& entry) {
    // The null test comes before the snapshot, so a silent trace does not read the entry at all.
    if (out != nullptr) print_socket(out, snapshot(entry), "état du socket");
}
void bound_socket(std::FILE* out, enhanced_socket& entry) {
    if (out != nullptr) print_socket(out, snapshot(entry), "");
}

// Prints three blocks in a fixed order: the socket, the SYN, then the address it goes to. That
// address is the caller's argument and not the entry's dist_addr.
void connect_started(std::FILE* out, enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& addr) {
    if (out == nullptr) return;
    socket_state(out, entry);
    print_pdu(out, syn, "envoi du pdu :");
    std::fprintf(out, "À l'adresse :\n Remote Address IP: %.*s\n", bounded(addr.ip_addr_size, addr.ip_addr),
                 text_or_empty(addr.ip_addr));
    std::fprintf(out, "Remote Address Port: %hu\n", addr.port);
}

void connect_look(std::FILE* out) { line(out, "timeout"); }

void not_connected(std::FILE* out) {
    if (out == nullptr) return;
    line(out, "non non non, t\u2019es pas connecté ");
    std::fflush(out);  // the process ends at once
}

// The awaited PDU's name is set into the sentence: "ACK" with 3 resends gives "abandon : pas de
// PDU ACK recu apres 3 renvois".
void gave_up(std::FILE* out, const char* awaited, int resends) {
    if (out != nullptr) std::fprintf(out, "abandon : pas de PDU %s recu apres %d renvois\n", awaited, resends);
}
// Has a sentence of its own because the outcome differs from gave_up: the socket goes back to
// listening.
void gave_up_handshake(std::FILE* out, int resends) {
    if (out != nullptr)
        std::fprintf(out, "abandon : pas de PDU ACK de connexion recu apres %d renvois, socket de nouveau en ecoute\n",
                     resends);
}

void session_syn_received(std::FILE* out, const zavik_sock_addr& peer, std::uint32_t isn) {
    // Only this line needs the test for null; print_address makes its own.
    if (out != nullptr) std::fprintf(out, "PDU SYN recu (session, numero initial %u)\n", isn);
    print_address(out, peer, "à l'adresse:");
}
void peer_without_session(std::FILE* out) {
    line(out, "PDU SYN d'un pair sans session=1 : ignore, les deux cotes doivent fixer session=1");
}
void challenge_sent(std::FILE* out) { line(out, "PDU SYN d'une autre connexion : question a l'ancien pair"); }
void data_out_of_window(std::FILE* out) { line(out, "PDU dat hors fenetre : ignore sans reponse"); }
void fin_sent(std::FILE* out) { line(out, "PDU FIN envoyé"); }
void fin_received(std::FILE* out) { line(out, "PDU FIN recu, connexion fermee"); }
void fin_ack_sent(std::FILE* out) { line(out, "PDU FIN ACK envoyé"); }
void fin_ack_received(std::FILE* out) { line(out, "PDU FIN ACK recu, fermeture terminee"); }
void reset_sent(std::FILE* out) { line(out, "PDU RESET envoyé : aucune connexion pour ce PDU"); }
void reset_received(std::FILE* out) { line(out, "PDU RESET recu, connexion reinitialisee par le pair"); }
// For a send given up because its connection was lost. send_without_connection is the line for a
// call that finds the connection already gone.
void send_failed_connection_lost(std::FILE* out) {
    line(out, "abandon : connexion perdue (reinitialisee, fermee ou remplacee par le pair)");
}
void send_without_connection(std::FILE* out) {
    line(out, "zavik_send : plus de connexion (reinitialisee ou fermee par le pair)");
}

void window_full(std::FILE* out) { line(out, "fenetre pleine : zavik_send attend une place"); }
void window_resent(std::FILE* out) {
    line(out, "delai expire : la fenetre est renvoyee depuis le plus ancien message");
}
void data_held(std::FILE* out) { line(out, "PDU dat en avance : garde jusqu'a l'arrivee des precedents"); }
// Messages count from 1 here, as a user counts the lines sent.
void message_lost(std::FILE* out, bool on_standard_error, std::uint64_t order, std::uint32_t number) {
    // Large enough for the longest message: 65 fixed characters, up to 20 digits of order and 10
    // of number make 95, plus the NUL. A longer sentence would be cut by snprintf, not overrun the
    // buffer.
    char text[160];
    // The order counts from 0, hence the + 1: order 0 is told as message 1. The number is printed
    // unchanged. The cast is there because %llu wants unsigned long long, which std::uint64_t is
    // not on every platform.
    std::snprintf(text, sizeof text, "message %llu (number %u) was never acknowledged: the connection is lost",
                  static_cast<unsigned long long>(order) + 1, number);
    // The finished text goes in as an argument of "%s", never as the format itself. The return
    // keeps the message from also being written to out.
    if (on_standard_error) return zavik::failure::say("%s", text);
    if (out != nullptr) std::fprintf(out, "%s\n", text);
}

void send_ended_by_close(std::FILE* out) { line(out, "zavik_send : socket ferme pendant l'attente de son ACK"); }
void send_while_sending(std::FILE* out) { line(out, "zavik_send : un envoi attend deja son ACK sur ce socket"); }

void recv_takes(std::FILE* out) { line(out, "procède au app_buffer_get"); }
void recv_took(std::FILE* out) { line(out, "payload récupéré"); }

void pdu_received(std::FILE* out, const zavik_pdu& pdu) { print_pdu(out, pdu, "pdu reçu"); }
void socket_not_found(std::FILE* out) { line(out, "socket non trouvé"); }

void syn_received(std::FILE* out, const zavik_sock_addr& peer) {
    line(out, "PDU SYN recu");
    print_address(out, peer, "à l'adresse:");
}

void syn_ack_sent(std::FILE* out) { line(out, "PDU SYN ACK envoyé"); }
// Keeps the stream parameter it does not use so that it fits the printer type and line_of can
// return it like the others.
void syn_ack_cycle_not_started(std::FILE* /*out: said on standard error*/) {
    zavik::failure::say("cannot start the SYN-ACK cycle: a lost SYN-ACK is not resent");
}
void syn_ack_received(std::FILE* out) { line(out, "PDU SYN ACK recu"); }
void connection_ack_sent(std::FILE* out) { line(out, "PDU ACK de connexion envoyé"); }
void syn_ack_received_again(std::FILE* out) { line(out, "PDU SYN ACK recu a nouveau"); }
void connection_ack_received(std::FILE* out) { line(out, "PDU ACK de connexion recu, connexion etablie"); }
void data_received(std::FILE* out) { line(out, "PDU dat recu "); }
void copy_acknowledged_again(std::FILE* out) { line(out, "copie deja recue, acquittee a nouveau sans livraison"); }
void data_delivered(std::FILE* out) { line(out, "data in the buffer"); }
void data_refused_buffer_full(std::FILE* out) {
    line(out, "PDU dat recu, tampon applicatif plein : ni livre ni acquitte");
}

}  // namespace zavik::trace

// The C calls print onto the process's trace, with the stream asked for at each call; a null
// stream makes them do nothing.
extern "C" void display_zavik_pdu(zavik_pdu pdu, const char* prefix) {
    zavik::trace::print_pdu(zavik::trace_output::stream(), pdu, prefix);
}
// The socket arrives by value, so it is printed without a snapshot.
extern "C" void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
    zavik::trace::print_socket(zavik::trace_output::stream(), sock, prefix);
}
extern "C" void display_zavik_sock_addr(zavik_sock_addr addr, const char* prefix) {
    zavik::trace::print_address(zavik::trace_output::stream(), addr, prefix);
}

namespace zavik::engine {

namespace {

// The trace as the observer's sink: each thing the engine tells, in the
// trace's words.
class trace_narrator final : public observer {
   public:
    // Onto the process's trace (trace_output.h), or onto a stream of its own
    // (null: nowhere).
    trace_narrator() = default;
    // Clears process_ even when own is null. A null own_ alone could not tell "nowhere" from "the
    // process's trace", and a silent narrator would start to write there.
    explicit trace_narrator(std::FILE* own) : own_(own), process_(false) {}

    void call_made(const char* name) override {
        // Compares the text, not the pointer, so the name may come from any string. The return
        // keeps the general line from following.
        if (std::strcmp(name, "zavik_close") == 0) return trace::close_call(out());  // its own variant of the line
        trace::call(out(), name);
    }
    // line_of gives a printer for every value, so the result is called without a null test.
    void step_taken(step what) override { line_of(what)(out()); }
    void pdu_arrived(const zavik_pdu& pdu) override { trace::pdu_received(out(), pdu); }
    void socket_created(enhanced_socket& entry) override { trace::socket_state(out(), entry); }
    void socket_bound(enhanced_socket& entry) override { trace::bound_socket(out(), entry); }
    void connect_started(enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& to) override {
        trace::connect_started(out(), entry, syn, to);
    }
    void syn_taken(const zavik_sock_addr& peer) override { trace::syn_received(out(), peer); }
    void session_syn_taken(const zavik_sock_addr& peer, std::uint32_t isn) override {
        trace::session_syn_received(out(), peer, isn);
    }
    // The trace:: is needed here and in the other members that share a printer's name: inside the
    // class, plain gave_up finds this member and hides the printer.
    void gave_up(const char* awaited, int resends) override { trace::gave_up(out(), awaited, resends); }
    void gave_up_handshake(int resends) override { trace::gave_up_handshake(out(), resends); }
    // The process's is said on standard error, as the calls' misuses are.
    void message_lost(int /*fd*/, std::uint64_t order, std::uint32_t number) override {
        trace::message_lost(out(), process_, order, number);
    }

   private:
    // Asked again for each event and never cached, so a change of the process's stream takes
    // effect from the next line on.
    std::FILE* out() const { return process_ ? trace_output::stream() : own_; }

    // Stands in for a null pointer, for steps that have no line.
    static void nothing(std::FILE* /*out*/) {}
    using printer = void (*)(std::FILE*);
    static printer line_of(step what) {
        // There is no default, so a compiler that warns about unhandled enumerators can point at a
        // step added without its line. Such a step would fall through to the return below and
        // print nothing.
        switch (what) {
            case step::none:
                return nothing;
            case step::connect_look:
                return trace::connect_look;
            case step::socket_not_found:
                return trace::socket_not_found;
            case step::syn_ack_sent:
                return trace::syn_ack_sent;
            case step::syn_ack_cycle_not_started:
                return trace::syn_ack_cycle_not_started;
            case step::syn_ack_received:
                return trace::syn_ack_received;
            case step::connection_ack_sent:
                return trace::connection_ack_sent;
            case step::syn_ack_received_again:
                return trace::syn_ack_received_again;
            case step::connection_ack_received:
                return trace::connection_ack_received;
            case step::data_received:
                return trace::data_received;
            case step::copy_acknowledged_again:
                return trace::copy_acknowledged_again;
            case step::data_delivered:
                return trace::data_delivered;
            case step::data_refused_buffer_full:
                return trace::data_refused_buffer_full;
            case step::peer_without_session:
                return trace::peer_without_session;
            case step::challenge_sent:
                return trace::challenge_sent;
            case step::data_out_of_window:
                return trace::data_out_of_window;
            case step::fin_sent:
                return trace::fin_sent;
            case step::fin_received:
                return trace::fin_received;
            case step::fin_ack_sent:
                return trace::fin_ack_sent;
            case step::fin_ack_received:
                return trace::fin_ack_received;
            case step::reset_sent:
                return trace::reset_sent;
            case step::reset_received:
                return trace::reset_received;
            case step::send_failed_connection_lost:
                return trace::send_failed_connection_lost;
            case step::send_without_connection:
                return trace::send_without_connection;
            case step::not_connected:
                return trace::not_connected;
            case step::recv_takes:
                return trace::recv_takes;
            case step::recv_took:
                return trace::recv_took;
            case step::send_while_sending:
                return trace::send_while_sending;
            case step::send_ended_by_close:
                return trace::send_ended_by_close;
            case step::window_full:
                return trace::window_full;
            case step::window_resent:
                return trace::window_resent;
            case step::data_held:
                return trace::data_held;
        }
        return nothing;
    }

    // Borrowed: the narrator never closes it, so whoever supplied the stream must keep it open as
    // long as the narrator is told things.
    std::FILE* own_ = nullptr;
    bool process_ = true;
};

}  // namespace

// Never destroyed, as the engine that tells it.
observer& trace_sink() {
    // The static is a reference to a heap object, so no destructor runs at exit and late events
    // still find the sink. The language makes the first call initialise it once, even when threads
    // race.
    static observer& sink = *new trace_narrator;
    return sink;
}

// Each call makes a separate narrator, owned by the caller. A null stream gives one that prints
// nothing.
std::unique_ptr<observer> trace_onto(std::FILE* out) { return std::make_unique<trace_narrator>(out); }

}  // namespace zavik::engine

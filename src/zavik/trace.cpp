// The narrated trace: every fixed line of the engine, and the printers of
// PDU, socket and address blocks.
#include "trace.h"

#include <cstdio>
#include <cstring>

#include "api/zavik_core.h"

namespace {

using zavik::trace::bounded;
using zavik::trace::text_or_empty;

constexpr const char* protocol_states[8] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                            "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

// Read as a plain integer: a record from outside may hold any value there.
const char* state_text(const protocol_state& state) {
    std::uint32_t index = 0;
    std::memcpy(&index, &state, sizeof index);
    return index < 8 ? protocol_states[index] : "UNKNOWN";
}

}  // namespace

extern "C" void display_zavik_pdu(zavik_pdu pdu, const char* prefix) {
    std::printf("------------------------------------------\n%s\n", prefix);
    std::printf("Source Port: %hu\n", pdu.header.source_port);
    std::printf("Destination Port: %hu\n", pdu.header.dest_port);
    std::printf("Sequence Number: %u\n", pdu.header.seq_num);
    std::printf("Acknowledgment Number: %u\n", pdu.header.ack_num);
    std::printf("SYN Flag: %d\n", pdu.header.syn);
    std::printf("ACK Flag: %d\n", pdu.header.ack);
    std::printf("FIN Flag: %d\n", pdu.header.fin);
    std::printf("Payload Size: %d\n", pdu.payload.size);
    if (pdu.payload.data != nullptr) {
        print_received_text("Payload Data: ", pdu.payload.data, pdu.payload.size, "\n");
    } else {
        std::puts("Payload Data is NULL");
    }
    std::puts("----------------------------------");
}

extern "C" void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
    const zavik_sock_addr& local = sock.socket.addr;
    const zavik_sock_addr& remote = sock.dist_addr;
    std::puts("----------------------------------");
    std::puts(prefix);
    std::printf("Socket File Descriptor: %d\n", sock.socket.fd);
    std::printf("Socket Protocol State: %s\n", state_text(sock.socket.state));
    std::printf("Socket Address IP: %.*s\n", bounded(local.ip_addr_size, local.ip_addr), text_or_empty(local.ip_addr));
    std::printf("Socket Address Port: %hu\n", local.port);
    std::printf("Remote Address IP: %.*s\n", bounded(remote.ip_addr_size, remote.ip_addr),
                text_or_empty(remote.ip_addr));
    std::printf("Remote Address Port: %hu\n", remote.port);
    std::printf("Local Sequence Number: %d\n", static_cast<int>(sock.NoSeqLoc));
    std::printf("Remote Sequence Number: %d\n", static_cast<int>(sock.NoSeqDist));
    std::puts("----------------------------------");
}

extern "C" void display_zavik_sock_addr(zavik_sock_addr addr, const char* prefix) {
    std::puts(prefix);
    std::printf("IP Address: %.*s\n", bounded(addr.ip_addr_size, addr.ip_addr), text_or_empty(addr.ip_addr));
    std::printf("Port: %hu\n", addr.port);
}

namespace zavik::trace {

using engine::load_port;
using engine::load_state;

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
    return copy;
}

void call(const char* name) { std::printf("[ZAVIK] Appel de la fonction: %s\n", name); }
void close_call() { std::printf("[ZAVIK] Appel de la fonction :  %s\n", "zavik_close"); }

void socket_state(enhanced_socket& entry) { display_enhanced_socket(snapshot(entry), "état du socket"); }
void bound_socket(enhanced_socket& entry) { display_enhanced_socket(snapshot(entry), ""); }

void connect_started(enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& addr) {
    socket_state(entry);
    display_zavik_pdu(syn, "envoi du pdu :");
    std::printf("À l'adresse :\n Remote Address IP: %.*s\n", bounded(addr.ip_addr_size, addr.ip_addr),
                text_or_empty(addr.ip_addr));
    std::printf("Remote Address Port: %hu\n", addr.port);
}

void connect_look() { std::puts("timeout"); }

void not_connected() {
    std::puts("non non non, t\u2019es pas connecté ");
    std::fflush(stdout);
}

void gave_up(const char* awaited, int resends) {
    std::printf("abandon : pas de PDU %s recu apres %d renvois\n", awaited, resends);
}
void gave_up_handshake(int resends) {
    std::printf("abandon : pas de PDU ACK de connexion recu apres %d renvois, socket de nouveau en ecoute\n", resends);
}

void session_syn_received(const zavik_sock_addr& peer, std::uint32_t isn) {
    std::printf("PDU SYN recu (session, numero initial %u)\n", isn);
    display_zavik_sock_addr(peer, "à l'adresse:");
}
void peer_without_session() {
    std::puts("PDU SYN d'un pair sans session=1 : ignore, les deux cotes doivent fixer session=1");
}
void challenge_sent() { std::puts("PDU SYN d'une autre connexion : question a l'ancien pair"); }
void data_out_of_window() { std::puts("PDU dat hors fenetre : ignore sans reponse"); }
void fin_sent() { std::puts("PDU FIN envoyé"); }
void fin_received() { std::puts("PDU FIN recu, connexion fermee"); }
void fin_ack_sent() { std::puts("PDU FIN ACK envoyé"); }
void fin_ack_received() { std::puts("PDU FIN ACK recu, fermeture terminee"); }
void reset_sent() { std::puts("PDU RESET envoyé : aucune connexion pour ce PDU"); }
void reset_received() { std::puts("PDU RESET recu, connexion reinitialisee par le pair"); }
void send_failed_connection_lost() {
    std::puts("abandon : connexion perdue (reinitialisee, fermee ou remplacee par le pair)");
}
void send_without_connection() { std::puts("zavik_send : plus de connexion (reinitialisee ou fermee par le pair)"); }

void recv_takes() { std::puts("procède au app_buffer_get"); }
void recv_took() { std::puts("payload récupéré"); }

void pdu_received(const zavik_pdu& pdu) { display_zavik_pdu(pdu, "pdu reçu"); }
void socket_not_found() { std::puts("socket non trouvé"); }

void syn_received(const zavik_sock_addr& peer) {
    std::puts("PDU SYN recu");
    display_zavik_sock_addr(peer, "à l'adresse:");
}

void syn_ack_sent() { std::puts("PDU SYN ACK envoyé"); }
void syn_ack_received() { std::puts("PDU SYN ACK recu"); }
void connection_ack_sent() { std::puts("PDU ACK de connexion envoyé"); }
void syn_ack_received_again() { std::puts("PDU SYN ACK recu a nouveau"); }
void connection_ack_received() { std::puts("PDU ACK de connexion recu, connexion etablie"); }
void data_received() { std::puts("PDU dat recu "); }
void copy_acknowledged_again() { std::puts("copie deja recue, acquittee a nouveau sans livraison"); }
void data_delivered() { std::puts("data in the buffer"); }
void data_refused_buffer_full() { std::puts("PDU dat recu, tampon applicatif plein : ni livre ni acquitte"); }

}  // namespace zavik::trace

/*
 * Supplies process_received_PDU, which turns each PDU into a self-contained record and appends it
 * to one process-wide list. A test thread sleeps in wait_for_records until the list is long
 * enough. Nothing here empties the list, so counts run from the start of the process.
 */
#include "recording_engine.h"

#include <condition_variable>
#include <mutex>

#include "api/zavik_core.h"

namespace zavik::test {
namespace {
// Never destroyed: the reception thread may still record during exit.
std::mutex& records_lock = *new std::mutex;
std::condition_variable& records_changed = *new std::condition_variable;
std::vector<recorded_pdu>& records = *new std::vector<recorded_pdu>;
}  // namespace

std::vector<recorded_pdu> wait_for_records(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(records_lock);
    // The condition is tested under the lock before sleeping, so earlier records count; at the
    // bound, fewer than count may be returned.
    records_changed.wait_for(guard, limit, [&] { return records.size() >= count; });
    return records;
}

}  // namespace zavik::test

extern "C" void process_received_PDU(zavik_pdu pdu, zavik_sock_addr addr) {
    using namespace zavik::test;
    recorded_pdu r{pdu.header.dest_port,
                   pdu.payload.size,
                   std::string(pdu.payload.data, pdu.payload.data + (pdu.payload.size > 0 ? pdu.payload.size : 0)),
                   pdu.payload.data == nullptr,
                   std::string(addr.ip_addr, addr.ip_addr + (addr.ip_addr_size > 0 ? addr.ip_addr_size - 1 : 0)),
                   addr.ip_addr_size,
                   addr.port};
    {
        std::lock_guard<std::mutex> guard(records_lock);
        records.push_back(r);
    }
    records_changed.notify_all();
}

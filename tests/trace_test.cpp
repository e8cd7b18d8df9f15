// The trace printers, against exact expected text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine.h"

namespace {

// Takes a plain function pointer, so the lambdas passed in cannot capture. Whatever they print,
// payload arrays included, has to be made inside them.
std::string printed(void (*print)()) {
    testing::internal::CaptureStdout();
    print();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A PDU block opens with the long rule and closes with the short one; a socket block has the short
// one at both ends.
const char* const long_rule = "------------------------------------------\n";
const char* const short_rule = "----------------------------------\n";

TEST(PduBlock, SynAboutToBeSentHasNoPayloadData) {
    const std::string text = printed([] {
        // Value initialisation leaves the payload pointer null and its size 0, which is what
        // brings out the "Payload Data is NULL" line.
        zavik_pdu syn{};
        syn.header = {0, 1234, 0, 0xFFFFFFFFu, 1, 0, 0};
        display_zavik_pdu(syn, "envoi du pdu :");
    });
    EXPECT_EQ(text, std::string(long_rule) +
                        "envoi du pdu :\nSource Port: 0\nDestination Port: 1234\nSequence Number: 0\n"
                        "Acknowledgment Number: 4294967295\nSYN Flag: 1\nACK Flag: 0\nFIN Flag: 0\n"
                        "Payload Size: 0\nPayload Data is NULL\n" +
                        short_rule);
}

TEST(PduBlock, ReceivedMessageStopsAtItsNul) {
    const std::string text = printed([] {
        static char payload[] = {'a', 'b', 'c', 'd', '\n', '\0'};
        zavik_pdu data{};
        data.header = {0, 1234, 1, 0xFFFFFFFFu, 0, 0, 0};
        // The size counts the NUL, yet the output ends before it: "abcd", the payload's newline,
        // then the newline of the block.
        data.payload = {payload, 6};
        display_zavik_pdu(data, "pdu reçu");
    });
    EXPECT_EQ(text, std::string(long_rule) +
                        "pdu reçu\nSource Port: 0\nDestination Port: 1234\nSequence Number: 1\n"
                        "Acknowledgment Number: 4294967295\nSYN Flag: 0\nACK Flag: 0\nFIN Flag: 0\n"
                        "Payload Size: 6\nPayload Data: abcd\n\n" +
                        short_rule);
}

TEST(PduBlock, BoundsThePayloadBySizeAndShowsFlagBytesUnsigned) {
    const std::string text = printed([] {
        static char payload[] = {'x', 'y', 'z'};  // no NUL anywhere
        zavik_pdu pdu{};
        // The extremes of the fields: 65535 for a 16-bit port, 4294967295 for a 32-bit sequence
        // number, and a SYN byte of 255, which would show as -1 if it were printed as signed.
        pdu.header = {65535, 0, 4294967295u, 0, 255, 2, 0};
        // With no terminator to stop at, only the size ends the text: 2 of the 3 bytes gives "xy".
        pdu.payload = {payload, 2};
        display_zavik_pdu(pdu, "p");
        // A negative size is shown as it is, but no byte is read. The data line is then empty
        // rather than "NULL", as the pointer itself is not null.
        pdu.payload = {payload, -3};
        display_zavik_pdu(pdu, "p");
    });
    EXPECT_NE(text.find("Sequence Number: 4294967295\n"), std::string::npos);
    EXPECT_NE(text.find("SYN Flag: 255\nACK Flag: 2\n"), std::string::npos);
    EXPECT_NE(text.find("Payload Data: xy\n"), std::string::npos);
    EXPECT_NE(text.find("Payload Size: -3\nPayload Data: \n"), std::string::npos);
}

TEST(SocketBlock, ShowsBoundedAddressesSignedCountersAndAnyState) {
    const std::string text = printed([] {
        static char local[] = "127.0.0.1-and-more";
        static char remote[] = "localhost";
        enhanced_socket entry{};
        entry.socket = {3, ESTABLISHED, {local, 9, 1234}};
        entry.dist_addr = {remote, 50, 0};  // larger than the text: stops at its NUL
        // 255 in a signed char is -1, and the block is expected to show -1.
        entry.NoSeqLoc = static_cast<signed char>(255);
        entry.NoSeqDist = 1;
        display_enhanced_socket(entry, "état du socket");
        const std::uint32_t out_of_range = 42;
        // Copying the bytes puts 42, which is expected to match no named state, into the enum
        // field, so the printer has to fall back to "UNKNOWN".
        std::memcpy(&entry.socket.state, &out_of_range, sizeof out_of_range);
        entry.socket.addr.ip_addr_size = -1;
        display_enhanced_socket(entry, "");
    });
    // Two blocks were printed and this compares the first alone. The search starts at 1 to pass
    // over the opening rule at 0, so it finds the closing one.
    EXPECT_EQ(text.substr(0, text.find(short_rule, 1) + std::string(short_rule).size()),
              std::string(short_rule) +
                  "état du socket\nSocket File Descriptor: 3\nSocket Protocol State: ESTABLISHED\n"
                  "Socket Address IP: 127.0.0.1\nSocket Address Port: 1234\nRemote Address IP: localhost\n"
                  "Remote Address Port: 0\nLocal Sequence Number: -1\nRemote Sequence Number: 1\n" +
                  short_rule);
    // The second block has an empty title, hence the newline straight after its rule, and an
    // address size of -1, hence the empty address.
    EXPECT_NE(text.find(std::string(short_rule) + "\nSocket File Descriptor: 3\nSocket Protocol State: UNKNOWN\n"
                                                  "Socket Address IP: \n"),
              std::string::npos);
}

TEST(AddressBlock, PrintsPrefixTextAndPort) {
    const std::string text = printed([] {
        static char host[] = "localhost";
        display_zavik_sock_addr(zavik_sock_addr{host, 10, 0}, "à l'adresse:");
        // A null address with size 0 prints as empty text, and the port still follows.
        display_zavik_sock_addr(zavik_sock_addr{nullptr, 0, 7}, "x");
    });
    EXPECT_EQ(text, "à l'adresse:\nIP Address: localhost\nPort: 0\nx\nIP Address: \nPort: 7\n");
}

}  // namespace

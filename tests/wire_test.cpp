// The datagram codec: header layout, byte order, payload round trips.
#include "wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/zavik_core.h"

namespace {

// Copies the encoded stream into a vector and frees the C buffer, so a test can compare bytes
// without owning memory. A refused PDU, which has null data, comes back as an empty vector; even a
// PDU with no payload gives 15 bytes, so a size check tells the two apart.
std::vector<unsigned char> serialise(const zavik_pdu& pdu) {
    const zavik_payload stream = get_full_stream(pdu);
    if (stream.data == nullptr) return {};
    std::vector<unsigned char> bytes(stream.data, stream.data + stream.size);
    std::free(stream.data);
    return bytes;
}

// The header is filled by position, so this depends on the member order of zavik_header. The
// payload starts zeroed, and tests that need one set it afterwards.
zavik_pdu header_only(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t s, uint8_t a, uint8_t f) {
    zavik_pdu pdu{};
    pdu.header = {sp, dp, seq, ack, s, a, f};
    return pdu;
}

struct wire_case {
    const char* name;
    zavik_pdu pdu;
    std::vector<unsigned char> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in failures
// instead of a raw byte dump.
void PrintTo(const wire_case& c, std::ostream* os) { *os << c.name; }

class WireLayout : public ::testing::TestWithParam<wire_case> {};

// Vector equality compares length as well as content, so a stray padding byte fails the case too.
TEST_P(WireLayout, SerialisesFieldByFieldLittleEndian) { EXPECT_EQ(serialise(GetParam().pdu), GetParam().expected); }

// Port 1234 is 0x04D2, so it must appear as D2 04. The last case gives each header byte its own
// value, so two swapped fields or a reversed byte order cannot pass unnoticed. The lambda's names
// become test names, which GoogleTest requires to be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Examples, WireLayout,
    ::testing::Values(
        wire_case{"syn_example",
                  header_only(0, 1234, 0, 0xFFFFFFFF, 1, 0, 0),
                  {0x00, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}},
        wire_case{"source_1234_seq_1",
                  header_only(1234, 0, 1, 0, 0, 1, 0),
                  {0xD2, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        wire_case{"every_byte_distinct",
                  header_only(0x0102, 0x0304, 0x05060708, 0x090A0B0C, 0x0D, 0x0E, 0x0F),
                  {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 0x0D, 0x0E, 0x0F}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wire, EmptyPayloadWithNullPointerIsExactlyTheHeader) {
    zavik_pdu pdu = header_only(7, 8, 9, 10, 0, 1, 0);
    pdu.payload = {nullptr, 0};
    const auto bytes = serialise(pdu);
    ASSERT_EQ(bytes.size(), 15u);

    // ip_payload takes a mutable char pointer, hence the casts. It only borrows the vector's
    // storage, so bytes must outlive it.
    ip_payload datagram{reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.data())), 15};
    const zavik_payload data = get_zavik_data(datagram);
    // An empty payload is a success: non-null data with size 0, which still has to be freed.
    // Failure is null data with size -1.
    ASSERT_NE(data.data, nullptr);
    EXPECT_EQ(data.size, 0);
    std::free(data.data);
}

TEST(Wire, ThousandBytePayloadRoundTrips) {
    std::vector<char> payload(1000);
    // The pattern runs 3, 10, 17 and repeats only every 256 bytes, so a payload copied from a
    // slightly wrong offset fails the memcmp.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    // Values with the top bit set would expose sign extension or truncation while the bytes are
    // reassembled.
    zavik_pdu pdu = header_only(65535, 1, 0x80000000u, 0xFFFFFFFE, 1, 1, 1);
    pdu.payload = {payload.data(), 1000};

    const zavik_payload stream = get_full_stream(pdu);
    ASSERT_EQ(stream.size, 1015);
    const ip_payload datagram{stream.data, stream.size};
    const zavik_header header = get_zavik_header(datagram);
    const zavik_payload data = get_zavik_data(datagram);

    EXPECT_EQ(header.source_port, 65535);
    EXPECT_EQ(header.dest_port, 1);
    EXPECT_EQ(header.seq_num, 0x80000000u);
    EXPECT_EQ(header.ack_num, 0xFFFFFFFEu);
    EXPECT_EQ(header.syn, 1);
    EXPECT_EQ(header.ack, 1);
    EXPECT_EQ(header.fin, 1);
    ASSERT_EQ(data.size, 1000);
    EXPECT_EQ(std::memcmp(data.data, payload.data(), 1000), 0);
    // The extracted payload is its own allocation, separate from the stream, so both are freed.
    std::free(data.data);
    std::free(stream.data);
}

TEST(Wire, LengthIsAlwaysHeaderPlusPayloadWhateverTheFlags) {
    char byte = 'x';
    for (uint8_t flags : {0, 1, 2, 255}) {
        zavik_pdu pdu = header_only(1, 2, 3, 4, flags, flags, flags);
        pdu.payload = {&byte, 1};
        // Flag bytes of 2 and 255 are encoded like any other, giving 15 + 1 = 16 bytes. The int
        // cast prints the flag as a number rather than a character.
        EXPECT_EQ(serialise(pdu).size(), 16u) << "flags " << int(flags);
    }
}

TEST(Wire, RefusesPayloadsThatCannotBeRead) {
    zavik_pdu negative = header_only(1, 2, 3, 4, 0, 0, 0);
    negative.payload = {nullptr, -1};
    const zavik_payload refused_negative = get_full_stream(negative);
    EXPECT_EQ(refused_negative.data, nullptr);
    EXPECT_EQ(refused_negative.size, -1);

    zavik_pdu absent = header_only(1, 2, 3, 4, 0, 0, 0);
    // A null pointer is accepted only with size 0; here it claims 10 bytes, so encoding must stop
    // before copying.
    absent.payload = {nullptr, 10};
    EXPECT_EQ(get_full_stream(absent).data, nullptr);
}

TEST(Wire, ShortDatagramIsNeverReadPastItsEnd) {
    char bytes[5] = {1, 2, 3, 4, 5};
    const ip_payload short_datagram{bytes, 5};
    const zavik_header header = get_zavik_header(short_datagram);
    // The first two bytes could form a port, 0x0201, but a datagram shorter than the header yields
    // zeros rather than a partial decode.
    EXPECT_EQ(header.source_port, 0);
    EXPECT_EQ(header.dest_port, 0);
    const zavik_payload data = get_zavik_data(short_datagram);
    EXPECT_EQ(data.data, nullptr);
    EXPECT_EQ(data.size, -1);
}

// The kind of every combination of the three flags, from a datagram read off
// the wire: the seven each mode sends, and (1 1 1) or a flag byte past 1 as
// other, whichever flag it is in.
TEST(Wire, KindOfTheFlagsReadOffTheWire) {
    struct row {
        uint8_t syn, ack, fin;
        zavik::wire::kind kind;
        const char* name;
    };
    using zavik::wire::kind;
    const row rows[] = {
        {0, 0, 0, kind::data, "data"},       {0, 1, 0, kind::ack, "ack"},       {1, 0, 0, kind::syn, "syn"},
        {1, 1, 0, kind::syn_ack, "syn-ack"}, {0, 0, 1, kind::fin, "fin"},       {0, 1, 1, kind::fin_ack, "fin-ack"},
        {1, 0, 1, kind::rst, "rst"},         {1, 1, 1, kind::other, "other"},   {2, 0, 0, kind::other, "other"},
        {0, 2, 0, kind::other, "other"},     {0, 0, 2, kind::other, "other"},   {255, 1, 0, kind::other, "other"},
        {1, 255, 0, kind::other, "other"},   {0, 1, 255, kind::other, "other"}, {255, 255, 255, kind::other, "other"},
    };
    for (const row& r : rows) {
        const auto bytes = serialise(header_only(1, 2, 3, 4, r.syn, r.ack, r.fin));
        // Must stop the test on a mismatch, because building a fixed-size span from a different
        // length is undefined behaviour.
        ASSERT_EQ(bytes.size(), zavik::wire::header_size);
        const zavik_header read =
            zavik::wire::read_header(std::span<const uint8_t, zavik::wire::header_size>(bytes.data(), bytes.size()));
        const std::string flags = std::to_string(r.syn) + " " + std::to_string(r.ack) + " " + std::to_string(r.fin);
        // The flags have passed through the encoder and read_header, so a 2 must arrive as 2 and
        // not be normalised to 1, or the row would no longer be other.
        EXPECT_EQ(zavik::wire::kind_of(read), r.kind) << flags;
        EXPECT_STREQ(zavik::wire::kind_name(zavik::wire::kind_of(read)), r.name) << flags;
    }
}

TEST(Wire, PrintHeaderShowsFourFields) {
    testing::internal::CaptureStdout();
    // Sequence number 4294967295 is expected as -1, the same 32 bits read as signed. The text
    // starts with a newline, has none at the end, and leaves out the flags.
    print_header(header_only(1234, 0, 4294967295u, 1, 1, 1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nSP: 1234, DP: 0, SEQ: -1, ACK: 1");
}

}  // namespace

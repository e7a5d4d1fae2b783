// Captures: the pcap file the loopback link and PELU_Capture_* write, read
// back byte by byte: the file header, each record's IPv4 and UDP headers, the
// session header around each datagram, and which datagrams are in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "pelu_test_util.h"

namespace {

using pelu_test::Pair;

// One datagram with its headers stripped. The direction uses the same 0 and 1 that
// PELU_Capture_Write takes, so tests compare the two directly.
struct Record {
    std::size_t direction;  // 0: from 192.0.2.1:40001
    unsigned char channel;
    std::vector<char> datagram;
};

// Builds the value by shifts, so the host's byte order does not matter: D4 C3 B2 A1 gives
// 0xA1B2C3D4. The casts come first because shifting a promoted int left by 24 could reach its sign
// bit.
std::uint32_t Le32(const unsigned char *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Network order, high byte first: 0x9C 0x41 gives 40001.
unsigned Be16(const unsigned char *p) {
    return static_cast<unsigned>(p[0] << 8 | p[1]);
}

// Parses the whole file; every header field that a reader relies on is
// checked on the way.
std::vector<Record> ReadCapture(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> f(std::istreambuf_iterator<char>(in), {});
    std::vector<Record> records;
    EXPECT_GE(f.size(), 24u);
    // EXPECT only records a failure, and ASSERT cannot be used in a function that returns a value,
    // so this return is what keeps the header reads inside the buffer.
    if (f.size() < 24) return records;
    EXPECT_EQ(Le32(f.data()), 0xA1B2C3D4u);
    EXPECT_EQ(Le32(f.data() + 20), 101u);  // raw IP
    std::size_t at = 24;
    while (at + 16 <= f.size()) {
        const std::uint32_t caplen = Le32(f.data() + at + 8);
        // Captured and original length agree, so no packet was cut short.
        EXPECT_EQ(caplen, Le32(f.data() + at + 12));
        at += 16;
        EXPECT_LE(at + caplen, f.size());
        // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, and 9 is the session header.
        // An empty datagram therefore has a caplen of 37, and anything shorter would let the reads
        // below leave the packet.
        if (at + caplen > f.size() || caplen < 28 + 9) break;
        const unsigned char *ip = f.data() + at;
        // Version 4 with a header of five 32-bit words, so 20 bytes without options; the UDP
        // offset below relies on it.
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(Be16(ip + 2), caplen);
        EXPECT_EQ(ip[9], 17);
        std::uint32_t sum = 0;  // a valid header sums to 0xFFFF
        // Adds the ten 16-bit words, checksum included; the carries are then folded back in, as
        // 0x2FFFD becomes 0xFFFD + 2 = 0xFFFF.
        for (int i = 0; i < 20; i += 2) sum += Be16(ip + i);
        while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu);
        // The last byte of the source address decides the direction, and the addresses and ports
        // must then all agree with it.
        const bool fromA = ip[15] == 1;
        EXPECT_EQ(ip[15], fromA ? 1 : 2);
        EXPECT_EQ(ip[19], fromA ? 2 : 1);
        const unsigned char *udp = ip + 20;
        EXPECT_EQ(Be16(udp), fromA ? 40001u : 40000u);
        EXPECT_EQ(Be16(udp + 2), fromA ? 40000u : 40001u);
        // The UDP length counts its own header but not the IP header: for a 2-byte datagram caplen
        // is 39 and this field 19.
        EXPECT_EQ(Be16(udp + 4), caplen - 20);
        const unsigned char *session = udp + 8;
        const std::vector<unsigned char> header(session, session + 9);
        // The channel at offset 4 varies by record, so it is compared with itself here and handed
        // to the test in the Record.
        EXPECT_EQ(header, (std::vector<unsigned char>{0x50, 0x55, 1, 3, session[4], 0x4C, 0x4F,
                                                      0x4F, 0x50}));
        records.push_back(
            Record{fromA ? 0u : 1u, session[4], std::vector<char>(session + 9, ip + caplen)});
        at += caplen;
    }
    // Leftover bytes too few for another record header end the loop quietly and are caught here.
    EXPECT_EQ(at, f.size());
    return records;
}

class CaptureTest : public ::testing::Test {
  protected:
    // Runs after a failed ASSERT too; removing a file that was not created is no error.
    void TearDown() override { std::filesystem::remove(path_); }
    // The test's name in the path keeps tests that run at the same time off each other's file.
    std::string path_ =
        (std::filesystem::temp_directory_path() /
         ("pelu_capture_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
          "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap"))
            .string();
};

TEST_F(CaptureTest, LoopbackRecordsWhatArrivesEachWayAndLeavesOutLosses) {
    PELU_LoopbackConfigEx cfg;
    PELU_Loopback_DefaultConfigEx(&cfg);
    cfg.capturePath = path_.c_str();
    cfg.base.bToA.lossRate = 1.0;       // nothing from B arrives
    cfg.base.aToB.duplicateRate = 0.5;  // some from A arrive twice
    int a = -1;
    int b = -1;
    ASSERT_EQ(PELU_Loopback_CreateEx(&cfg, &a, &b), 0);
    for (int sid : {a, b}) ASSERT_EQ(PELU_Session_Channel_ON(sid, 3), 0);
    ASSERT_EQ(PELU_Session_Channel_ON(b, 200), 0);
    for (std::uint32_t i = 0; i < 40; ++i) {
        // The length grows with the number, from 10 to 49 bytes, so a record with the wrong
        // content or size cannot pass for another.
        ASSERT_EQ(pelu_test::WriteSeq(a, 3, i, 10 + i), static_cast<int>(10 + i));
        // The write reports full success although the link drops the datagram: a loss is not
        // visible to the writer.
        ASSERT_EQ(pelu_test::WriteSeq(b, 3, 1000 + i), 64);
    }
    // 77 lies outside 0 to 39, which lets the loop below tell this datagram from the numbered
    // ones.
    ASSERT_EQ(pelu_test::WriteSeq(a, 200, 77, 0), 4);
    const PELU_LinkCounters counters = pelu_test::Counters(a);
    PELU_Session_Close(a);
    PELU_Session_Close(b);

    const std::vector<Record> records = ReadCapture(path_);
    ASSERT_EQ(records.size(), counters.delivered);
    // Without at least one duplicate the order check below would not exercise repeats.
    EXPECT_GT(counters.duplicated, 0u);
    // In order of arrival, a duplicate right behind its original.
    std::uint32_t next = 0;
    for (const Record &r : records) {
        EXPECT_EQ(r.direction, 0u);
        std::uint32_t seq = 0;
        std::memcpy(&seq, r.datagram.data(), sizeof seq);
        if (seq == 77) {
            EXPECT_EQ(r.channel, 200);
            continue;
        }
        EXPECT_EQ(r.channel, 3);
        // Accepts the next new number or a repeat of the last one: with next at 5, both 5 and 4
        // pass, while 6 would mean a gap.
        EXPECT_TRUE(seq == next || seq + 1 == next) << seq;
        next = seq + 1;
        EXPECT_EQ(r.datagram, pelu_test::Datagram(seq, 10 + seq));
    }
    // As gaps were ruled out above, ending at 40 means 0 to 39 were all recorded.
    EXPECT_EQ(next, 40u);
}

TEST_F(CaptureTest, CallerSuppliedSessionsRecordBothDirections) {
    PELU_Capture *capture = PELU_Capture_Open(path_.c_str());
    ASSERT_NE(capture, nullptr);
    const std::vector<char> big(65535, 'x');  // longer than an IPv4 packet can carry
    EXPECT_EQ(PELU_Capture_Write(capture, 0, 9, "hi", 2), 0);
    // Null data is fine with length 0 and yields an empty record; the same pointer with length 1
    // is refused below.
    EXPECT_EQ(PELU_Capture_Write(capture, 1, 0, nullptr, 0), 0);
    EXPECT_EQ(PELU_Capture_Write(capture, 1, 255, big.data(), 1400), 0);
    // One bad argument per case: direction above 1, direction below 0, null data with a length,
    // negative length.
    for (const auto &[direction, data, length] : std::vector<std::tuple<int, const char *, int>>{
             {2, "hi", 2}, {-1, "hi", 2}, {0, nullptr, 1}, {0, "hi", -1}}) {
        EXPECT_EQ(PELU_Capture_Write(capture, direction, 1, data, length),
                  PELU_ER_INVALID_ARGUMENT);
    }
    EXPECT_EQ(PELU_Capture_Write(nullptr, 0, 1, "hi", 2), PELU_ER_INVALID_ARGUMENT);
    PELU_Capture_Close(capture);
    PELU_Capture_Close(nullptr);

    const std::vector<Record> records = ReadCapture(path_);
    // Only the three accepted writes are in the file, so the refused ones left no partial record
    // behind.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].direction, 0u);
    EXPECT_EQ(records[0].channel, 9);
    EXPECT_EQ(records[0].datagram, (std::vector<char>{'h', 'i'}));
    EXPECT_EQ(records[1].direction, 1u);
    EXPECT_TRUE(records[1].datagram.empty());
    EXPECT_EQ(records[2].channel, 255);
    EXPECT_EQ(records[2].datagram.size(), 1400u);
}

TEST_F(CaptureTest, BadConfigurationsAreRefused) {
    int a = -1;
    int b = -1;
    PELU_LoopbackConfigEx cfg;
    PELU_Loopback_DefaultConfigEx(&cfg);
    EXPECT_EQ(cfg.structSize, sizeof cfg);
    EXPECT_EQ(cfg.capturePath, nullptr);
    PELU_LoopbackConfigEx older = cfg;
    // The size of the plain config does not match the extended struct, and that alone is enough
    // for a refusal.
    older.structSize = sizeof(PELU_LoopbackConfig);
    EXPECT_EQ(PELU_Loopback_CreateEx(&older, &a, &b), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Loopback_CreateEx(nullptr, &a, &b), PELU_ER_INVALID_ARGUMENT);
    const std::string missing = path_ + ".d/none/x.pcap";
    cfg.capturePath = missing.c_str();
    // A capture file that cannot be opened fails the whole creation; the pair is not made without
    // its capture.
    EXPECT_EQ(PELU_Loopback_CreateEx(&cfg, &a, &b), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Capture_Open(missing.c_str()), nullptr);
    EXPECT_EQ(PELU_Capture_Open(nullptr), nullptr);
    // Without a capture path it is the plain loopback pair.
    cfg.capturePath = nullptr;
    ASSERT_EQ(PELU_Loopback_CreateEx(&cfg, &a, &b), 0);
    PELU_Session_Close(a);
    PELU_Session_Close(b);
}

}  // namespace

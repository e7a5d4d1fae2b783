// Makes the captures that the dissector tests read, and says what is in them.
//
//   capture_sample transfer OUT.pcap EXPECTED.tsv
//     A ZORV transfer (ordinary and urgent writes, then the close) over two
//     caller-supplied sessions that forward to a slow loopback pair and record
//     each datagram they write with PELU_Capture_Write. EXPECTED.tsv has one
//     line per frame, decoded here from the bytes that were written: frame,
//     channel, ZORV type, version, payload length, sequence number (High <<
//     32 | Low), Tick, and the frame an acknowledgement answers.
//   capture_sample crafted OUT.pcap EXPECTED.tsv
//     Datagrams a receiver drops, and the secure wire's messages; one line
//     per frame: frame, then the fields that the test compares.
//   capture_sample corpus OUT.pcap FILE...
//     Every file as a raw UDP payload and inside a DATA datagram, and each
//     record of a receive-path fuzz input inside a DATA datagram.
#include <PELUAPIs.h>
#include <ZORVAPIs.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture_file.h"

namespace {

constexpr unsigned char kChannel = 7;

struct Frame {
    int direction;
    unsigned char ch;
    std::vector<unsigned char> bytes;
};

// One end of the transfer: a caller-supplied session over a loopback end.
struct Recorder {
    std::mutex mu;  // capture and log stay in the same order
    PELU_Capture *capture = nullptr;
    std::vector<Frame> frames;
};

struct End {
    Recorder *recorder;
    int loopbackSid;
    int direction;
};

int WriteRecorded(void *user, unsigned char ch, const char *data, int length) {
    auto *end = static_cast<End *>(user);
    {
        std::lock_guard lock(end->recorder->mu);
        PELU_Capture_Write(end->recorder->capture, end->direction, ch, data, length);
        end->recorder->frames.push_back(
            Frame{end->direction, ch, std::vector<unsigned char>(data, data + length)});
    }
    return PELU_Session_Write(end->loopbackSid, data, length, ch);
}

int ReadForward(void *user, unsigned char ch, char *buf, int size, unsigned int timeoutMs) {
    auto *end = static_cast<End *>(user);
    return PELU_Session_Read(end->loopbackSid, buf, size, timeoutMs, ch);
}

int ChannelOnForward(void *user, unsigned char ch) {
    return PELU_Session_Channel_ON(static_cast<End *>(user)->loopbackSid, ch);
}

int ChannelOffForward(void *user, unsigned char ch) {
    return PELU_Session_Channel_OFF(static_cast<End *>(user)->loopbackSid, ch);
}

uint32_t Le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

const char *TypeName(unsigned t) {
    switch (t) {
        case 1:
            return "HEARTBIT";
        case 2:
            return "DATA";
        case 3:
            return "FIN";
        case 4:
            return "QUIT";
        case 16:
            return "URGENT_DATA";
        case 65:
            return "HEARTBIT_ACK";
        case 66:
            return "DATA_ACK";
        case 67:
            return "FIN_ACK";
        case 80:
            return "URGENT_DATA_ACK";
        default:
            return "?";
    }
}

bool IsAck(unsigned t) {
    return t == 65 || t == 66 || t == 67 || t == 80;
}

// The expected fields of every frame, and a check that the data segments
// carry exactly the bytes written.
bool WriteExpected(const std::vector<Frame> &frames, const char *path, std::size_t written) {
    std::FILE *out = std::fopen(path, "w");
    if (out == nullptr) return false;
    std::map<std::string, std::size_t> latest;  // direction|type|seq -> frame
    std::map<uint64_t, std::size_t> segments;   // distinct data segments -> length
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame &f = frames[i];
        const unsigned char *p = f.bytes.data();
        if (f.bytes.size() < 20) return false;
        const unsigned type = p[4];
        const auto len = static_cast<unsigned>(p[6] | p[7] << 8);
        const uint64_t seq = static_cast<uint64_t>(Le32(p + 12)) << 32 | Le32(p + 8);
        // An acknowledgement answers the latest frame the other way with the
        // same type, Seq and Tick.
        const std::string what = "|" + std::to_string(seq) + "|" + std::to_string(p[16]);
        std::string ackTo;
        if (IsAck(type)) {
            const std::string key =
                std::to_string(1 - f.direction) + "|" + std::to_string(type - 64) + what;
            if (latest.count(key) != 0) ackTo = std::to_string(latest[key]);
        } else if (type != 4) {
            latest[std::to_string(f.direction) + "|" + std::to_string(type) + what] = i + 1;
        }
        if (type == 2 || type == 16) segments[seq] = len;
        std::fprintf(out, "%zu\t%u\t%s\t%u\t%u\t%llu\t%u\t%s\n", i + 1, f.ch, TypeName(type), p[5],
                     len, static_cast<unsigned long long>(seq), p[16], ackTo.c_str());
    }
    std::fclose(out);
    std::size_t carried = 0;
    for (const auto &s : segments) carried += s.second;
    if (carried != written) {
        std::fprintf(stderr, "segments carry %zu bytes, %zu were written\n", carried, written);
        return false;
    }
    return true;
}

int Transfer(const char *pcap, const char *expected) {
    Recorder recorder;
    recorder.capture = PELU_Capture_Open(pcap);
    int loopA = -1;
    int loopB = -1;
    // A round trip of 80 ms spans several passes of the send worker, so the
    // urgent segment goes out more than once, each copy with its own Tick.
    PELU_LoopbackConfig link;
    PELU_Loopback_DefaultConfig(&link);
    link.aToB.delayMs = 40;
    link.bToA.delayMs = 40;
    if (recorder.capture == nullptr || PELU_Loopback_Create(&link, &loopA, &loopB) != 0) {
        std::fprintf(stderr, "cannot set up the capture or the loopback pair\n");
        return 1;
    }
    End endA{&recorder, loopA, 0};
    End endB{&recorder, loopB, 1};
    PELU_SessionOps ops{};
    ops.Write = WriteRecorded;
    ops.Read = ReadForward;
    ops.ChannelOn = ChannelOnForward;
    ops.ChannelOff = ChannelOffForward;
    const int sidA = PELU_Session_Create_Custom(&ops, &endA);
    const int sidB = PELU_Session_Create_Custom(&ops, &endB);
    if (sidA < 0 || sidB < 0 || ZORV_Initialize() < 0) return 1;
    auto peer =
        std::async(std::launch::async, [sidB] { return ZORV_Create(sidB, 5000, kChannel); });
    const int a = ZORV_Create(sidA, 5000, kChannel);
    const int b = peer.get();
    if (a < 0 || b < 0) return 1;

    // Three ordinary segments (1280, 1280, 440 bytes) and one urgent one.
    std::vector<char> data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ZORV_Write(a, data.data(), static_cast<int>(data.size()));
    ZORV_Write_UrgentData(ZORV_URGENT_GUARD, a, data.data(), 100);
    const std::size_t written = data.size() + 100;
    std::size_t got = 0;
    std::vector<char> buf(8192);
    while (got < written) {
        const int r = ZORV_Read(b, buf.data(), static_cast<uint32_t>(buf.size()), 5000);
        if (r <= 0) return 1;
        got += static_cast<std::size_t>(r);
    }
    auto closeA = std::async(std::launch::async, [a] { return ZORV_Destroy(a); });
    const int closedB = ZORV_Destroy(b);
    if (closeA.get() != 0 || closedB != 0) return 1;
    ZORV_DeInitialize();
    PELU_Session_Close(sidA);
    PELU_Session_Close(sidB);
    PELU_Session_Close(loopA);
    PELU_Session_Close(loopB);
    PELU_Capture_Close(recorder.capture);
    return WriteExpected(recorder.frames, expected, written) ? 0 : 1;
}

std::vector<unsigned char> Hex(const std::string &s) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<unsigned char> Repeat(unsigned char byte, std::size_t n) {
    return std::vector<unsigned char>(n, byte);
}

std::vector<unsigned char> Cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A ZORV header: type, payload length, Seq low word.
std::vector<unsigned char> Zorv(unsigned type, unsigned len, unsigned low, uint32_t magic) {
    std::vector<unsigned char> h(20, 0);
    for (std::size_t i = 0; i < 4; ++i) h[i] = static_cast<unsigned char>(magic >> (8 * i));
    h[4] = static_cast<unsigned char>(type);
    h[5] = 2;
    h[6] = static_cast<unsigned char>(len);
    h[7] = static_cast<unsigned char>(len >> 8);
    h[8] = static_cast<unsigned char>(low);
    h[16] = 1;
    return h;
}

int Crafted(const char *pcap, const char *expected) {
    auto file = pelu::CaptureFile::Open(pcap);
    std::FILE *out = std::fopen(expected, "w");
    if (!file || out == nullptr) return 1;
    int frame = 0;
    // Each line: frame, the session message, the expert info that must be
    // there ("-" for none), the record counter ("-" for none).
    auto raw = [&](const std::vector<unsigned char> &d, const char *msg, const char *expert,
                   const char *counter) {
        file->WriteRaw(0, d.data(), d.size());
        std::fprintf(out, "%d\t%s\t%s\t%s\n", ++frame, msg, expert, counter);
    };
    auto data = [&](const std::vector<unsigned char> &d, const char *expert) {
        file->WriteChannel(0, kChannel, d.data(), d.size());
        std::fprintf(out, "%d\tDATA\t%s\t-\n", ++frame, expert);
    };
    constexpr uint32_t kMagic = 0xF1C2975Au;
    const auto token = Hex("0a0b0c0d");
    // Plain: what a receiver drops, at the session and at the channel.
    raw(Hex("5055"), "-", "pelu.short", "-");
    raw(Cat({Hex("5056010100"), token}), "HELLO", "pelu.bad_magic", "-");
    raw(Cat({Hex("5055010600"), Hex("00000000")}), "BYE", "pelu.zero_token", "-");
    raw(Cat({Hex("5055010403"), token, Hex("00000001")}), "KEEPALIVE", "pelu.control_channel", "-");
    raw(Cat({Hex("5055010500"), token, Hex("0001")}), "KEEPALIVE_ACK", "pelu.bad_size", "-");
    raw(Cat({Hex("5055010303"), token, Repeat(0, 1401)}), "DATA", "pelu.bad_size", "-");
    raw(Cat({Hex("5055010900"), token}), "type 9", "pelu.bad_type", "-");
    data(Zorv(2, 3, 5, 0x12345678u), "zorv.bad_magic");
    data(Cat({Zorv(2, 100, 5, kMagic), Repeat(0xAB, 10)}), "zorv.len_exceeds_datagram");
    data(Cat({Zorv(2, 1300, 5, kMagic), Repeat(0xAB, 1300)}), "zorv.len_exceeds_max");
    data(Zorv(5, 0, 0, kMagic), "zorv.unknown_type");
    data(Repeat(0x5A, 12), "zorv.short");
    data(Zorv(4, 0, 0, 0u), "zorv.quit_magic");
    data(Zorv(66, 0, 99, kMagic), "zorv.unanswered_ack");
    // BUNDLE: channel packets joined, each item channel, length, body; and
    // FEATURES.
    const auto item = [](unsigned channel, const std::vector<unsigned char> &body) {
        return Cat(
            {{static_cast<unsigned char>(channel), static_cast<unsigned char>(body.size() >> 8),
              static_cast<unsigned char>(body.size())},
             body});
    };
    raw(Cat({Hex("5055010b00"), token, item(kChannel, Zorv(1, 0, 0, kMagic)),
             item(kChannel, Cat({Zorv(2, 3, 7, kMagic), Hex("010203")}))}),
        "BUNDLE", "-", "-");
    raw(Cat({Hex("5055010b00"), token, Hex("090005"), Repeat(0, 3)}), "BUNDLE", "pelu.bad_size",
        "-");
    raw(Cat({Hex("5055010c00"), token, Hex("01")}), "FEATURES", "-", "-");
    raw(Cat({Hex("5055010c00"), token}), "FEATURES", "pelu.bad_size", "-");
    // Secure: the handshake, then records with their counters in the clear.
    raw(Cat({Hex("5055020100"), token, Repeat(0, 16), Hex("0020"), Repeat(0xE1, 32),
             Repeat(0, 256 - 9 - 18 - 32)}),
        "INIT", "-", "-");
    raw(Cat({Hex("5055020200"), token, Repeat(0xC0, 16)}), "RETRY", "-", "-");
    raw(Cat({Hex("5055020700"), token, Repeat(0xE2, 96)}), "RESPONSE", "-", "-");
    raw(Cat({Hex("5055020800"), token, Repeat(0xE3, 64)}), "FINISH", "-", "-");
    raw(Cat({Hex("5055020900"), token, Hex("0000000000000000"), Repeat(0x7A, 16)}), "CONFIRM", "-",
        "0");
    raw(Cat({Hex("5055020307"), token, Hex("0000000000000001"), Repeat(0xC1, 40),
             Repeat(0x7A, 16)}),
        "DATA", "-", "1");
    raw(Cat({Hex("5055020307"), token, Hex("0000000000000001"), Repeat(0xC1, 40),
             Repeat(0x7A, 16)}),
        "DATA", "-", "1");
    raw(Cat({Hex("5055020400"), token, Hex("0000000100000002"), Repeat(0xC2, 4), Repeat(0x7A, 16)}),
        "KEEPALIVE", "-", "4294967298");
    raw(Cat({Hex("5055020600"), token, Hex("0000000000000003"), Repeat(0x7A, 15)}), "BYE",
        "pelu.bad_size", "-");
    raw(Cat({Hex("5055020b00"), token, Hex("0000000000000005"), Repeat(0xC3, 26),
             Repeat(0x7A, 16)}),
        "BUNDLE", "-", "5");
    raw(Cat({Hex("5055020c00"), token, Hex("0000000000000006"), Repeat(0x7A, 16)}), "FEATURES",
        "pelu.bad_size", "6");
    raw(Cat({Hex("5055020a00"), token}), "REJECT", "-", "-");
    raw(Cat({Hex("505502ff00"), token}), "VERSION", "-", "-");
    raw(Cat({Hex("505502fe00"), token}), "FULL", "-", "-");
    raw(Cat({Hex("505501fe00"), token}), "FULL", "-", "-");
    // Rendezvous probes, and the introducer's datagrams (no session message).
    raw(Cat({Hex("5055021000"), token, Hex("0102030405060708")}), "PROBE", "-", "-");
    raw(Cat({Hex("5055011000"), token, Hex("0102030405060708")}), "PROBE", "-", "-");
    raw(Cat({Hex("5055021000"), token, Hex("01020304")}), "PROBE", "pelu.bad_size", "-");
    const auto digest = Repeat(0xD1, 32);
    raw(Cat({Hex("50490101"), digest, Repeat(0, 60)}), "-", "-", "-");
    raw(Cat({Hex("50490102"), digest}), "-", "-", "-");
    raw(Cat({Hex("50490103"), digest, Hex("04c6336407"), Repeat(0, 12), Hex("9c41"),
             Hex("0620010db8"), Repeat(0, 10), Hex("0005"), Hex("01bb")}),
        "-", "-", "-");
    raw(Cat({Hex("50490104"), digest, Hex("00")}), "-", "peluintro.bad_size", "-");
    std::fclose(out);
    return 0;
}

std::vector<unsigned char> ReadFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

int Corpus(const char *pcap, int count, char **files) {
    auto file = pelu::CaptureFile::Open(pcap);
    if (!file) return 1;
    for (int i = 0; i < count; ++i) {
        const std::vector<unsigned char> bytes = ReadFile(files[i]);
        file->WriteRaw(0, bytes.data(), bytes.size());
        file->WriteChannel(1, kChannel, bytes.data(), bytes.size());
        // Records of [u16 little-endian control][datagram]: low 11 bits length.
        std::size_t at = 0;
        while (at + 2 <= bytes.size()) {
            const std::size_t len = (bytes[at] | bytes[at + 1] << 8) & 0x7FF;
            at += 2;
            const std::size_t n = std::min(len, bytes.size() - at);
            file->WriteChannel(0, kChannel, bytes.data() + at, n);
            at += n;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "transfer" && argc == 4) return Transfer(argv[2], argv[3]);
    if (mode == "crafted" && argc == 4) return Crafted(argv[2], argv[3]);
    if (mode == "corpus" && argc >= 3) return Corpus(argv[2], argc - 3, argv + 3);
    std::fprintf(stderr,
                 "usage: capture_sample transfer|crafted OUT.pcap EXPECTED.tsv\n"
                 "       capture_sample corpus OUT.pcap FILE...\n");
    return 2;
}

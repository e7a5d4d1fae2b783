#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the protocol's packet images
and the handshake test vectors.

fuzz_recv_dispatch reads records of [u16 LE control][datagram]: the low 11
bits of the control are the datagram's length, the top 5 bits an action taken
after it (1..20: a read of a size from the target's table, 21..24: a write,
25..28: an urgent write, 29..31: a status check). Run from anywhere; the
files are small and committed, so this only needs running when seeds change.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = 0xF1C2975A

READ_BIG = 20    # 65536 bytes
READ_ONE = 2     # 1 byte
READ_1281 = 12   # just over one segment
WRITE_3000 = 24  # three segments of our own on the sendList
URGENT_700 = 26
STATUS = 29


def header(msg_type, data_len=0, low=0, high=0, tick=0, version=2, magic=MAGIC):
    return struct.pack("<IBBHIIB3s", magic, msg_type, version, data_len, low, high, tick,
                       b"\0\0\0")


HEARTBEAT = header(1)
QUIT = header(4)
FIN = header(3, low=0xFFFFFFFF, high=0xFFFFFFFF, tick=1)
DATA5 = header(2, 3, low=5, tick=1) + b"abc"
DATA5_ACK = header(0x42, 0, low=5, tick=1)


def data(low, payload, msg_type=2, high=0):
    return header(msg_type, len(payload), low=low, high=high, tick=1) + payload


def ack(low, msg_type=0x42):
    return header(msg_type, 0, low=low, tick=1)


def record(datagram, action=0):
    assert len(datagram) <= 1400 and 0 <= action < 32
    return struct.pack("<H", (action << 11) | len(datagram)) + datagram


def payload(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


SEEDS = {
    "fuzz_recv_dispatch": {
        # The packet images on their own.
        "heartbeat": record(HEARTBEAT),
        "quit": record(QUIT),
        "fin": record(FIN, READ_BIG),
        "data_seq5": record(DATA5, READ_BIG),
        "data_seq5_ack": record(DATA5_ACK),
        # In order, read in small and large pieces.
        "in_order": b"".join(
            record(data(i, payload(100 * (i + 1), i)), READ_ONE if i % 2 else READ_1281)
            for i in range(4)) + record(b"", READ_BIG),
        # Reordered, duplicated and below the read point.
        "reordered": record(data(2, payload(1280, 2))) + record(data(0, payload(5, 0))) +
        record(data(2, payload(1280, 9))) + record(data(1, payload(1, 1)), READ_BIG) +
        record(data(0, payload(5, 4)), READ_BIG) + record(data(3, payload(7, 3)), READ_BIG),
        # Urgent segments share the numbers of ordinary ones.
        "urgent_mixed": record(data(0, payload(10, 0))) +
        record(data(1, payload(20, 1), msg_type=16)) + record(data(2, payload(30, 2)), READ_BIG),
        # Our own data acknowledged, then the close exchange (ends with QUIT).
        "acks_and_close": record(HEARTBEAT, WRITE_3000) + record(ack(0)) + record(ack(1)) +
        record(ack(0), URGENT_700) + record(ack(3, 0x50)) + record(ack(2), STATUS) +
        record(data(0, payload(64, 5))) + record(FIN, READ_BIG) +
        record(header(0x43, low=0xFFFFFFFF, high=0xFFFFFFFF, tick=1)),
        # Lengths that do not add up: DataLen beyond the datagram, beyond a
        # segment, a short read, a bad magic number, an unknown type.
        "bad_lengths": record(header(2, 50, low=0) + payload(10, 1)) +
        record(header(2, 1300, low=0) + payload(1300, 2)) + record(HEARTBEAT[:12]) +
        record(data(0, payload(9, 3))[:-1] + b"", READ_BIG) +
        record(header(2, 3, low=1, magic=0x12345678) + b"xyz") +
        record(header(9, 0, low=1)) + record(data(1, payload(3, 4)), READ_BIG),
        # Empty segments in the stream, and a number past the wrap of Low.
        "empty_and_wrap": record(data(0, b"")) + record(data(1, payload(4, 1)), READ_BIG) +
        record(data(0xF0000001, payload(4, 2))) + record(data(0, payload(4, 3), high=1)) +
        record(data(2, b""), READ_BIG) + record(data(3, payload(2, 4)), READ_BIG),
    },
}


def udp(msg_type, token=0xAABBCCDD, channel=0, body=b""):
    return bytes([0x50, 0x55, 0x01, msg_type, channel]) + struct.pack(">I", token) + body


SEEDS["fuzz_udp_parse"] = {
    "hello": udp(1),
    "hello_ack": udp(2),
    "data_hi_ch9": udp(3, channel=9, body=b"hi"),
    "data_zorv_heartbeat": udp(3, channel=1, body=HEARTBEAT),
    "data_zorv_seq5": udp(3, channel=200, body=DATA5),
    "data_empty": udp(3, channel=0),
    "data_largest": udp(3, channel=7, body=payload(1400, 1)),
    "data_too_long": udp(3, channel=7, body=payload(1401, 2)),
    "keepalive": udp(4, body=struct.pack(">I", 1)),
    "keepalive_ack": udp(5, body=struct.pack(">I", 0xFFFFFFFF)),
    "bye": udp(6),
    "zero_token": udp(6, token=0),
    "control_on_a_channel": udp(1, channel=3),
    "short": udp(1)[:8],
    "bundle_two_acks": udp(11, body=b"\x04\x00\x14" + DATA5_ACK + b"\x04\x00\x14" + DATA5_ACK),
    "bundle_item_past_end": udp(11, body=b"\x04\x00\x15" + DATA5_ACK),
    "features": udp(12, body=b"\x01"),
}


def noise_vectors():
    """The handshake messages of tests/pelu/crypto/noise_vectors.txt, by pattern."""
    path = os.path.join(HERE, "..", "tests", "pelu", "crypto", "noise_vectors.txt")
    vectors, name, messages = {}, None, []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "protocol_name":
                name, messages = words[1], []
            elif words[0] == "ciphertext":
                messages.append(bytes.fromhex(words[1]))
            elif words[0] == "end":
                vectors[name] = messages
    return vectors


# fuzz_noise_handshake: flags (bit 0 psk, bit 1 initiator), then the message.
NOISE = noise_vectors()
SEEDS["fuzz_noise_handshake"] = {}
for flags, pattern in ((0, "Noise_XX_25519_ChaChaPoly_BLAKE2s"),
                       (1, "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s")):
    tag = "psk" if flags & 1 else "xx"
    SEEDS["fuzz_noise_handshake"][tag + "_first"] = bytes([flags]) + NOISE[pattern][0]
    SEEDS["fuzz_noise_handshake"][tag + "_second"] = bytes([flags | 2]) + NOISE[pattern][1]
SEEDS["fuzz_noise_handshake"]["low_order_key"] = bytes([0]) + bytes(32)


# fuzz_introducer: a byte picking the sender and the clock, then a datagram
# of the introducer's wire (docs/introducer.md).
def intro(kind, body):
    return b"PI" + bytes([1, kind]) + body


DIGEST = bytes(range(32))
SEEDS["fuzz_introducer"] = {
    "register": bytes([0]) + intro(1, DIGEST + struct.pack(">Q", 7) + bytes(52)),
    "register_other_sender": bytes([1]) + intro(1, DIGEST + struct.pack(">Q", 9) + bytes(52)),
    "waiting": bytes([2]) + intro(2, DIGEST),
    "peer": bytes([3]) + intro(3, DIGEST + bytes([4, 198, 51, 100, 7]) + bytes(12) +
                                struct.pack(">H", 40001) + bytes([6]) + bytes(16) +
                                struct.pack(">H", 443)),
    "short_register": bytes([0]) + intro(1, DIGEST),
}


def main():
    for target, seeds in SEEDS.items():
        out = os.path.join(HERE, "corpus", target)
        os.makedirs(out, exist_ok=True)
        for name, content in seeds.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(content)


if __name__ == "__main__":
    main()

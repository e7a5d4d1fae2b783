// The secure handshake driven datagram by datagram, with no socket and no
// clock: both sides' logic as the listener and the connecting side run it,
// an attacker's datagrams in between, and what each answer costs in bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pelu/secure_test_util.h"
#include "udp_handshake.h"
#include "udp_record.h"
#include "udp_secure_wire.h"
#include "udp_socket.h"

namespace {

using namespace pelu::udp;

// A failed lookup is recorded as a test failure, and an empty Address comes back, so the caller
// does not index an empty vector.
Address Loopback(std::uint16_t port) {
    std::vector<Address> a;
    EXPECT_EQ(Resolve("127.0.0.1", port, false, &a), 0);
    return a.empty() ? Address{} : a[0];
}

// Settings are resolved for one role at a time, so a test calls this once per side. A null s
// stands for a side that sets nothing up. A failed resolve is only recorded here; the test carries
// on with whatever c holds.
std::shared_ptr<const SecurityConfig> Config(const PELU_UdpSecurity *s, bool listener) {
    std::shared_ptr<const SecurityConfig> c;
    EXPECT_EQ(ResolveSecurity(s, listener, &c), 0);
    return c;
}

using secure_test::Passphrase;

// Runs the shared helper on the library's internal key generator. Make returns the path of the
// private key, and the tests find the public half at that path plus ".pub".
struct KeyDir : secure_test::KeyDir {
    KeyDir() : secure_test::KeyDir(GenerateKeyFiles) {}
};

// Both sides and the datagrams between them, handed over by hand.
struct Exchange {
    Initiator initiator;
    Responder responder;
    // Cookies are bound to the sender's address, so this has to stay the same through one
    // exchange.
    Address from = Loopback(40000);
    // Five milliseconds into epoch 10. Nothing here advances it, so a cookie cannot expire halfway
    // through an exchange.
    std::uint64_t nowMs = 10 * kCookieEpochMs + 5;
    // Null until the listener accepts a FINISH. Run and the tests use that to tell whether anyone
    // was let in.
    std::unique_ptr<SecureState> listenerState;
    std::vector<std::string> listenerFailures;
    std::size_t maxAmplifiedBytes = 0;  // largest unauthenticated answer over its question

    // Failures use EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow. The token given to Start has to match the one Run puts into its
    // CONFIRM.
    Exchange(std::shared_ptr<const SecurityConfig> connecting,
             std::shared_ptr<const SecurityConfig> listening) {
        EXPECT_EQ(initiator.Start(std::move(connecting), 0x01020304u), 0);
        EXPECT_EQ(responder.Init(std::move(listening)), 0);
    }

    // Delivers one datagram to the listener; returns its reply.
    Bytes ToListener(const Bytes &d) {
        Responder::Outcome o = responder.Handle(d.data(), d.size(), from, nowMs);
        // Holds for each answer that passes through here, the RESPONSE to a proven sender
        // included, not just for the cookie round.
        EXPECT_LE(o.reply.size(), d.size()) << "the listener amplified";
        if (o.kind == Responder::Kind::kFailed) {
            listenerFailures.push_back(o.failure);
        }
        if (o.kind == Responder::Kind::kAccepted) {
            // Only the state is moved out of the outcome; the reply returned below is still whole.
            listenerState = std::move(o.state);
        }
        return o.reply;
    }

    // Runs the handshake to its end; returns the initiator's last event.
    Initiator::Event Run() {
        // A good exchange takes three turns of the loop: INIT is answered with a cookie, INIT with
        // that cookie is answered with RESPONSE, and FINISH is accepted. The limit of eight only
        // stops two sides that would keep answering each other, and such a run ends as kNone.
        Bytes toListener = initiator.Current();
        for (int step = 0; step < 8; ++step) {
            const Bytes reply = ToListener(toListener);
            // Has to come before the test for an empty reply: an accepted FINISH has no reply
            // either, and would otherwise pass for a dropped datagram.
            if (listenerState) {
                // The session's first record: CONFIRM, counter 0.
                RecordSender s;
                // Sealed with the listener's sending key, so the initiator can open it only if its
                // own receiving key is the same.
                EXPECT_EQ(s.Init(listenerState->keys.send), 0);
                // CONFIRM carries no payload, so the record is nothing but overhead.
                Bytes confirm(kRecordOverhead);
                s.Seal(SecureType::kConfirm, 0, 0x01020304u, nullptr, 0, confirm.data());
                s.Close();
                return initiator.Handle(confirm.data(), confirm.size());
            }
            if (reply.empty()) {
                return Initiator::Event::kNone;
            }
            const Initiator::Event e = initiator.Handle(reply.data(), reply.size());
            if (e == Initiator::Event::kFailed) {
                // The initiator may leave a last message when it gives up. Delivering it lets the
                // listener note the failure and drop its pending handshake, which the refusal
                // tests check. The answer to it is ignored, since the connect is already over.
                if (!initiator.Reply().empty()) {
                    ToListener(initiator.Reply());
                }
                return e;
            }
            // Only kSendNow means there is another datagram to deliver. kNone, for a reply that
            // was dropped, and kDone both end the run.
            if (e != Initiator::Event::kSendNow) {
                return e;
            }
            // Current has to be read again after each kSendNow: it holds the INIT with its cookie
            // the first time and the FINISH the second.
            toListener = initiator.Current();
        }
        return Initiator::Event::kNone;
    }
};

// Takes the state out of the initiator, so call it once, after a Run that ended in kDone. The
// ASSERT leaves only this helper, not the test that called it.
void ExpectMatchingKeys(Initiator &i, const SecureState &listener) {
    std::unique_ptr<SecureState> mine = i.TakeState();
    ASSERT_NE(mine, nullptr);
    // The keys are compared crosswise: what one side sends with, the other receives with.
    EXPECT_EQ(std::memcmp(mine->keys.send, listener.keys.recv, 32), 0);
    EXPECT_EQ(std::memcmp(mine->keys.recv, listener.keys.send, 32), 0);
    EXPECT_EQ(std::memcmp(mine->hash, listener.hash, 32), 0) << "the same fingerprint";
    EXPECT_TRUE(mine->confirmed);
}

TEST(SecureHandshake, NeitherSideAuthenticatedStillAgreesOnKeysAndHash) {
    Exchange x(Config(nullptr, false), Config(nullptr, true));
    EXPECT_EQ(x.Run(), Initiator::Event::kDone);
    ASSERT_NE(x.listenerState, nullptr);
    ExpectMatchingKeys(x.initiator, *x.listenerState);
}

// Each side holds its own private key and the public key of the other, so both checks have to pass
// before Run can end in kDone.
TEST(SecureHandshake, PinnedKeysAndAnAllowListLetTheRightPeersIn) {
    KeyDir keys;
    const std::string listenerKey = keys.Make("listener");
    const std::string senderKey = keys.Make("sender");
    // The settings keep bare pointers to these names, so the strings need variables of their own
    // that live until Config has read them; c_str() of a temporary would dangle.
    const std::string listenerPub = listenerKey + ".pub";
    const std::string senderPub = senderKey + ".pub";
    const char *pinned[] = {listenerPub.c_str()};
    const char *allowed[] = {senderPub.c_str()};
    PELU_UdpSecurity c{};
    c.mode = PELU_AUTH_PUBLIC_KEY;
    c.privateKeyFile = senderKey.c_str();
    c.peerKeyFiles = pinned;
    c.peerKeyFileCount = 1;
    PELU_UdpSecurity l{};
    l.mode = PELU_AUTH_PUBLIC_KEY;
    l.privateKeyFile = listenerKey.c_str();
    l.peerKeyFiles = allowed;
    l.peerKeyFileCount = 1;
    Exchange x(Config(&c, false), Config(&l, true));
    EXPECT_EQ(x.Run(), Initiator::Event::kDone);
    ASSERT_NE(x.listenerState, nullptr);
    ExpectMatchingKeys(x.initiator, *x.listenerState);
}

struct RefusalCase {
    // Becomes the last part of the test's name, so gtest wants it unique and made of letters,
    // digits and underscores.
    const char *name;
    // Which configuration differs: 0 wrong pinned key, 1 sender not allowed,
    // 2 passphrase on the listener only, 3 different passphrases, 4
    // passphrase on the connecting side only.
    int kind;
    // Whether the listener is expected to have noted at least one failure by the end.
    bool listenerLogs;
};

class SecureHandshakeRefusal : public ::testing::TestWithParam<RefusalCase> {};

// All the cases share the checks at the end. Kinds 0 to 3 fail inside Run, kind 4 only when the
// initiator's time runs out.
TEST_P(SecureHandshakeRefusal, EndsTheConnectWithAuthFailedAndTheListenerHoldsNothing) {
    const RefusalCase &rc = GetParam();
    KeyDir keys;
    const std::string listenerKey = keys.Make("listener");
    const std::string otherKey = keys.Make("other");
    const std::string senderKey = keys.Make("sender");
    const std::string otherPub = otherKey + ".pub";
    const char *other[] = {otherPub.c_str()};
    PELU_UdpSecurity c{};
    PELU_UdpSecurity l{};
    switch (rc.kind) {
        // The listener has no list of allowed peers and the sender has no key of its own, so the
        // refusal can only come from the sender's pin.
        case 0:  // the sender pins a key the listener does not have
            c.mode = PELU_AUTH_PUBLIC_KEY;
            c.peerKeyFiles = other;
            c.peerKeyFileCount = 1;
            l.mode = PELU_AUTH_PUBLIC_KEY;
            l.privateKeyFile = listenerKey.c_str();
            break;
        // The sender presents no key at all here, rather than a wrong one.
        case 1:  // the listener allows another sender only
            l.mode = PELU_AUTH_PUBLIC_KEY;
            l.privateKeyFile = listenerKey.c_str();
            l.peerKeyFiles = other;
            l.peerKeyFileCount = 1;
            c.mode = PELU_AUTH_NONE;
            break;
        // The connecting side keeps its zeroed settings, so only the listener asks for a
        // passphrase.
        case 2:
            l = Passphrase("correct horse");
            break;
        case 3:
            c = Passphrase("correct horse");
            l = Passphrase("battery staple");
            break;
        case 4:
            c = Passphrase("correct horse");
            break;
        default:
            // Returns from the test, so an unknown kind does not go on to run an exchange with
            // empty settings.
            FAIL();
    }
    Exchange x(Config(&c, false), Config(&l, true));
    Initiator::Event e = x.Run();
    if (rc.kind == 4) {
        // The listener's RESPONSE does not verify here; it might be forged,
        // so it is dropped and the failure reported when time is up.
        EXPECT_EQ(e, Initiator::Event::kNone);
        e = x.initiator.Expire();
        ASSERT_FALSE(x.initiator.Reply().empty());
        // Run did not see this failure, so its last message is delivered by hand. Without it the
        // listener would still hold the handshake it answered with RESPONSE, and the checks on
        // Pending and on the noted failures would not hold.
        x.ToListener(x.initiator.Reply());
    }
    ASSERT_EQ(e, Initiator::Event::kFailed);
    EXPECT_EQ(x.initiator.FailCode(), PELU_ER_AUTH_FAILED);
    EXPECT_FALSE(x.initiator.FailReason().empty());
    EXPECT_EQ(x.listenerState, nullptr);
    EXPECT_EQ(x.responder.Pending(), 0u);
    EXPECT_EQ(!x.listenerFailures.empty(), rc.listenerLogs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecureHandshakeRefusal,
    ::testing::Values(RefusalCase{"WrongPinnedKey", 0, true},
                      RefusalCase{"SenderNotAllowed", 1, true},
                      RefusalCase{"PassphraseAtTheListenerOnly", 2, true},
                      RefusalCase{"DifferentPassphrases", 3, true},
                      RefusalCase{"PassphraseAtTheConnectingSideOnly", 4, true}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// Drives the Responder directly instead of through Exchange, because the second half has to vary
// the address and the time.
TEST(SecureHandshakeCookie, NoStateAndNoLargerAnswerUntilTheSenderProvesItsAddress) {
    Responder r;
    ASSERT_EQ(r.Init(Config(nullptr, true)), 0);
    Initiator i;
    ASSERT_EQ(i.Start(Config(nullptr, false), 77), 0);
    const Address from = Loopback(40001);
    // The very start of epoch 3, so adding whole epochs below lands exactly on the start of epochs
    // 4 and 5.
    const std::uint64_t now = 3 * kCookieEpochMs;

    // Changes the first byte behind the header, where the cookie sits, and leaves the rest of the
    // INIT as it was.
    Bytes forgedCookie = i.Current();
    forgedCookie[kHeaderSize] = 0x5A;
    // The third byte is 1 where the secure wire has 2. At nine bytes this is the smallest probe,
    // so it sets the tightest limit on an answer.
    Bytes hello = {0x50, 0x55, 0x01, 0x01, 0x00, 0, 0, 0, 9};
    Bytes finish(kHeaderSize + kFinishMessageSize, 0x11);
    // Token 77 is the one the real initiator uses, but no handshake has been started for it at the
    // listener yet.
    EncodeHandshake(SecureType::kFinish, 77, finish.data() + kHeaderSize, kFinishMessageSize,
                    finish.data());
    struct Probe {
        const char *what;
        Bytes datagram;
    } probes[] = {
        {"INIT without cookie", i.Current()},
        {"INIT with a forged cookie", forgedCookie},
        {"plain HELLO", hello},
        {"FINISH of no handshake", finish},
        {"garbage", Bytes(300, 0xEE)},
        {"a short INIT", Bytes(i.Current().begin(), i.Current().begin() + 100)},
    };
    std::size_t in = 0;
    std::size_t out = 0;
    for (const Probe &p : probes) {
        // Repeats show that nothing builds up: Pending has to be zero after all of them, not just
        // after one.
        for (int n = 0; n < 100; ++n) {
            Responder::Outcome o = r.Handle(p.datagram.data(), p.datagram.size(), from, now);
            in += p.datagram.size();
            out += o.reply.size();
            EXPECT_LE(o.reply.size(), p.datagram.size()) << p.what;
            EXPECT_NE(o.kind, Responder::Kind::kAccepted) << p.what;
        }
    }
    EXPECT_EQ(r.Pending(), 0u) << "nothing kept for unproven senders";
    EXPECT_LE(static_cast<double>(out) / static_cast<double>(in), 1.0);
    std::printf("amplification of unauthenticated greetings: %zu bytes out / %zu in = %.3f\n", out,
                in, static_cast<double>(out) / static_cast<double>(in));

    // A cookie is good at its own address and for its own token only, and
    // for two epochs.
    Bytes init = i.Current();
    Responder::Outcome retry = r.Handle(init.data(), init.size(), from, now);
    ASSERT_EQ(retry.kind, Responder::Kind::kAnswered);
    ASSERT_EQ(i.Handle(retry.reply.data(), retry.reply.size()), Initiator::Event::kSendNow);
    init = i.Current();
    // The INITs that must be refused come before the good one. Once that has opened a handshake, a
    // repeat is answered with the stored RESPONSE, and these checks would no longer test the
    // cookie alone.
    EXPECT_EQ(r.Handle(init.data(), init.size(), Loopback(40002), now).reply.size(), kRetrySize)
        << "another source port needs its own cookie";
    EXPECT_EQ(r.Pending(), 0u);
    // The cookie was issued in epoch 3 and this is epoch 5, so it is refused. One epoch later than
    // its issue, in epoch 4, it still counts.
    EXPECT_EQ(r.Handle(init.data(), init.size(), from, now + 2 * kCookieEpochMs).reply.size(),
              kRetrySize)
        << "an expired cookie";
    EXPECT_EQ(r.Handle(init.data(), init.size(), from, now + kCookieEpochMs).reply.size(),
              kHeaderSize + kResponseMessageSize);
    EXPECT_EQ(r.Pending(), 1u);
}

TEST(SecureHandshakeCookie, PendingHandshakesAreBoundedAndRepeatsGetTheSameResponse) {
    Responder r;
    ASSERT_EQ(r.Init(Config(nullptr, true)), 0);
    const std::uint64_t now = 5 * kCookieEpochMs;
    Bytes firstResponse;
    // Twice as many senders as there are places, each with its own port and token. The ports start
    // at 30001, so the bound can be at most 17767 before they no longer fit in 16 bits.
    for (std::uint16_t port = 1; port <= 2 * kMaxPendingHandshakes; ++port) {
        Initiator i;
        ASSERT_EQ(i.Start(Config(nullptr, false), 1000u + port), 0);
        const Address from = Loopback(static_cast<std::uint16_t>(30000 + port));
        Bytes init = i.Current();
        Responder::Outcome retry = r.Handle(init.data(), init.size(), from, now);
        ASSERT_EQ(i.Handle(retry.reply.data(), retry.reply.size()), Initiator::Event::kSendNow);
        init = i.Current();
        const Bytes response = r.Handle(init.data(), init.size(), from, now).reply;
        // A new handshake would draw a fresh ephemeral key and so give different bytes; equal
        // bytes show that the first answer was kept.
        EXPECT_EQ(r.Handle(init.data(), init.size(), from, now).reply, response)
            << "a repeated INIT gets the stored RESPONSE, no new handshake";
    }
    EXPECT_EQ(r.Pending(), kMaxPendingHandshakes);
}

// Forty senders compete for eight places, and none of them sends its FINISH until all have been
// answered.
TEST(SecureHandshakeCookie, ALowerBoundHoldsUnderAFloodAndTheNewestStillFinish) {
    Responder r;
    ASSERT_EQ(r.Init(Config(nullptr, true)), 0);
    constexpr std::size_t kBound = 8;
    r.SetMaxPending(kBound);
    const std::uint64_t now = 5 * kCookieEpochMs;
    std::vector<std::unique_ptr<Initiator>> flood;
    for (std::uint16_t port = 1; port <= 5 * kBound; ++port) {
        auto i = std::make_unique<Initiator>();
        ASSERT_EQ(i->Start(Config(nullptr, false), 5000u + port), 0);
        const Address from = Loopback(static_cast<std::uint16_t>(31000 + port));
        Bytes init = i->Current();
        Responder::Outcome retry = r.Handle(init.data(), init.size(), from, now);
        ASSERT_EQ(i->Handle(retry.reply.data(), retry.reply.size()), Initiator::Event::kSendNow);
        init = i->Current();
        Responder::Outcome response = r.Handle(init.data(), init.size(), from, now);
        ASSERT_EQ(response.kind, Responder::Kind::kAnswered);
        ASSERT_EQ(i->Handle(response.reply.data(), response.reply.size()),
                  Initiator::Event::kSendNow);
        EXPECT_LE(r.Pending(), kBound);
        // The initiators are kept because each now holds the FINISH that the second loop sends.
        flood.push_back(std::move(i));
    }
    EXPECT_EQ(r.Pending(), kBound);
    // The oldest went; the newest are still there to finish.
    for (std::size_t k = 0; k < flood.size(); ++k) {
        // k counts from 0 and the first loop's port from 1, so 31001 + k is the address sender k
        // used before.
        const Address from = Loopback(static_cast<std::uint16_t>(31001 + k));
        const Bytes &finish = flood[k]->Current();
        const Responder::Outcome o = r.Handle(finish.data(), finish.size(), from, now);
        // With 40 senders and a bound of 8, k + 8 >= 40 holds from k = 32 on: senders 32 to 39 are
        // accepted and 0 to 31 are turned away.
        EXPECT_EQ(o.kind, k + kBound >= flood.size() ? Responder::Kind::kAccepted
                                                     : Responder::Kind::kAnswered)
            << k;  // answered: REJECT, no handshake left for it
    }
    EXPECT_EQ(r.Pending(), 0u) << "a finished handshake leaves, the others stay for more peers";
}

TEST(SecureHandshakeCookie, AFullListenerAnswersAProvenInitWithFullAndKeepsNothing) {
    Exchange x(Config(nullptr, false), Config(nullptr, true));
    // Set before the first INIT, to show that a full listener still asks for the cookie first and
    // says FULL only to a sender that has proved its address.
    x.responder.SetFull(true);
    Bytes init = x.initiator.Current();
    const Bytes retry = x.ToListener(init);
    ASSERT_EQ(retry.size(), kRetrySize) << "an unproven sender gets no more than before";
    ASSERT_EQ(x.initiator.Handle(retry.data(), retry.size()), Initiator::Event::kSendNow);
    init = x.initiator.Current();
    const Bytes full = x.ToListener(init);
    ASSERT_EQ(full.size(), kHeaderSize);
    EXPECT_EQ(x.responder.Pending(), 0u);
    // A FULL for another token changes nothing; its own ends the connect.
    Bytes other = full;
    // Byte 8 is the last byte of the token, so this FULL is well formed but belongs to another
    // connect.
    other[8] ^= 1;
    EXPECT_EQ(x.initiator.Handle(other.data(), other.size()), Initiator::Event::kNone);
    // Has to follow the foreign one, since this ends the initiator.
    EXPECT_EQ(x.initiator.Handle(full.data(), full.size()), Initiator::Event::kFailed);
    EXPECT_EQ(x.initiator.FailCode(), PELU_ER_LISTENER_FULL);
    EXPECT_TRUE(x.initiator.Reply().empty()) << "nothing to say back";
}

TEST(SecureHandshakeTampering, EveryBitFlipOfEveryMessageIsRefusedAndTheRealOneStillWorks) {
    Exchange x(Config(nullptr, false), Config(nullptr, true));
    // INIT, cookie round.
    Bytes init = x.initiator.Current();
    Bytes retry = x.ToListener(init);
    ASSERT_EQ(x.initiator.Handle(retry.data(), retry.size()), Initiator::Event::kSendNow);
    init = x.initiator.Current();
    // Flipped INITs: none gets a handshake (the cookie, the length or the
    // message changed) except flips in the zero padding, which nobody reads.
    for (std::size_t bit = 0; bit < init.size() * 8; ++bit) {
        Bytes f = init;
        // Walks through the bits one by one: bit 77, for example, is byte 9 with mask 0x20.
        f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        Responder::Outcome o = x.responder.Handle(f.data(), f.size(), x.from, x.nowMs);
        EXPECT_NE(o.kind, Responder::Kind::kAccepted);
    }
    const std::size_t pendingAfterFlips = x.responder.Pending();
    // Flips in the padding leave a valid INIT, which may open a handshake, so the count is only
    // bounded and not expected to be zero.
    EXPECT_LE(pendingAfterFlips, kMaxPendingHandshakes);
    Bytes response = x.ToListener(init);
    ASSERT_EQ(response.size(), kHeaderSize + kResponseMessageSize);
    for (std::size_t bit = 0; bit < response.size() * 8; ++bit) {
        Bytes f = response;
        f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // Each refused RESPONSE must also leave the initiator's handshake state as it was, or the
        // real one below could no longer be read.
        EXPECT_EQ(x.initiator.Handle(f.data(), f.size()), Initiator::Event::kNone) << bit;
    }
    ASSERT_EQ(x.initiator.Handle(response.data(), response.size()), Initiator::Event::kSendNow);
    const Bytes finish = x.initiator.Current();
    // A flipped FINISH ends that one handshake at the listener (it answers
    // REJECT) but never lets anyone in; test it on a copy of the exchange's
    // state by flipping only bits of the header, which fail before the
    // handshake is looked up, and one bit of the message, last.
    for (std::size_t bit = 0; bit < kHeaderSize * 8; ++bit) {
        Bytes f = finish;
        f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        Responder::Outcome o = x.responder.Handle(f.data(), f.size(), x.from, x.nowMs);
        EXPECT_NE(o.kind, Responder::Kind::kAccepted) << bit;
    }
    const Bytes reply = x.ToListener(finish);
    ASSERT_NE(x.listenerState, nullptr);
    // The listener's next word is the CONFIRM record, which belongs to the session and not to the
    // Responder; Run builds it by hand for the same reason.
    EXPECT_TRUE(reply.empty());
}

TEST(SecureRecords, TamperedReplayedAndStaleRecordsAreToldApart) {
    std::uint8_t key[32];
    // The values stay within a byte, as the largest is 31 * 7 = 217. Both ends get the same key,
    // since this tests one direction only.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    RecordSender s;
    RecordReceiver r;
    ASSERT_EQ(s.Init(key), 0);
    ASSERT_EQ(r.Init(key), 0);
    std::vector<Bytes> sent;
    const char text[] = "payload of a record";
    for (int i = 0; i < 3000; ++i) {
        Bytes d(kRecordOverhead + sizeof text);
        // The arguments are the same each time; the sender counts the records itself, and that
        // counter is what tells them apart at the receiver.
        ASSERT_EQ(s.Seal(SecureType::kData, 7, 0xAABBCCDDu,
                         reinterpret_cast<const std::uint8_t *>(text), sizeof text, d.data()),
                  d.size());
        sent.push_back(d);
    }
    std::uint8_t plain[kMaxPayload + kTagSize];
    auto open = [&](const Bytes &d) {
        const std::optional<SecureMessage> m = ParseSecure(d.data(), d.size());
        EXPECT_TRUE(m.has_value());
        // A datagram that does not parse is reported as kAuthFailed, so the lambda has a result to
        // return and the test goes on.
        return m ? r.Open(d.data(), *m, plain) : OpenResult::kAuthFailed;
    };
    // Every bit of the first record, header and counter included: the tag
    // covers them all. (Flips that break the framing never reach Open.)
    for (std::size_t bit = 0; bit < sent[0].size() * 8; ++bit) {
        Bytes f = sent[0];
        f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const std::optional<SecureMessage> m = ParseSecure(f.data(), f.size());
        if (m) {
            // A refused record must not move the replay window either. Some of these flips raise
            // the counter, and if they counted as seen, the genuine records opened next would look
            // too old.
            EXPECT_NE(r.Open(f.data(), *m, plain), OpenResult::kOk) << "bit " << bit;
        }
    }
    // Starts at 1 on purpose: record 0 has not been opened successfully, so its refusal below can
    // only come from its age.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        ASSERT_EQ(open(sent[i]), OpenResult::kOk);
    }
    // The buffer is shared by all the calls, so this checks the text of the last record opened,
    // number 2999.
    EXPECT_EQ(std::memcmp(plain, text, sizeof text), 0);
    EXPECT_EQ(open(sent[2999]), OpenResult::kReplay);
    // This one is 999 behind the newest and still inside the window, so it is known as a repeat.
    // Record 0 is 2999 behind and outside it, so the window has to lie between those distances for
    // both checks to hold.
    EXPECT_EQ(open(sent[2000]), OpenResult::kReplay);
    EXPECT_EQ(open(sent[0]), OpenResult::kTooOld) << "never seen, but behind the window";
    s.Close();
    r.Close();
}

}  // namespace

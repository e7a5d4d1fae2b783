// Which datagrams leave joined in a BUNDLE: only small DATA that may join,
// of one session, in a row, up to the payload bound; every item arrives
// once, in order, plain and sealed alike. Posts made before the send thread
// starts leave as one batch, so each case knows its batch.
#include "udp_outbox.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_init.h"
#include "udp_bundle.h"
#include "udp_record.h"
#include "udp_socket.h"
#include "udp_wire.h"

namespace {

using namespace pelu::udp;

// One call to the outbox. The channel and bytes are not stored, as they follow from the post's
// place in the list.
struct Post {
    int session;  // 0 or 1
    Join join;
    std::size_t size;
};

struct Item {
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> body;
    // Compares channel and body, which lets whole lists of items be checked in one step.
    bool operator==(const Item &) const = default;
};

struct Case {
    const char *name;
    std::vector<Post> posts;
    // The counts add up to the number of posts. For bodies of 250 bytes, each takes 253 with its
    // header: five make 1265, a sixth would make 1518 and pass the 1400 bound, so eight posts give
    // 5 and 3.
    std::vector<std::size_t> itemsPerDatagram;  // in arrival order
};

std::vector<Post> Times(int n, Post p) {
    return std::vector<Post>(static_cast<std::size_t>(n), p);
}

std::vector<Post> Cat(std::initializer_list<std::vector<Post>> parts) {
    std::vector<Post> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Post kSmall{0, Join::kMay, 20};

// Items of 197 bytes take 200 with their item header: seven fill a bundle.
const std::vector<Case> kCases = {
    {"ARunOfOneSessionJoins", Times(6, kSmall), {6}},
    {"OneThatMayNotJoinEndsTheRun",
     Cat({Times(1, kSmall), Times(1, {0, Join::kNo, 20}), Times(3, kSmall)}),
     {1, 1, 3}},
    {"AnotherSessionEndsTheRun",
     Cat({Times(2, kSmall), Times(2, {1, Join::kMay, 20}), Times(1, kSmall)}),
     {2, 2, 1}},
    {"ABundleFillsThePayloadExactlyAndNoMore", Times(8, {0, Join::kMay, 197}), {7, 1}},
    {"ManyBundlesInARow", Times(8, {0, Join::kMay, 250}), {5, 3}},
    {"DataSegmentsStayAloneBetweenRuns",
     Cat({Times(2, kSmall), Times(2, {0, Join::kNo, 1300}), Times(2, kSmall)}),
     {2, 1, 1, 2}},
    {"EmptyBodiesJoinToo", Times(3, {0, Join::kMay, 0}), {3}},
};

// Indexed by session number. The token in an arrived datagram is what tells the two sessions
// apart.
constexpr std::array<std::uint32_t, 2> kTokens = {0x11111111u, 0x22222222u};

// Sends through a real pair of loopback sockets, with outcomes, a sealer and an opener for each of
// two sessions. The bool parameter picks sealed records or plain datagrams.
class OutboxJoinTest : public ::testing::TestWithParam<std::tuple<Case, bool>> {
  protected:
    void SetUp() override {
        ASSERT_EQ(pelu::crypto::Crypto_Init(), 0);
        std::vector<Address> local;
        ASSERT_EQ(Resolve("127.0.0.1", 0, true, &local), 0);
        // The receiver is bound first, to port 0, so the system picks a free port. Only then can
        // the sender's destination be resolved with the real port number.
        ASSERT_EQ(Socket::OpenBound(local[0], &receiver_), 0);
        std::vector<Address> there;
        ASSERT_EQ(Resolve("127.0.0.1", receiver_.LocalPort(), false, &there), 0);
        to_ = there[0];
        ASSERT_EQ(Socket::OpenConnected(to_, &sender_), 0);
        std::uint8_t key[32];
        for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 3);
        // Sealer and opener must be given the same key or no record would open. Both sessions
        // share one key here and differ in their token.
        for (std::size_t s = 0; s < 2; ++s) {
            outcomes_[s] = std::make_shared<SendOutcomes>();
            sealers_[s] = std::make_shared<RecordSealer>(kTokens[s]);
            ASSERT_EQ(sealers_[s]->Init(key), 0);
            ASSERT_EQ(openers_[s].Init(key), 0);
        }
    }
    void TearDown() override {
        for (RecordReceiver &r : openers_) r.Close();
    }

    // Post i carries channel i % 7 + 1 and a body of bytes i, i + 1, ...
    static Item ItemOf(std::size_t i, const Post &p) {
        // Channels run from 1 to 7 and so never equal the 0 that a BUNDLE itself carries. Posts 0
        // and 7 share channel 1, but their bodies start with 0 and 7. Empty bodies are told apart
        // by channel alone.
        Item item{static_cast<std::uint8_t>(i % 7 + 1), std::vector<std::uint8_t>(p.size)};
        for (std::size_t k = 0; k < p.size; ++k) item.body[k] = static_cast<std::uint8_t>(i + k);
        return item;
    }

    void PostAll(Outbox &outbox, const std::vector<Post> &posts, bool secure) {
        for (std::size_t i = 0; i < posts.size(); ++i) {
            const Post &p = posts[i];
            // Lives for one pass of the loop, so the body pointer handed over is valid only during
            // the call, not when the send thread starts later.
            const Item item = ItemOf(i, p);
            const auto s = static_cast<std::size_t>(p.session);
            if (secure) {
                // A sealed post takes its token from the sealer; a plain one names it in the
                // header.
                ASSERT_TRUE(outbox.PostRecord(SecureType::kData, item.channel, item.body.data(),
                                              item.body.size(), to_, outcomes_[s], sealers_[s],
                                              p.join));
            } else {
                ASSERT_TRUE(outbox.Post(Header{Type::kData, item.channel, kTokens[s]},
                                        item.body.data(), item.body.size(), to_, outcomes_[s],
                                        p.join));
            }
        }
    }

    // The items of one arrived datagram, and the session it named.
    std::vector<Item> ItemsOf(const std::uint8_t *data, std::size_t size, bool secure,
                              int *session) {
        std::vector<Item> items;
        const std::uint8_t *body = nullptr;
        std::size_t bodySize = 0;
        Type type{};
        std::uint8_t channel = 0;
        std::uint32_t token = 0;
        if (secure) {
            const std::optional<SecureMessage> m = ParseSecure(data, size);
            if (!m) {
                // Returning no items records a group of 0 for this datagram, so the grouping check
                // fails as well.
                ADD_FAILURE() << "a malformed record";
                return items;
            }
            token = m->token;
            const std::size_t s = token == kTokens[1] ? 1 : 0;
            // The plain text goes into plain_, which the next record overwrites; the items below
            // therefore copy their bytes out.
            if (openers_[s].Open(data, *m, plain_.data()) != OpenResult::kOk) {
                ADD_FAILURE() << "a record that does not open";
                return items;
            }
            type = static_cast<Type>(m->type);
            channel = m->channel;
            body = plain_.data();
            // The body size of a record includes the tag, which is not part of the plain text.
            bodySize = m->bodySize - kTagSize;
            // The item layout can be checked only now, since it was sealed until the record was
            // opened.
            if (type == Type::kBundle) {
                EXPECT_TRUE(WellFormedBody(type, body, bodySize));
            }
        } else {
            const std::optional<Message> m = Parse(data, size);
            if (!m) {
                ADD_FAILURE() << "a malformed datagram";
                return items;
            }
            token = m->header.token;
            type = m->header.type;
            channel = m->header.channel;
            body = m->body;
            bodySize = m->bodySize;
        }
        *session = token == kTokens[1] ? 1 : 0;
        if (type == Type::kData) {
            // DATA is always one item, even when its body is empty.
            items.push_back(Item{channel, std::vector<std::uint8_t>(body, body + bodySize)});
        } else if (type == Type::kBundle) {
            // The real channels are in the item headers, so the outer one stays 0.
            EXPECT_EQ(channel, 0);
            ForEachBundled(body, bodySize,
                           [&](std::uint8_t ch, const std::uint8_t *b, std::size_t n) {
                               items.push_back(Item{ch, std::vector<std::uint8_t>(b, b + n)});
                           });
            // A post with nothing to join must leave as ordinary DATA.
            EXPECT_GE(items.size(), 2u) << "a BUNDLE of one";
        } else {
            ADD_FAILURE() << "type " << static_cast<int>(type);
        }
        return items;
    }

    Socket receiver_;
    Socket sender_;
    Address to_;
    std::array<std::shared_ptr<SendOutcomes>, 2> outcomes_;
    std::array<std::shared_ptr<RecordSealer>, 2> sealers_;
    std::array<RecordReceiver, 2> openers_;
    // Scratch space for one opened record, with room for the largest payload and its tag.
    std::array<std::uint8_t, kMaxPayload + kTagSize> plain_{};
};

TEST_P(OutboxJoinTest, JoinsOnlyWhatMayAndDeliversEveryItemInOrder) {
    const auto &[c, secure] = GetParam();
    Outbox outbox(&sender_, true);
    // Everything is queued before Start, which is what makes the grouping predictable.
    PostAll(outbox, c.posts, secure);
    ASSERT_EQ(outbox.Start(), 0);

    std::vector<Item> arrived;
    std::vector<std::size_t> grouping;
    std::array<unsigned long long, 2> datagramsOf{};
    std::vector<std::uint8_t> buffer(4 * 2048);
    std::array<ReceivedDatagram, 4> batch{};
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].data = buffer.data() + i * 2048;
        batch[i].capacity = 2048;
    }
    // Ends once the expected number of datagrams is in, after 2 seconds of silence, or after 100
    // calls. A lost datagram then fails the checks below instead of hanging the test.
    for (int calls = 0; grouping.size() < c.itemsPerDatagram.size() && calls < 100; ++calls) {
        const std::size_t got = receiver_.WaitReceiveBatch(batch.data(), batch.size(), 2000);
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
            int session = 0;
            const std::vector<Item> items = ItemsOf(batch[i].data, batch[i].size, secure, &session);
            arrived.insert(arrived.end(), items.begin(), items.end());
            // Keeps how the items were grouped, while arrived flattens them; either could be right
            // with the other wrong.
            grouping.push_back(items.size());
            ++datagramsOf[static_cast<std::size_t>(session)];
        }
    }
    // A datagram can arrive before the send thread has counted it, so the thread is stopped before
    // the counters are read.
    outbox.Stop();

    EXPECT_EQ(grouping, c.itemsPerDatagram);
    std::vector<Item> posted;
    for (std::size_t i = 0; i < c.posts.size(); ++i) posted.push_back(ItemOf(i, c.posts[i]));
    EXPECT_EQ(arrived, posted) << "items lost, changed or out of order";
    // A bundle counts once, as the datagram it is.
    for (std::size_t s = 0; s < 2; ++s) {
        // With posts of sessions 0, 0, 1, 1, 0 the datagrams hold 2, 2 and 1 items, so session 0
        // counts 2 sent and session 1 counts 1.
        EXPECT_EQ(outcomes_[s]->sent.load(), datagramsOf[s]) << "session " << s;
    }
}

// Seven cases, each plain and sealed, make 14 tests.
INSTANTIATE_TEST_SUITE_P(PlainAndSealed, OutboxJoinTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Sealed" : "_Plain");
                         });

}  // namespace

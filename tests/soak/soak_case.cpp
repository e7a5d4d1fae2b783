/*
 * Moves generated byte streams over a loopback pair of sessions with loss, duplication, reordering
 * and delay, and checks that each stream arrives complete, unaltered and properly ended.
 * RunSoakCase opens both ends of every channel, gives each end a thread that writes, reads and
 * then destroys it, and waits for them under a deadline. Writer and reader both build the expected
 * bytes from a stream's seed and offset, so they share no data buffer. The results they leave in
 * the stream are evaluated only after all threads have been joined. Random cases are derived from
 * a single seed so that a run can be repeated.
 */
#include "soak/soak_case.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ZORVAPIs.h"
#include "sha256.h"
#include "stress/stream_pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kOpenTimeoutMs = 10000;

// Bytes offset .. offset+n-1 of the stream, a word of the pattern at a time.
void Fill(uint64_t seed, uint64_t offset, uint8_t *out, size_t n) {
    // Single bytes up to the next multiple of 8, then whole words, then the rest. For offset 5 and
    // n 20, bytes 5 to 7 come singly, words 1 and 2 cover 8 to 23, and byte 24 ends it. The result
    // must not depend on how the stream is cut, because writer and reader use different piece
    // sizes.
    size_t i = 0;
    while (i < n && ((offset + i) & 7) != 0) {
        out[i] = StreamByte(seed, offset + i);
        ++i;
    }
    for (; i + 8 <= n; i += 8) {
        // offset + i is a multiple of 8 here, so the shift gives the exact word index.
        const uint64_t w = StreamWord(seed, (offset + i) >> 3);
        // The lowest byte of the word goes first, by shifting, so the stream is the same on hosts
        // of either byte order.
        for (int k = 0; k < 8; ++k)
            out[i + static_cast<size_t>(k)] = static_cast<uint8_t>(w >> (8 * k));
    }
    for (; i < n; ++i) out[i] = StreamByte(seed, offset + i);
}

// One direction of one channel.
struct Stream {
    // Both ends regenerate the content from this value.
    uint64_t seed = 0;
    uint64_t bytes = 0;
    int writer = -1;
    int reader = -1;
    // The writer pauses while more than this many bytes wait in its send queue.
    uint32_t queueCap = 0;
    // The reader goes on to the peer's FIN (END_OF_DATA), which the writer's
    // end sends when it is destroyed after the last byte; otherwise it stops
    // at the known length.
    bool toEnd = false;
    std::string sentHash;
    std::string gotHash;
    std::atomic<uint64_t> received{0};
    // Zero while all went well, otherwise the unexpected result of ZORV_Write, or
    // ZORV_ER_CHANNEL_STOPPED if the status query failed.
    int writeError = 0;
    // The negative result that ended reading; it stays 0 if the reader stopped at the known length
    // or on abort.
    int endCode = 0;
    // Stream offset of the first mismatch, UINT64_MAX while there is none.
    uint64_t firstBad = UINT64_MAX;
};

// Sends the stream in pieces of random size until all bytes are accepted, a call fails or abort is
// set. The generator is taken by value, so each thread has its own.
void WriteStream(Stream &st, std::mt19937 rng, const std::atomic<bool> &abort) {
    Sha256 hash;
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t at = 0;
    while (at < st.bytes && !abort.load()) {
        ChannelStatus status{};
        if (ZORV_Status_Check(st.writer, &status) != 0) {
            st.writeError = ZORV_ER_CHANNEL_STOPPED;
            break;
        }
        // Keeps the sender's memory bounded, as the header advises.
        if (status.nSendQueueBytes > st.queueCap) {
            // The limit is tested before a write, not during it, so the queue can pass it by one
            // piece: at exactly 131072 bytes another 65536 may still be added. Going back to the
            // loop head also looks at abort again.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The minimum cuts the last piece to what remains; the lower bound of 1 rules out empty
        // writes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(
            st.bytes - at, std::uniform_int_distribution<uint64_t>(1, buf.size())(rng)));
        Fill(st.seed, at, buf.data(), n);
        const int r = ZORV_Write(st.writer, reinterpret_cast<const char *>(buf.data()),
                                 static_cast<int32_t>(n));
        // Anything but the full count ends the stream, and at and the hash are not advanced, so
        // sentHash covers fully accepted pieces only.
        if (r != static_cast<int>(n)) {
            st.writeError = r;
            break;
        }
        hash.Add(buf.data(), n);
        at += n;
    }
    st.sentHash = hash.Hex();
}

// Reads with random buffer sizes and checks each piece against the pattern at its own offset. With
// toEnd set the length does not stop the loop, so surplus bytes before the FIN are counted and
// show up as a wrong total.
void ReadStream(Stream &st, std::mt19937 rng, const std::atomic<bool> &abort) {
    Sha256 hash;
    std::vector<char> buf(256 * 1024);
    std::vector<uint8_t> expected(buf.size());
    uint64_t at = 0;
    while (!abort.load() && (st.toEnd || at < st.bytes)) {
        const auto size =
            static_cast<uint32_t>(std::uniform_int_distribution<size_t>(1, buf.size())(rng));
        const int r = ZORV_Read(st.reader, buf.data(), size, 200);
        // A timeout is not an error, only a chance to look at abort again; a link with loss can
        // stay silent for a while.
        if (r == ZORV_ER_TIMEOUT) continue;
        if (r < 0) {
            // The regular end of data arrives here as well; RunSoakCase decides later whether the
            // code was the expected one.
            st.endCode = r;
            break;
        }
        const auto n = static_cast<size_t>(r);
        // The comparison stops at the first mismatch, but hash and count go on, so the report
        // still has the full totals.
        if (st.firstBad == UINT64_MAX) {
            Fill(st.seed, at, expected.data(), n);
            if (std::memcmp(expected.data(), buf.data(), n) != 0) {
                // The search needs no bound, because memcmp has just shown a difference within n.
                // With at 1000 and k 24 the reported offset is 1024.
                size_t k = 0;
                while (expected[k] == static_cast<uint8_t>(buf[k])) ++k;
                st.firstBad = at + k;
            }
        }
        hash.Add(buf.data(), n);
        at += n;
        st.received = at;
    }
    st.gotHash = hash.Hex();
}

bool AllDone(const std::vector<std::unique_ptr<std::atomic<bool>>> &flags) {
    for (const auto &f : flags) {
        if (!f->load()) return false;
    }
    return true;
}

}  // namespace

SoakResult RunSoakCase(const SoakCase &c) {
    SoakResult result;
    // The time limit runs from here, so creating the sessions and opening the channels count
    // against it.
    const auto start = Clock::now();
    PELU_LoopbackConfig cfg;
    PELU_Loopback_DefaultConfig(&cfg);
    cfg.sessionMode = c.mode;
    cfg.seed = c.seed;
    cfg.aToB = c.aToB;
    cfg.bToA = c.bToA;
    int sidA = -1;
    int sidB = -1;
    if (PELU_Loopback_Create(&cfg, &sidA, &sidB) != 0) {
        result.detail = "PELU_Loopback_Create failed";
        return result;
    }

    // Open every channel, both ends at once.
    std::vector<int> idsA(static_cast<size_t>(c.channels), -1);
    std::vector<int> idsB(static_cast<size_t>(c.channels), -1);
    {
        // Each opener writes its own element of a vector that is already at full size, so no lock
        // is needed.
        std::vector<std::thread> openers;
        for (size_t i = 0; i < idsA.size(); ++i) {
            // Both ends of channel i use the same number: three channels get 10, 11 and 12. The
            // cast to eight bits keeps the numbers distinct up to 246 channels.
            const auto chid = static_cast<uint8_t>(10 + i);
            openers.emplace_back(
                [&, i, chid] { idsA[i] = ZORV_Create(sidA, kOpenTimeoutMs, chid); });
            openers.emplace_back(
                [&, i, chid] { idsB[i] = ZORV_Create(sidB, kOpenTimeoutMs, chid); });
        }
        for (auto &t : openers) t.join();
    }
    bool opened = true;
    for (size_t i = 0; i < idsA.size(); ++i) opened = opened && idsA[i] >= 0 && idsB[i] >= 0;
    if (!opened) {
        PELU_Session_Close(sidA);
        PELU_Session_Close(sidB);
        for (size_t i = 0; i < idsA.size(); ++i) {
            // An id still at -1 was never opened, so only the ends that did open are destroyed.
            if (idsA[i] >= 0) ZORV_Destroy(idsA[i]);
            if (idsB[i] >= 0) ZORV_Destroy(idsB[i]);
        }
        result.detail = "a channel did not open";
        return result;
    }

    std::mt19937 rng(c.seed);
    // 1048576 bytes in mode 2, 131072 otherwise.
    const uint32_t cap = c.mode == 2 ? (1u << 20) : (128u << 10);
    std::vector<std::unique_ptr<Stream>> forward;
    std::vector<std::unique_ptr<Stream>> back;
    for (size_t i = 0; i < idsA.size(); ++i) {
        auto f = std::make_unique<Stream>();
        // The forward streams get the odd low parts 1, 3, 5 and the backward ones 2, 4, 6, so no
        // two streams of a case share a seed, and bytes delivered to the wrong channel or
        // direction do not pass as the right ones.
        f->seed = (static_cast<uint64_t>(c.seed) << 32) ^ (i * 2 + 1);
        f->bytes = c.bytes;
        f->writer = idsA[i];
        f->reader = idsB[i];
        f->queueCap = cap;
        f->toEnd = true;
        forward.push_back(std::move(f));
        if (c.backwards) {
            // toEnd stays false here. B is destroyed only after it has read A's FIN, and A only
            // after its reader is done; if that reader waited for B's FIN, neither end would ever
            // be destroyed.
            auto b = std::make_unique<Stream>();
            b->seed = (static_cast<uint64_t>(c.seed) << 32) ^ (i * 2 + 2);
            b->bytes = c.bytes;
            b->writer = idsB[i];
            b->reader = idsA[i];
            b->queueCap = cap;
            back.push_back(std::move(b));
        } else {
            // The empty entry keeps back[i] and forward[i] on the same channel.
            back.push_back(nullptr);
        }
    }

    // Per channel: A writes and reads (the known length from B), then is
    // destroyed, which sends its FIN behind the data; B reads to that FIN and
    // writes, then is destroyed.
    std::atomic<bool> abort{false};
    // The flags are held by pointer because the vector grows while earlier threads already run;
    // the threads keep the address of the flag, which does not move.
    std::vector<std::unique_ptr<std::atomic<bool>>> closed;
    // Starts at 1, so an end whose result was never stored counts as a problem. A's result goes to
    // the even index, B's to the odd one after it.
    std::vector<int> destroyResults(idsA.size() * 2, 1);
    std::vector<std::thread> sides;
    for (size_t i = 0; i < idsA.size(); ++i) {
        closed.push_back(std::make_unique<std::atomic<bool>>(false));
        closed.push_back(std::make_unique<std::atomic<bool>>(false));
        Stream *f = forward[i].get();
        Stream *b = back[i].get();
        std::atomic<bool> *doneA = closed[closed.size() - 2].get();
        std::atomic<bool> *doneB = closed[closed.size() - 1].get();
        // Drawn on this thread, in loop order, because the generator is not shared with the side
        // threads; the piece sizes asked for thus repeat with the same case seed.
        const unsigned seedA = static_cast<unsigned>(rng());
        const unsigned seedB = static_cast<unsigned>(rng());
        // The loop's own variables are captured by value, as the thread outlives the iteration.
        // What is captured by reference lives until after the joins.
        sides.emplace_back([&, f, b, doneA, seedA, i] {
            std::thread reader;
            if (b != nullptr)
                reader =
                    std::thread(ReadStream, std::ref(*b), std::mt19937(seedA), std::cref(abort));
            WriteStream(*f, std::mt19937(seedA + 1), abort);
            // The reader must be finished before the channel is destroyed, or it could still be
            // inside a read on that id.
            if (reader.joinable()) reader.join();
            destroyResults[i * 2] = ZORV_Destroy(idsA[i]);
            *doneA = true;
        });
        sides.emplace_back([&, f, b, doneB, seedB, i] {
            std::thread writer;
            if (b != nullptr)
                writer =
                    std::thread(WriteStream, std::ref(*b), std::mt19937(seedB), std::cref(abort));
            // Runs until A's FIN arrives while the helper thread writes the other direction, so
            // neither direction has to wait for the other to finish.
            ReadStream(*f, std::mt19937(seedB + 1), abort);
            if (writer.joinable()) writer.join();
            destroyResults[i * 2 + 1] = ZORV_Destroy(idsB[i]);
            *doneB = true;
        });
    }
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(c.timeLimit));
    bool stalled = false;
    while (!AllDone(closed)) {
        if (Clock::now() > deadline) {
            // End the channels so every thread returns, then report.
            stalled = true;
            abort = true;
            PELU_Session_Close(sidA);
            PELU_Session_Close(sidB);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After the joins the plain fields of the streams can be read without a lock.
    for (auto &t : sides) t.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    PELU_LinkCounters counters{};
    PELU_Loopback_GetCounters(sidA, &counters);
    // On a stall the sessions were already closed to release the threads, so they are not closed a
    // second time.
    if (!stalled) {
        PELU_Session_Close(sidA);
        PELU_Session_Close(sidB);
    }

    std::string problems;
    auto problem = [&problems](const std::string &text) {
        if (!problems.empty()) problems += "; ";
        problems += text;
    };
    if (stalled) problem("stalled past " + std::to_string(static_cast<int>(c.timeLimit)) + " s");
    for (size_t i = 0; i < forward.size(); ++i) {
        for (Stream *st : {forward[i].get(), back[i].get()}) {
            if (st == nullptr) continue;
            const std::string where =
                "channel " + std::to_string(i) + (st == forward[i].get() ? " A->B" : " B->A");
            if (st->writeError != 0)
                problem(where + ": write returned " + std::to_string(st->writeError));
            if (st->firstBad != UINT64_MAX)
                problem(where + ": first wrong byte at " + std::to_string(st->firstBad));
            // The hashes are compared only when the lengths agree; a short stream would differ
            // anyway and be reported twice.
            if (st->received.load() != st->bytes) {
                problem(where + ": " + std::to_string(st->received.load()) + " of " +
                        std::to_string(st->bytes) + " bytes");
            } else if (st->sentHash != st->gotHash) {
                problem(where + ": SHA-256 differs");
            }
            // After a stall the forced close decides how reading ends, so the end code is judged
            // only for runs that finished by themselves.
            if (st->toEnd && !stalled && st->endCode != ZORV_ER_END_OF_DATA) {
                problem(where + ": ended with " + std::to_string(st->endCode) +
                        ", not end of data");
            }
            // Streams with a problem count too: this is what arrived, not what was right.
            result.bytesMoved += st->received.load();
        }
    }
    for (size_t k = 0; k < destroyResults.size(); ++k) {
        if (destroyResults[k] != 0)
            problem("ZORV_Destroy returned " + std::to_string(destroyResults[k]));
    }
    result.ok = problems.empty();
    // Three numbers of at most 20 digits and 38 characters of text need 98 characters, so the
    // buffer does not cut the line.
    char summary[160];
    std::snprintf(summary, sizeof summary, "%llu datagrams A->B, %llu dropped, %llu duplicated",
                  static_cast<unsigned long long>(counters.sent),
                  static_cast<unsigned long long>(counters.dropped),
                  static_cast<unsigned long long>(counters.duplicated));
    result.detail = result.ok ? summary : problems;
    return result;
}

// All values come from one generator, so the order of the draws is part of the result: adding,
// dropping or moving one changes every later value for the same seed. The scale affects only the
// amount of data and, through it, the time limit.
SoakCase RandomSoakCase(unsigned seed, double scale) {
    std::mt19937 rng(seed);
    auto uniform = [&rng](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    auto pick = [&rng](std::initializer_list<unsigned> values) {
        // Each position is equally likely, so a repeated value weighs more: 0 in {0, 0, 1, 5, 20}
        // comes up in two of five draws.
        return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng));
    };
    SoakCase c;
    c.name = "seed-" + std::to_string(seed);
    c.seed = seed;
    c.mode = rng() % 3 == 0 ? 0 : 2;
    // The slow regime retransmits only every ~2.6 s: lighter loss, less data.
    const double maxLoss = c.mode == 2 ? 0.30 : 0.12;
    // Both directions draw their own values, A to B first, so a link is usually uneven.
    for (PELU_LinkImpairment *imp : {&c.aToB, &c.bToA}) {
        imp->lossRate = rng() % 4 == 0 ? 0.0 : uniform(0, maxLoss);
        imp->duplicateRate = rng() % 2 == 0 ? 0.0 : uniform(0, 0.1);
        imp->reorderRate = rng() % 2 == 0 ? 0.0 : uniform(0, 0.1);
        imp->delayMs = pick({0, 0, 1, 5, 20});
        imp->jitterMs = pick({0, 0, 2, 10, 20});
        // The second draw happens only in mode 2, because && stops at the first false operand.
        if (c.mode == 2 && rng() % 4 == 0) {
            imp->bandwidthBytesPerSec = pick({2u << 20, 8u << 20, 32u << 20});
            imp->queueLimitBytes = pick({0, 64u << 10});
        }
    }
    c.channels = static_cast<int>(1 + rng() % 4);
    c.backwards = rng() % 2 == 0;
    const double base = c.mode == 2 ? uniform(256e3, 3e6) : uniform(64e3, 320e3);
    c.bytes = static_cast<uint64_t>(base * scale);
    const double streams = c.channels * (c.backwards ? 2.0 : 1.0);
    // Generous: the slow regime needs a few 2.6 s retransmission rounds.
    const double rate = c.mode == 2 ? 1e6 : 100e3;
    // At scale 1, 3000000 bytes on four channels both ways in mode 2 give 90 + 24 = 114 s; 320000
    // bytes on as many streams in the other mode give 90 + 25.6 = 115.6 s.
    c.timeLimit = 90 + static_cast<double>(c.bytes) * streams / rate;
    return c;
}

std::string DescribeLink(const SoakCase &c) {
    char text[256];
    // Rates are rounded to whole percent, so a loss of 0.004 prints as 0%. The delay shows as
    // fixed part plus jitter, such as 5+10 ms, and a bandwidth limit only as the word capped,
    // without its value.
    auto dir = [](const PELU_LinkImpairment &i, char *out, size_t n) {
        std::snprintf(out, n, "loss %.0f%% dup %.0f%% reorder %.0f%% delay %u+%u ms%s",
                      i.lossRate * 100, i.duplicateRate * 100, i.reorderRate * 100, i.delayMs,
                      i.jitterMs, i.bandwidthBytesPerSec != 0 ? " capped" : "");
    };
    char a[100];
    char b[100];
    dir(c.aToB, a, sizeof a);
    dir(c.bToA, b, sizeof b);
    std::snprintf(text, sizeof text, "mode %u, %d ch x %llu B%s; A->B %s; B->A %s", c.mode,
                  c.channels, static_cast<unsigned long long>(c.bytes),
                  c.backwards ? " both ways" : "", a, b);
    return text;
}

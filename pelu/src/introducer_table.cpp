/*
 * Pairs two endpoints that register the same name digest and tells each the other's address.
 * Handle drops what is not a REGISTER, charges the sender's token bucket, expires old names and
 * then lets Answer decide between waiting, peer and busy. Both lists are bounded, but a full
 * source list evicts its stalest entry while a full name list turns newcomers away.
 */
#include "introducer_table.h"

#include <algorithm>
#include <cstring>

namespace pelu::udp {

bool IntroducerTable::Admit(const Address &from, std::uint64_t nowMs) {
    std::uint8_t host[Address::kCanonicalSize];
    from.Unmapped().Canonical(host);
    // With the last two bytes cleared, addresses that differ only there share one bucket.
    host[Address::kCanonicalSize - 2] = 0;
    host[Address::kCanonicalSize - 1] = 0;
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source &s) {
        return std::memcmp(s.host, host, sizeof host) == 0;
    });
    if (it == sources_.end()) {
        if (sources_.size() == kMaxIntroSources) {
            // The source heard from least recently makes room; it starts
            // afresh if it comes back.
            sources_.erase(std::min_element(
                sources_.begin(), sources_.end(),
                [](const Source &a, const Source &b) { return a.lastMs < b.lastMs; }));
        }
        Source s;
        std::memcpy(s.host, host, sizeof host);
        s.tokens = kIntroBurst;
        s.lastMs = nowMs;
        sources_.push_back(s);
        it = sources_.end() - 1;
    }
    // The inner min makes the elapsed time 0 if the clock reads earlier than lastMs, where the
    // plain unsigned difference would wrap to a huge refill. After 500 ms a bucket gains half of
    // kIntroRefillPerSecond, and fractions are kept.
    const double refill =
        static_cast<double>(nowMs - std::min(nowMs, it->lastMs)) * kIntroRefillPerSecond / 1000.0;
    it->tokens = std::min<double>(kIntroBurst, it->tokens + refill);
    it->lastMs = nowMs;
    if (it->tokens < 1.0) {
        return false;
    }
    it->tokens -= 1.0;
    return true;
}

void IntroducerTable::Expire(std::uint64_t nowMs) {
    // Age counts from createdMs, which repeated REGISTERs of the same attempt do not renew.
    std::erase_if(names_,
                  [&](const Name &n) { return nowMs - n.createdMs >= kIntroNameLifetimeMs; });
}

IntroMessage IntroducerTable::Answer(const IntroMessage &request, const Address &from,
                                     std::uint64_t nowMs) {
    const std::uint8_t *digest = request.digest;
    IntroMessage reply;
    std::memcpy(reply.digest, digest, kNameDigestSize);
    reply.type = IntroType::kBusy;
    auto it = std::find_if(names_.begin(), names_.end(), [&](const Name &n) {
        return std::memcmp(n.digest, digest, kNameDigestSize) == 0;
    });
    if (it == names_.end()) {
        if (names_.size() == kMaxIntroNames) {
            return reply;  // held names are not pushed out by new ones
        }
        Name n;
        std::memcpy(n.digest, digest, kNameDigestSize);
        n.first = from;
        n.firstAttempt = request.attempt;
        n.createdMs = nowMs;
        names_.push_back(n);
        reply.type = IntroType::kWaiting;
        return reply;
    }
    const bool isFirst = it->first.SameEndpoint(from);
    // Suppose A (attempt 1) and B (attempt 5) are paired and A registers again with attempt 2. A
    // becomes first, the pairing is dropped and A is told to wait; B's next REGISTER, still
    // attempt 5, then pairs them again.
    if ((isFirst && it->firstAttempt != request.attempt) ||
        (it->paired && it->second.SameEndpoint(from) && it->secondAttempt != request.attempt)) {
        // One of the peers tries again from the same port: what it was told
        // before is stale, so the name starts afresh with it.
        it->first = from;
        it->firstAttempt = request.attempt;
        it->paired = false;
        it->createdMs = nowMs;
        reply.type = IntroType::kWaiting;
        return reply;
    }
    // Excluding the first endpoint keeps a waiting peer's own repeats from pairing it with itself.
    if (!it->paired && !isFirst) {
        it->second = from;
        it->secondAttempt = request.attempt;
        it->paired = true;
    }
    if (it->first.SameEndpoint(from)) {
        reply.type = it->paired ? IntroType::kPeer : IntroType::kWaiting;
        reply.self = from;
        reply.peer = it->second;
    } else if (it->second.SameEndpoint(from)) {
        reply.type = IntroType::kPeer;
        reply.self = from;
        reply.peer = it->first;
    }
    return reply;  // a third endpoint under a paired name: BUSY
}

std::vector<std::uint8_t> IntroducerTable::Handle(const std::uint8_t *data, std::size_t size,
                                                  const Address &from, std::uint64_t nowMs) {
    const std::optional<IntroMessage> m = ParseIntro(data, size);
    // Admit is tested last, so a malformed datagram costs no token and creates no source entry.
    // The empty result tells the caller to send nothing.
    if (!m || m->type != IntroType::kRegister || !Admit(from, nowMs)) {
        return {};
    }
    // Runs before Answer so that an expired name neither gets matched nor takes up a slot.
    Expire(nowMs);
    const IntroMessage reply = Answer(*m, from, nowMs);
    std::vector<std::uint8_t> out(kRegisterSize);
    out.resize(EncodeIntro(reply, out.data()));
    return out;
}

}  // namespace pelu::udp

// Which session a datagram on a shared socket belongs to: the sessions are
// found by the token in the header, and among sessions that share a token
// (two connecting sides that drew the same one) by the peer's address. The
// table and the roaming rule are plain logic, so tests drive them without
// sockets or threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "udp_record.h"
#include "udp_socket.h"

namespace pelu::udp {

// Sessions that may share one token. The connecting sides draw tokens at
// random, so a second one is rare and a fifth practically only comes from
// someone who picks a token on purpose; the bound keeps the trial
// decryptions of a moved peer (one per session of the token) small.
inline constexpr std::size_t kMaxSessionsPerToken = 4;

// S: anything with `bool IsAt(const Address &) const` (the session's
// current peer address).
template <class S>
class DemuxTable {
  public:
    using Entry = std::shared_ptr<S>;

    // False when the token already has kMaxSessionsPerToken sessions, or one
    // at the same address (its datagrams could not be told apart).
    bool Add(std::uint32_t token, const Address &peer, Entry s) {
        std::vector<Entry> &list = map_[token];
        if (list.size() >= kMaxSessionsPerToken ||
            std::any_of(list.begin(), list.end(), [&](const Entry &e) { return e->IsAt(peer); })) {
            return false;  // never for a new token, so no empty list stays behind
        }
        list.push_back(std::move(s));
        ++size_;
        return true;
    }

    void Remove(std::uint32_t token, const S *s) {
        auto it = map_.find(token);
        if (it == map_.end()) {
            return;
        }
        std::vector<Entry> &list = it->second;
        const auto old = list.size();
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const Entry &e) { return e.get() == s; }),
            list.end());
        size_ -= old - list.size();
        if (list.empty()) {
            map_.erase(it);
        }
    }

    // The sessions of token, the one at `from` first (if any). *exact tells
    // whether that first one is at `from`.
    std::vector<Entry> Find(std::uint32_t token, const Address &from, bool *exact) const {
        *exact = false;
        std::vector<Entry> out;
        auto it = map_.find(token);
        if (it == map_.end()) {
            return out;
        }
        out = it->second;
        auto at =
            std::find_if(out.begin(), out.end(), [&](const Entry &e) { return e->IsAt(from); });
        if (at != out.end()) {
            std::rotate(out.begin(), at, at + 1);
            *exact = true;
        }
        return out;
    }

    // The session of token at `from`, or none: the common case of Find,
    // without its copy of the list.
    Entry FindAt(std::uint32_t token, const Address &from) const {
        auto it = map_.find(token);
        if (it == map_.end()) {
            return Entry{};
        }
        for (const Entry &e : it->second) {
            if (e->IsAt(from)) {
                return e;
            }
        }
        return Entry{};
    }

    std::size_t Size() const { return size_; }

    template <class F>
    void ForEach(F &&f) const {
        for (const auto &[token, list] : map_) {
            for (const Entry &e : list) {
                f(e);
            }
        }
    }

  private:
    std::unordered_map<std::uint32_t, std::vector<Entry>> map_;
    std::size_t size_ = 0;
};

// What a datagram from an address other than the session's peer does to
// the session. A secure session follows its peer to the new address once a
// record from there verifies and is no replay: only the peer holds the key,
// and a replayed record (an attacker relaying an old datagram from
// elsewhere) proves nothing about where the peer is now. A plain session
// never moves: anyone who has seen its token could take it over.
enum class MoveDecision {
    kMove,  // take the record and send to the new address from now on
    kDrop,  // not from the peer, or nothing new: drop, the peer stays where it was
};

inline MoveDecision DecideMove(bool secure, OpenResult opened) {
    return secure && opened == OpenResult::kOk ? MoveDecision::kMove : MoveDecision::kDrop;
}

}  // namespace pelu::udp

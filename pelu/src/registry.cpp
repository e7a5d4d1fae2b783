#include "registry.h"

#include <array>
#include <climits>
#include <cstddef>
#include <mutex>
#include <utility>

namespace pelu {

// One of the sessions a thread used last.
struct CachedSession {
    int sid = -1;  // -1: free
    // The count of removals under which this entry was last found in the
    // map; it is trusted only while the count has not moved.
    std::uint64_t removals = 0;
    std::shared_ptr<Session> session;
    int pins = 0;  // calls on this thread using it now; it is not replaced while any are
};

namespace {

// A thread calls on one session, or on a few: a channel's workers and a
// caller's own thread.
constexpr std::size_t kCachedSessions = 4;

struct ThreadCache {
    std::array<CachedSession, kCachedSessions> entries;
    std::size_t nextReplaced = 0;
};

// The calling thread's cache, or null where there is none.
ThreadCache *ThisThreadsCache() {
#if defined(_WIN32)
    // mingw's runtime keeps a DLL loaded until every thread that touched one
    // of its thread-local objects with a destructor has exited, so a caller
    // that made a call could not unload it with FreeLibrary: there every call
    // finds its session under the lock.
    return nullptr;
#else
    // On the heap: kept in the static TLS block at the top of each thread's
    // stack, it made some 4 KB more resident a session at 1000 sessions.
    thread_local std::unique_ptr<ThreadCache> cache;
    if (!cache) {
        cache = std::make_unique<ThreadCache>();
    }
    return cache.get();
#endif
}

// A free entry not in use, else the next one round the cache not in use.
CachedSession *EntryToFill(ThreadCache &cache) {
    for (CachedSession &c : cache.entries) {
        if (c.sid < 0 && c.pins == 0) {
            return &c;
        }
    }
    for (std::size_t i = 0; i < kCachedSessions; ++i) {
        const std::size_t at = (cache.nextReplaced + i) % kCachedSessions;
        if (cache.entries[at].pins == 0) {
            cache.nextReplaced = (at + 1) % kCachedSessions;
            return &cache.entries[at];
        }
    }
    return nullptr;
}

}  // namespace

PinnedSession::PinnedSession(CachedSession *entry) : session_(entry->session.get()), entry_(entry) {
    ++entry->pins;
}

PinnedSession::PinnedSession(std::shared_ptr<Session> owned)
    : session_(owned.get()), owned_(std::move(owned)) {}

PinnedSession::PinnedSession(PinnedSession &&other) noexcept
    : session_(other.session_), entry_(other.entry_), owned_(std::move(other.owned_)) {
    other.session_ = nullptr;
    other.entry_ = nullptr;
}

PinnedSession::~PinnedSession() {
    if (entry_ != nullptr) {
        --entry_->pins;
    }
}

Registry &Registry::Instance() {
    static Registry *const instance = new Registry();
    return *instance;
}

int Registry::Add(std::shared_ptr<Session> session) {
    std::unique_lock lock(mu_);
    // Tested before the increment, so next_ stops at INT_MAX instead of overflowing.
    if (next_ == INT_MAX) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    const int sid = next_++;
    sessions_.emplace(sid, std::move(session));
    return sid;
}

std::shared_ptr<Session> Registry::Find(int sid) const {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(sid);
    return it == sessions_.end() ? nullptr : it->second;
}

PinnedSession Registry::Pin(int sid) {
    ThreadCache *const cache = ThisThreadsCache();
    if (cache == nullptr) {
        return PinnedSession(Find(sid));
    }
    // Pairs with Remove's count: a call that follows a Remove sees it.
    const std::uint64_t seen = removals_.load(std::memory_order_acquire);
    for (CachedSession &c : cache->entries) {
        if (c.sid == sid && c.removals == seen) {
            return PinnedSession(&c);
        }
    }
    // References let go after the lock: one may be a session's last, and its
    // destructor does not run under the registry lock.
    std::array<std::shared_ptr<Session>, kCachedSessions + 1> letGo;
    std::size_t nLetGo = 0;
    std::shared_ptr<Session> found;
    std::uint64_t now = 0;
    {
        std::shared_lock lock(mu_);
        // Exact here: Remove counts under the exclusive lock.
        now = removals_.load(std::memory_order_relaxed);
        for (CachedSession &c : cache->entries) {
            if (c.sid < 0 || c.removals == now) {
                continue;
            }
            auto it = sessions_.find(c.sid);
            if (it != sessions_.end() && it->second == c.session) {
                c.removals = now;
            } else if (c.pins == 0) {
                letGo[nLetGo++] = std::move(c.session);
                c.sid = -1;
            }
        }
        for (CachedSession &c : cache->entries) {
            if (c.sid == sid && c.removals == now) {
                return PinnedSession(&c);
            }
        }
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) {
            return PinnedSession();
        }
        found = it->second;
    }
    CachedSession *entry = EntryToFill(*cache);
    if (entry == nullptr) {
        return PinnedSession(std::move(found));
    }
    letGo[nLetGo++] = std::move(entry->session);
    entry->sid = sid;
    entry->removals = now;
    entry->session = std::move(found);
    return PinnedSession(entry);
}

std::shared_ptr<Session> Registry::Remove(int sid) {
    std::shared_ptr<Session> session;
    {
        std::unique_lock lock(mu_);
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) {
            return nullptr;
        }
        session = std::move(it->second);
        sessions_.erase(it);
        removals_.fetch_add(1, std::memory_order_release);
    }
    // This thread's own entry goes now rather than at its next pin.
    if (ThreadCache *const cache = ThisThreadsCache()) {
        for (CachedSession &c : cache->entries) {
            if (c.sid == sid && c.pins == 0) {
                c.sid = -1;
                c.session.reset();
            }
        }
    }
    return session;
}

int Registry::MissingCode(int sid) const {
    std::shared_lock lock(mu_);
    // Doesn't look in sessions_, so the answer only means something after a failed lookup. With
    // next_ at 3, SIDs 0 to 2 count as closed, 3 and -1 as invalid.
    return sid >= 0 && sid < next_ ? PELU_ER_SESSION_CLOSE_BY_REMOTE : PELU_ER_INVALID_SID;
}

}  // namespace pelu

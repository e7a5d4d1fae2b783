// Maps SIDs to sessions. SIDs come from a counter and are never reused, so a
// stale SID can never reach a newer session, and a closed SID can be told
// apart from one that was never handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "session.h"

namespace pelu {

struct CachedSession;

// A session held for the length of one call on the calling thread, or
// nothing. It never leaves that thread.
class PinnedSession {
  public:
    PinnedSession() = default;
    explicit PinnedSession(CachedSession *entry);
    explicit PinnedSession(std::shared_ptr<Session> owned);
    PinnedSession(const PinnedSession &) = delete;
    PinnedSession &operator=(const PinnedSession &) = delete;
    PinnedSession(PinnedSession &&other) noexcept;
    PinnedSession &operator=(PinnedSession &&) = delete;
    ~PinnedSession();

    explicit operator bool() const { return session_ != nullptr; }
    Session *operator->() const { return session_; }

  private:
    Session *session_ = nullptr;
    CachedSession *entry_ = nullptr;  // this thread's, when the session came from there
    std::shared_ptr<Session> owned_;  // otherwise the call's own reference
};

class Registry {
  public:
    // The process-wide registry. Never destroyed, so calls made by threads
    // still running during static destruction stay safe.
    static Registry &Instance();

    // Each call takes the registry lock only for the map; no session call
    // runs under it.

    // Returns the new SID, or PELU_ER_OUT_OF_MEMORY once SIDs run out.
    int Add(std::shared_ptr<Session> session);

    // The session, or null. The caller keeps it alive for the length of its
    // call, so the call runs outside the registry lock and survives a
    // concurrent Close.
    std::shared_ptr<Session> Find(int sid) const;

    // The session for one call, as Find, but from a few sessions this thread
    // used last, checked against a count of removals. Every thread's calls
    // on one session would otherwise write the registry lock and the
    // session's reference count, two lines that all of them share. A session
    // removed since a thread last used it is let go by that thread's next
    // pin or by its exit.
    PinnedSession Pin(int sid);

    // Forgets the SID and hands back its session (null if unknown).
    std::shared_ptr<Session> Remove(int sid);

    // What a call on a SID without a session reports: -22 if the SID was
    // handed out and has been closed, PELU_ER_INVALID_SID if it never was.
    int MissingCode(int sid) const;

  private:
    Registry() = default;

    // Find and MissingCode take it shared, Add and Remove exclusively.
    mutable std::shared_mutex mu_;
    std::unordered_map<int, std::shared_ptr<Session>> sessions_;  // guarded by mu_
    int next_ = 0;  // the next SID to hand out; guarded by mu_
    // Counts every Remove, so that a thread's cached sessions are trusted only
    // while none has happened since they were checked.
    std::atomic<std::uint64_t> removals_{0};
};

}  // namespace pelu

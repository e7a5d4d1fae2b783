/*
 * Passes a session's operations to the caller's callbacks and lets Close wait until those have
 * finished. Forward either refuses a call or counts it under the session's mutex, then runs the
 * callback unlocked inside a CallScope, which counts it out again. Each scope also links a frame
 * into a per-thread list, from which Close learns how many of the running callbacks lie further up
 * its own stack.
 */
#include "custom.h"

#include <cstring>

namespace pelu {

namespace {

// The callbacks of custom sessions running on this thread, innermost first,
// so Close can skip waiting for the ones it was itself called from.
struct ActiveCall {
    const CustomSession *session;
    ActiveCall *outer;
};
thread_local ActiveCall *tlInnermost = nullptr;

// Counts this session's frames and skips those of other sessions; a callback that makes a nested
// call on the same session gives 2. The list is thread-local, so no lock is needed.
int CallsOnThisThread(const CustomSession *session) {
    int n = 0;
    for (const ActiveCall *c = tlInnermost; c != nullptr; c = c->outer) {
        if (c->session == session) {
            ++n;
        }
    }
    return n;
}

}  // namespace

// Marks one callback in progress for the lifetime of the scope.
class CustomSession::CallScope {
  public:
    explicit CallScope(CustomSession *s) : session_(s), frame_{s, tlInnermost} {
        tlInnermost = &frame_;
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    ~CallScope() {
        tlInnermost = frame_.outer;
        std::lock_guard lock(session_->mu_);
        --session_->inFlight_;
        // Notifying while mu_ is held keeps Close from returning, and its caller from destroying
        // the session, before notify_all is done with idle_.
        if (session_->closed_) {
            session_->idle_.notify_all();
        }
    }

  private:
    CustomSession *session_;
    ActiveCall frame_;
};

template <class R, class F>
R CustomSession::Forward(R closedValue, F &&callback) {
    {
        // Testing closed_ and counting the call under one lock leaves no gap: either Close sees
        // the call in inFlight_, or the call sees closed_.
        std::lock_guard lock(mu_);
        if (closed_) {
            return closedValue;
        }
        ++inFlight_;
    }
    CallScope scope(this);
    return callback();
}

std::shared_ptr<CustomSession> CustomSession::Create(const PELU_SessionOps &ops, void *user) {
    if (ops.Write == nullptr || ops.Read == nullptr) {
        return nullptr;
    }
    return std::make_shared<CustomSession>(ops, user);
}

int CustomSession::Write(unsigned char ch, const char *data, int length) {
    return Forward(PELU_ER_SESSION_CLOSE_BY_REMOTE,
                   [&] { return ops_.Write(user_, ch, data, length); });
}

int CustomSession::Read(unsigned char ch, char *buf, int maxLength, unsigned int timeoutMs) {
    return Forward(PELU_ER_SESSION_CLOSE_BY_REMOTE,
                   [&] { return ops_.Read(user_, ch, buf, maxLength, timeoutMs); });
}

int CustomSession::Check(SessionInfo *info) {
    return Forward(PELU_ER_SESSION_CLOSE_BY_REMOTE, [&] {
        if (ops_.Check != nullptr) {
            return ops_.Check(user_, info);
        }
        std::memset(info, 0, sizeof *info);
        info->Mode = 2;
        return 0;
    });
}

int CustomSession::ChannelOn(unsigned char ch) {
    return Forward(PELU_ER_SESSION_CLOSE_BY_REMOTE,
                   [&] { return ops_.ChannelOn != nullptr ? ops_.ChannelOn(user_, ch) : 0; });
}

int CustomSession::ChannelOff(unsigned char ch) {
    return Forward(PELU_ER_SESSION_CLOSE_BY_REMOTE,
                   [&] { return ops_.ChannelOff != nullptr ? ops_.ChannelOff(user_, ch) : 0; });
}

int CustomSession::LinkQuality() {
    return Forward(PELU_ER_SESSION_CLOSE_BY_REMOTE,
                   [&] { return ops_.LinkQuality != nullptr ? ops_.LinkQuality(user_) : 0; });
}

unsigned int CustomSession::PollInterval() {
    return Forward(0u,
                   [&] { return ops_.PollInterval != nullptr ? ops_.PollInterval(user_) : 0u; });
}

void CustomSession::Close() {
    const int own = CallsOnThisThread(this);
    std::unique_lock lock(mu_);
    closed_ = true;
    // Waiting for zero would hang a Close made inside a callback, which cannot return before Close
    // does. With 3 calls in flight, 1 of them on this thread, the wait ends once the other 2 are
    // gone.
    idle_.wait(lock, [&] { return inFlight_ <= own; });
}

}  // namespace pelu

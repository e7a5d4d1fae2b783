/*
 * Carries datagrams between two in-process ends and imitates a poor network on the way. Write
 * draws a fate for each datagram, then pushes it straight into the peer's channel queue or puts it
 * on a heap that a timer thread, started on first need, empties as due times pass; reordered ones
 * wait in a separate list. Read takes from the reader's own queues. mu_ guards the schedules,
 * counters and timer state, while the flags and settings of an end are also read without it.
 * Closing either end stops traffic both ways, and closing the second joins the timer.
 */
#include "loopback_link.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "thread_name.h"

namespace pelu {

namespace {

// Fractional milliseconds survive until the cast to clock ticks: a jitterMs of 5 with fraction
// 0.25 adds 1.25 ms.
Clock::duration JitterOf(const PELU_LinkImpairment &imp, double fraction) {
    const std::chrono::duration<double, std::milli> jitter(fraction * imp.jitterMs);
    return std::chrono::duration_cast<Clock::duration>(jitter);
}

}  // namespace

// Both directions share the seed but pass a different direction number, so each gets its own
// sequence of fates.
LoopbackLink::LoopbackLink(const PELU_LoopbackConfig &cfg, std::shared_ptr<CaptureFile> capture)
    : dirs_{{Direction(cfg.aToB, cfg.seed, 0), Direction(cfg.bToA, cfg.seed, 1)}},
      capture_(std::move(capture)) {
    for (End &e : ends_) {
        e.linkQuality = cfg.linkQuality;
        e.mode = cfg.sessionMode;
        e.pollIntervalMs = cfg.pollIntervalMs;
    }
}

LoopbackLink::~LoopbackLink() {
    // Normally Close has joined the timer already; this covers a pair whose
    // ends were dropped without it.
    std::thread timer;
    {
        std::lock_guard lock(mu_);
        stopTimer_ = true;
        // The thread is moved out under the lock but joined outside it, since TimerLoop needs mu_
        // to wake up and see stopTimer_.
        timer = std::move(timer_);
    }
    timerCv_.notify_all();
    if (timer.joinable()) {
        timer.join();
    }
}

bool LoopbackLink::Unusable(std::size_t end) const {
    return ends_[end].closed || ends_[1 - end].closed;
}

int LoopbackLink::Write(std::size_t from, unsigned char ch, const char *data, int length) {
    End &self = ends_[from];
    if (self.closed) {
        return PELU_ER_SESSION_CLOSE_BY_REMOTE;
    }
    if (const int code = self.failWrites; code != 0) {
        return code;
    }
    const auto size = static_cast<std::size_t>(length);
    std::unique_lock lock(mu_);
    // Close flips the flags under mu_, so nothing is delivered after it.
    if (Unusable(from)) {
        return PELU_ER_SESSION_CLOSE_BY_REMOTE;
    }
    Direction &d = dirs_[from];
    // Datagrams already on the timer keep their schedule, so after a delay is
    // removed new ones overtake them, as on a real path. Held ones still
    // need a datagram through the timer to go out behind.
    const bool direct = d.held.empty() && IsInstant(d.impairment);
    // This comes before the fate is drawn, so a write that fails here uses up no datagram number
    // and leaves the counters alone.
    if (!direct && !StartTimerLocked()) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    const DatagramFate fate = d.fates.Decide(d.written++, d.impairment);
    ++d.counters.sent;
    // A lost datagram still reports full length, as the sender on a real network learns nothing of
    // the loss. A duplication drawn along with the loss is ignored and not counted.
    if (fate.lost) {
        ++d.counters.dropped;
        return length;
    }
    if (fate.duplicated) {
        ++d.counters.duplicated;
    }
    if (direct) {
        if (fate.duplicated) {
            DeliverCopyLocked(from, ch, data, size);
        }
        DeliverCopyLocked(from, ch, data, size);
        return length;
    }
    std::vector<char> copy(data, data + size);

    const Clock::time_point now = Clock::now();
    Clock::time_point departure;
    if (!d.shaper.Admit(d.impairment, now, size, &departure)) {
        ++d.counters.dropped;
        if (fate.duplicated) {
            ++d.counters.dropped;  // the copy that would have been made is lost too
        }
        return length;
    }
    // A datagram leaving the shaper at 100 ms with a delay of 50 ms and a jitter of 10 ms is due
    // at 160 ms.
    const Clock::time_point due = departure + std::chrono::milliseconds(d.impairment.delayMs) +
                                  JitterOf(d.impairment, fate.jitterFraction);
    Clock::time_point earliest = due;
    if (fate.reordered) {
        // Held back until the next datagram that is not itself held has been
        // scheduled; it then leaves right behind that one.
        ++d.counters.reordered;
        // Should no later datagram come to release it, the timer delivers it at this time, so the
        // last datagram of a burst is not held forever.
        const Clock::time_point releaseBy = due + kReorderMaxHold;
        earliest = releaseBy;
        if (fate.duplicated) {
            d.held.push_back(Held{due, releaseBy, ch, copy});
        }
        d.held.push_back(Held{due, releaseBy, ch, std::move(copy)});
    } else {
        if (fate.duplicated) {
            ScheduleLocked(d, due, ch, copy);
        }
        ScheduleLocked(d, due, ch, std::move(copy));
        // Each held datagram goes out no earlier than its own due time or this one's. With this
        // one due at 200 ms, one held since 160 ms moves to 200 and takes a later order number;
        // with this one due at 130 ms it stays at 160.
        for (Held &h : d.held) {
            ScheduleLocked(d, std::max(h.due, due), h.ch, std::move(h.data));
        }
        d.held.clear();
    }
    // The timer needs a nudge only if it would otherwise sleep past the new deadline. The
    // comparison needs mu_, because TimerLoop writes timerWakeAt_; notifying after the unlock
    // spares the timer from waking into a held mutex.
    const bool wake = earliest < timerWakeAt_;
    lock.unlock();
    if (wake) {
        timerCv_.notify_one();
    }
    return length;
}

void LoopbackLink::ScheduleLocked(Direction &d, Clock::time_point due, unsigned char ch,
                                  std::vector<char> data) {
    // PendingLater has to keep the earliest due time at the front, since TimerLoop stops at the
    // first entry that is not yet due.
    d.heap.push_back(Pending{due, nextOrder_++, ch, std::move(data)});
    std::push_heap(d.heap.begin(), d.heap.end(), PendingLater{});
}

void LoopbackLink::DeliverLocked(std::size_t from, unsigned char ch, std::vector<char> data) {
    // Capture runs first because Push takes the bytes away.
    Capture(from, ch, data.data(), data.size());
    Count(dirs_[from], ends_[1 - from].channels[ch].Push(std::move(data)));
}

void LoopbackLink::DeliverCopyLocked(std::size_t from, unsigned char ch, const char *data,
                                     std::size_t size) {
    Capture(from, ch, data, size);
    Count(dirs_[from], ends_[1 - from].channels[ch].PushCopy(data, size));
}

void LoopbackLink::Capture(std::size_t from, unsigned char ch, const char *data, std::size_t size) {
    // Recorded as it arrives: what the link lost is left out, a duplicate
    // shows twice, and a datagram that a full or switched-off channel then
    // drops is in (it reached the peer).
    if (capture_) {
        capture_->WriteChannel(from, ch, data, size);
    }
}

void LoopbackLink::Count(Direction &d, ChannelQueue::PushResult result) {
    if (result == ChannelQueue::PushResult::kQueued) {
        ++d.counters.delivered;
    } else {
        ++d.counters.dropped;  // channel off at the receiver, or its queue full
    }
}

// Delivers held datagrams whose time is up and closes the gaps in place, keeping the order of the
// rest. From A, B, C with A and C overdue, B moves to the first slot and the tail is erased. The
// keep != it test avoids moving an element onto itself, which could lose its data.
void LoopbackLink::ReleaseOverdueLocked(std::size_t from, Clock::time_point now) {
    std::vector<Held> &held = dirs_[from].held;
    auto keep = held.begin();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->releaseBy <= now) {
            DeliverLocked(from, it->ch, std::move(it->data));
        } else {
            if (keep != it) {
                *keep = std::move(*it);
            }
            ++keep;
        }
    }
    held.erase(keep, held.end());
}

bool LoopbackLink::StartTimerLocked() {
    if (timer_.joinable()) {
        return true;
    }
    // Once Close has moved timer_ out it is no longer joinable, so without this test a second
    // thread could start that nobody joins.
    if (stopTimer_) {
        return false;
    }
    try {
        timer_ = std::thread([this] { TimerLoop(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

// Each pass delivers what is due in both directions, works out the next deadline and sleeps until
// then. Everything is recomputed after a wake, so spurious or early wakes do no harm. mu_ is
// released only while waiting.
void LoopbackLink::TimerLoop() {
    PlatformNameThisThread("pelu-link-delay");
    std::unique_lock lock(mu_);
    while (!stopTimer_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (std::size_t from = 0; from < 2; ++from) {
            Direction &d = dirs_[from];
            while (!d.heap.empty() && d.heap.front().due <= now) {
                // pop_heap moves the front entry to the back, where its data can be moved out
                // before removal.
                std::pop_heap(d.heap.begin(), d.heap.end(), PendingLater{});
                Pending p = std::move(d.heap.back());
                d.heap.pop_back();
                DeliverLocked(from, p.ch, std::move(p.data));
            }
            ReleaseOverdueLocked(from, now);
            if (!d.heap.empty()) {
                next = std::min(next, d.heap.front().due);
            }
            for (const Held &h : d.held) {
                next = std::min(next, h.releaseBy);
            }
        }
        // With nothing pending this is the maximum time, so the next scheduled datagram compares
        // as earlier and Write wakes the timer.
        timerWakeAt_ = next;
        if (next == Clock::time_point::max()) {
            timerCv_.wait(lock);
        } else {
            timerCv_.wait_until(lock, next);
        }
    }
}

int LoopbackLink::Read(std::size_t end, unsigned char ch, char *buf, int maxLength,
                       unsigned int timeoutMs) {
    End &self = ends_[end];
    End &peer = ends_[1 - end];
    // The callback reports why reading must end, or 0. The end's own close comes first, then an
    // injected failure, then the peer's close. It reads the flags without mu_, so whoever changes
    // one must also wake the readers.
    return self.channels[ch].Pop(buf, maxLength, timeoutMs, [&self, &peer] {
        if (self.closed) {
            return PELU_ER_SESSION_CLOSE_BY_REMOTE;
        }
        if (const int code = self.failReads; code != 0) {
            return code;
        }
        return peer.closed ? PELU_ER_SESSION_CLOSE_BY_REMOTE : 0;
    });
}

int LoopbackLink::Check(std::size_t end, SessionInfo *info) {
    std::memset(info, 0, sizeof *info);
    info->Mode = ends_[end].mode;
    return Unusable(end) ? PELU_ER_SESSION_CLOSE_BY_REMOTE : 0;
}

int LoopbackLink::ChannelOn(std::size_t end, unsigned char ch) {
    if (Unusable(end)) {
        return PELU_ER_SESSION_CLOSE_BY_REMOTE;
    }
    ends_[end].channels[ch].SwitchOn();
    return 0;
}

int LoopbackLink::ChannelOff(std::size_t end, unsigned char ch) {
    if (Unusable(end)) {
        return PELU_ER_SESSION_CLOSE_BY_REMOTE;
    }
    ends_[end].channels[ch].SwitchOff();
    return 0;
}

// Looks only at this end's own flag, so it still answers after the peer has closed, where Check
// already reports the close.
int LoopbackLink::LinkQuality(std::size_t end) {
    const End &self = ends_[end];
    return self.closed ? PELU_ER_SESSION_CLOSE_BY_REMOTE : self.linkQuality.load();
}

unsigned int LoopbackLink::PollInterval(std::size_t end) {
    const End &self = ends_[end];
    return self.closed ? 0u : self.pollIntervalMs.load();
}

void LoopbackLink::Close(std::size_t end) {
    std::thread timer;
    {
        std::lock_guard lock(mu_);
        // Closing the same end twice does nothing the second time.
        if (ends_[end].closed.exchange(true)) {
            return;
        }
        for (Direction &d : dirs_) {
            // Datagrams still under way count as dropped. This keeps sent + duplicated equal to
            // delivered + dropped, plus whatever waits in heap and held, whenever mu_ is free.
            d.counters.dropped += d.heap.size() + d.held.size();
            d.heap.clear();
            d.held.clear();
        }
        if (ends_[0].closed && ends_[1].closed) {
            stopTimer_ = true;
            timer = std::move(timer_);
        }
    }
    timerCv_.notify_all();
    if (timer.joinable()) {
        timer.join();
    }
    // Neither end can read any more, so nothing queued is of use; the wake
    // lets blocked readers on both ends see the close.
    for (End &e : ends_) {
        for (ChannelQueue &q : e.channels) {
            q.Clear();
        }
        WakeReaders(e);
    }
}

void LoopbackLink::WakeReaders(End &end) {
    for (ChannelQueue &q : end.channels) {
        q.Wake();
    }
}

void LoopbackLink::FailWrites(std::size_t end, int code) {
    ends_[end].failWrites = code;
}

void LoopbackLink::FailReads(std::size_t end, int code) {
    End &self = ends_[end];
    // The code is stored before the wake, so a blocked reader that wakes finds it. Setting 0 ends
    // the failure and needs no wake.
    self.failReads = code;
    if (code != 0) {
        WakeReaders(self);
    }
}

void LoopbackLink::SetLinkQuality(std::size_t end, int value) {
    ends_[end].linkQuality = value;
}

void LoopbackLink::SetSessionMode(std::size_t end, unsigned char mode) {
    ends_[end].mode = mode;
}

void LoopbackLink::SetPollInterval(std::size_t end, unsigned int ms) {
    ends_[end].pollIntervalMs = ms;
}

void LoopbackLink::SetImpairment(std::size_t from, const PELU_LinkImpairment &imp) {
    // Write consults the impairment several times for one datagram, so the lock keeps it from
    // changing halfway. Datagrams already scheduled keep their due times.
    std::lock_guard lock(mu_);
    dirs_[from].impairment = imp;
}

PELU_LinkCounters LoopbackLink::Counters(std::size_t from) {
    std::lock_guard lock(mu_);
    return dirs_[from].counters;
}

}  // namespace pelu

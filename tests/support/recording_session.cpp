/*
 * Plays the transport under the library: static callbacks, registered as a custom session, turn
 * the user pointer back into the object and work on its members. Writes are appended to a record
 * the test can copy or take, and reads are served from a queue the test fills, in order, with an
 * idle result once it is empty. One mutex guards the script and the record, because the test and
 * library threads may use them at the same time.
 */
#include "support/recording_session.h"

#include <chrono>
#include <cstring>
#include <thread>

RecordingSession::RecordingSession() {
    // Zeroed first, so an operation not assigned below stays null.
    PELU_SessionOps ops{};
    ops.Write = &RecordingSession::Write;
    ops.Read = &RecordingSession::Read;
    ops.Check = &RecordingSession::Check;
    ops.ChannelOn = &RecordingSession::ChannelOn;
    ops.ChannelOff = &RecordingSession::ChannelOff;
    ops.LinkQuality = &RecordingSession::LinkQuality;
    ops.PollInterval = &RecordingSession::PollInterval;
    // The session keeps this as its user pointer, so the object must stay at one address until it
    // is closed; copying is deleted in the class.
    sid_ = PELU_Session_Create_Custom(&ops, this);
}

RecordingSession::~RecordingSession() {
    // Closing happens in the destructor body, while the mutex and queues that the callbacks use
    // still exist.
    PELU_Session_Close(sid_);
}

std::vector<RecordedPacket> RecordingSession::Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::vector<RecordedPacket> RecordingSession::TakeWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedPacket> out;
    // Swapping under the lock empties the record in the same step, so a packet written meanwhile
    // lands either in this result or in the next one.
    out.swap(written_);
    return out;
}

std::vector<std::string> RecordingSession::ChannelCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channelCalls_;
}

void RecordingSession::QueueRead(std::vector<uint8_t> packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty packet is replayed as a read that returns 0, since Read then falls back to the
    // stored result.
    reads_.push_back({0, std::move(packet)});
}

void RecordingSession::QueueReadResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back({result, {}});
}

size_t RecordingSession::PendingReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_.size();
}

void RecordingSession::SetIdleReadResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    idleReadResult_ = result;
}

void RecordingSession::SetWriteResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeResult_ = result;
}

void RecordingSession::SetSessionMode(uint8_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

void RecordingSession::SetCheckResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkResult_ = result;
}

void RecordingSession::SetLinkQuality(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    linkQuality_ = value;
}

void RecordingSession::SetPollInterval(unsigned int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    pollInterval_ = ms;
}

int RecordingSession::writeCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeCalls_;
}

int RecordingSession::Write(void *user, unsigned char chid, const char *data, int length) {
    auto *self = static_cast<RecordingSession *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Counted before the failure check, so writeCalls() includes failed writes while the packet
    // record does not.
    ++self->writeCalls_;
    if (self->writeResult_ < 0) return self->writeResult_;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    self->written_.push_back({chid, std::vector<uint8_t>(bytes, bytes + length)});
    return length;
}

// The channel id and the time limit are ignored: whichever channel reads next gets the front of
// the queue.
int RecordingSession::Read(void *user, unsigned char, char *buffer, int size, unsigned int) {
    auto *self = static_cast<RecordingSession *>(user);
    int idle;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->reads_.empty()) {
            ScriptedRead read = std::move(self->reads_.front());
            self->reads_.pop_front();
            if (read.packet.empty()) return read.result;
            const std::vector<uint8_t> &packet = read.packet;
            // A packet longer than the buffer is cut to size and its rest is lost, as the entry
            // has already left the queue: 30 bytes read into 20 return 20.
            const int n = std::min(size, static_cast<int>(packet.size()));
            std::memcpy(buffer, packet.data(), static_cast<size_t>(n));
            return n;
        }
        idle = self->idleReadResult_;
    }
    // The pause comes after the lock is released, so writes and the test's own calls are not held
    // up by an idle reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return idle;
}

int RecordingSession::Check(void *user, SessionInfo *info) {
    auto *self = static_cast<RecordingSession *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Every field but Mode reads as zero, and info is filled in even when the scripted result is
    // an error.
    std::memset(info, 0, sizeof *info);
    info->Mode = self->mode_;
    return self->checkResult_;
}

int RecordingSession::ChannelOn(void *user, unsigned char chid) {
    auto *self = static_cast<RecordingSession *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->channelCalls_.push_back("on:" + std::to_string(chid));
    return 0;
}

int RecordingSession::ChannelOff(void *user, unsigned char chid) {
    auto *self = static_cast<RecordingSession *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->channelCalls_.push_back("off:" + std::to_string(chid));
    return 0;
}

int RecordingSession::LinkQuality(void *user) {
    auto *self = static_cast<RecordingSession *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    return self->linkQuality_;
}

unsigned int RecordingSession::PollInterval(void *user) {
    auto *self = static_cast<RecordingSession *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    return self->pollInterval_;
}

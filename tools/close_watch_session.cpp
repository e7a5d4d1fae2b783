/*
 * Puts a custom session in front of a real one: the constructor registers a table of static
 * functions with this object as their user pointer, and each function recovers the object and
 * forwards to the wrapped session. Only the read path looks at the data, counting FIN packets on
 * the watched channel. The count is atomic, so another thread can poll it while reads go on.
 */
#include "close_watch_session.h"

#include <PELUAPIs.h>

namespace {

// The start of a channel packet on the wire: a 20-byte header that opens
// with the magic number (4 bytes, little-endian) and the message type.
constexpr int kHeaderSize = 20;
constexpr uint32_t kMagic = 0xF1C2975Au;
constexpr uint8_t kTypeFin = 3;

// n may be a negative error or zero straight from the session read; the length test rejects those
// before a byte of packet is touched.
bool IsFin(const char *packet, int n) {
    if (n < kHeaderSize) return false;
    const auto *b = reinterpret_cast<const uint8_t *>(packet);
    // Built byte by byte, so host byte order and alignment do not matter: 5A 97 C2 F1 on the wire
    // gives 0xF1C2975A. The casts come before the shifts because b[3] << 24 as an int could run
    // into the sign bit.
    const uint32_t magic = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return magic == kMagic && b[4] == kTypeFin;
}

CloseWatchSession &Self(void *user) {
    return *static_cast<CloseWatchSession *>(user);
}

}  // namespace

CloseWatchSession::CloseWatchSession(int session, uint8_t channel)
    : session_(session), channel_(channel) {
    PELU_SessionOps ops{};
    ops.Write = &CloseWatchSession::Write;
    ops.Read = &CloseWatchSession::Read;
    ops.Check = &CloseWatchSession::Check;
    ops.ChannelOn = &CloseWatchSession::ChannelOn;
    ops.ChannelOff = &CloseWatchSession::ChannelOff;
    ops.LinkQuality = &CloseWatchSession::LinkQuality;
    ops.PollInterval = &CloseWatchSession::PollInterval;
    // A negative result stays in sid_ for the caller to find through Sid(); the destructor then
    // skips the wrapper but still closes the wrapped session.
    sid_ = PELU_Session_Create_Custom(&ops, this);
}

CloseWatchSession::~CloseWatchSession() {
    // Closing the wrapper waits for callbacks still running, so none runs
    // once this object is gone. A wrapper already closed answers an error.
    if (sid_ >= 0) PELU_Session_Close(sid_);
    PELU_Session_Close(session_);
}

int CloseWatchSession::Write(void *user, unsigned char ChID, const char *data, int length) {
    return PELU_Session_Write(Self(user).session_, data, length, ChID);
}

int CloseWatchSession::Read(void *user, unsigned char ChID, char *buffer, int size,
                            unsigned int timeoutMs) {
    CloseWatchSession &self = Self(user);
    const int n = PELU_Session_Read(self.session_, buffer, size, timeoutMs, ChID);
    // The packet is counted and still passed on unchanged. A FIN that arrives twice counts twice,
    // so only zero against nonzero has a meaning.
    if (ChID == self.channel_ && IsFin(buffer, n)) self.fins_.fetch_add(1);
    return n;
}

int CloseWatchSession::Check(void *user, SessionInfo *info) {
    return PELU_Session_Check(Self(user).session_, info);
}

int CloseWatchSession::ChannelOn(void *user, unsigned char ChID) {
    return PELU_Session_Channel_ON(Self(user).session_, ChID);
}

int CloseWatchSession::ChannelOff(void *user, unsigned char ChID) {
    return PELU_Session_Channel_OFF(Self(user).session_, ChID);
}

int CloseWatchSession::LinkQuality(void *user) {
    return AT(Self(user).session_, ZORV_QUERY_GUARD);
}

unsigned int CloseWatchSession::PollInterval(void *user) {
    return RT(Self(user).session_, ZORV_QUERY_GUARD);
}

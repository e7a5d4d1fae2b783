// The exported entry points: validate arguments, find the session, forward.
// No exception crosses the C boundary; the only ones possible are allocation
// failures, reported as PELU_ER_OUT_OF_MEMORY.
#include <cstring>
#include <memory>
#include <string>

#include "PELUAPIs.h"
#include "capture_file.h"
#include "custom.h"
#include "introducer.h"
#include "loopback.h"
#include "registry.h"
#include "udp_connect.h"
#include "udp_listener.h"
#include "udp_rendezvous.h"
#include "udp_session.h"

namespace {

using pelu::LoopbackEnd;
using pelu::PinnedSession;
using pelu::Registry;
using pelu::Session;

// Largest length PELU_Session_Write forwards: 65535 passes, 65536 is refused before the session
// sees it. Reads are not held to it, because their length only describes the caller's buffer.
constexpr int kMaxDatagram = 65535;

// A null pointer is accepted only together with length 0, so an empty write may pass null. A
// negative length is refused whatever the pointer is.
bool IsValidBuffer(const void *p, int length) {
    return length >= 0 && (p != nullptr || length == 0);
}

// Runs body and hands back its int result. Being noexcept, it would end the process if anything
// escaped, so the catch has to take every type. A lambda passed here must have all its returns
// deduce to one type.
template <class F>
int Guarded(F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        // The exception's type is lost here. A body that can fail by throwing for some reason
        // other than memory must catch that itself to report a different code.
        return PELU_ER_OUT_OF_MEMORY;
    }
}

// Copies what read() gives of an open UDP session to *out.
template <class T, class F>
int WithUdpSession(int sid, T *out, F &&read) {
    return Guarded([&] {
        // The cast gives null both when Find returns nothing and when the session is of another
        // kind, so one test covers both. The shared pointer keeps the session alive while read()
        // runs, even if the SID is closed meanwhile.
        auto s = std::dynamic_pointer_cast<pelu::udp::UdpSession>(Registry::Instance().Find(sid));
        if (!s) {
            return PELU_ER_INVALID_SID;
        }
        // Tested after the lookup, so a bad SID together with a null out reports the SID. On
        // either failure *out is left untouched.
        if (out == nullptr) {
            return PELU_ER_INVALID_ARGUMENT;
        }
        *out = read(*s);
        return 0;
    });
}

// Runs body on the loopback end behind sid; PELU_ER_INVALID_SID when there is
// none (unknown, closed, or another kind of session).
template <class F>
int WithLoopback(int sid, F &&body) {
    return Guarded([&] {
        // As in WithUdpSession, a null result covers both a missing session and one of another
        // kind, and end holds a reference until body has returned.
        auto end = std::dynamic_pointer_cast<LoopbackEnd>(Registry::Instance().Find(sid));
        return end ? body(*end) : PELU_ER_INVALID_SID;
    });
}

// Registers both ends of a new pair; the ends are closed again when either
// cannot be registered.
int CreateLoopbackPair(const PELU_LoopbackConfig &cfg, std::shared_ptr<pelu::CaptureFile> capture,
                       int *sidA, int *sidB) {
    auto [a, b] = LoopbackEnd::CreatePair(cfg, std::move(capture));
    // A null first end stands for a refused configuration. Nothing is registered yet, so there is
    // nothing to undo.
    if (!a) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    Registry &registry = Registry::Instance();
    const int first = registry.Add(a);
    // Add returns either a SID or a negative error code, which goes to the caller as it is.
    if (first < 0) {
        a->Close();
        b->Close();
        return first;
    }
    const int second = registry.Add(b);
    if (second < 0) {
        // The first end is already reachable by its SID, so it is taken out of the registry before
        // being closed; otherwise that SID would still lead to a closed end. The outputs are
        // written only once both ends are registered, so a failure never leaves the caller with
        // half a pair.
        registry.Remove(first);
        a->Close();
        b->Close();
        return second;
    }
    *sidA = first;
    *sidB = second;
    return 0;
}

}  // namespace

extern "C" {

PELU_API int PELU_Session_Write(int SID, const char *buf, int length, unsigned char ChID) {
    return Guarded([&] {
        PinnedSession s = Registry::Instance().Pin(SID);
        if (!s) {
            return Registry::Instance().MissingCode(SID);
        }
        if (!IsValidBuffer(buf, length) || length > kMaxDatagram) {
            return PELU_ER_INVALID_ARGUMENT;
        }
        return s->Write(ChID, buf, length);
    });
}

PELU_API int PELU_Session_Read(int SID, char *buf, int maxLength, unsigned int timeoutMs,
                               unsigned char ChID) {
    return Guarded([&] {
        PinnedSession s = Registry::Instance().Pin(SID);
        if (!s) {
            return PELU_ER_SESSION_CLOSE_BY_REMOTE;
        }
        if (!IsValidBuffer(buf, maxLength)) {
            return PELU_ER_INVALID_ARGUMENT;
        }
        return s->Read(ChID, buf, maxLength, timeoutMs);
    });
}

PELU_API int PELU_Session_Check(int SID, SessionInfo *info) {
    return Guarded([&] {
        PinnedSession s = Registry::Instance().Pin(SID);
        if (!s) {
            return Registry::Instance().MissingCode(SID);
        }
        if (info == nullptr) {
            return PELU_ER_INVALID_ARGUMENT;
        }
        return s->Check(info);
    });
}

PELU_API int PELU_Session_Channel_ON(int SID, unsigned char ChID) {
    return Guarded([&] {
        PinnedSession s = Registry::Instance().Pin(SID);
        return s ? s->ChannelOn(ChID) : Registry::Instance().MissingCode(SID);
    });
}

PELU_API int PELU_Session_Channel_OFF(int SID, unsigned char ChID) {
    return Guarded([&] {
        PinnedSession s = Registry::Instance().Pin(SID);
        return s ? s->ChannelOff(ChID) : Registry::Instance().MissingCode(SID);
    });
}

PELU_API int AT(int SID, unsigned int guard) {
    if (guard != ZORV_QUERY_GUARD) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    return Guarded([&] {
        PinnedSession s = Registry::Instance().Pin(SID);
        return s ? s->LinkQuality() : Registry::Instance().MissingCode(SID);
    });
}

PELU_API unsigned int RT(int SID, unsigned int guard) {
    if (guard != ZORV_QUERY_GUARD) {
        return 0;
    }
    try {
        PinnedSession s = Registry::Instance().Pin(SID);
        return s ? s->PollInterval() : 0u;
    } catch (...) {
        return 0u;
    }
}

PELU_API int PELU_Session_Close(int SID) {
    return Guarded([&] {
        // Removing before closing means later lookups no longer find the session, while calls
        // already running keep their own reference. Closing the same SID twice gives 0, then
        // PELU_ER_INVALID_SID.
        std::shared_ptr<Session> s = Registry::Instance().Remove(SID);
        if (!s) {
            return PELU_ER_INVALID_SID;
        }
        s->Close();
        return 0;
    });
}

PELU_API int PELU_Session_Create_Custom(const PELU_SessionOps *ops, void *user) {
    if (ops == nullptr) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    return Guarded([&] {
        auto s = pelu::CustomSession::Create(*ops, user);
        // A null session means Create refused the operations table. Otherwise the result is the
        // new SID or the negative code from Add.
        return s ? Registry::Instance().Add(std::move(s)) : PELU_ER_INVALID_ARGUMENT;
    });
}

PELU_API void PELU_Loopback_DefaultConfig(PELU_LoopbackConfig *cfg) {
    if (cfg == nullptr) {
        return;
    }
    *cfg = PELU_LoopbackConfig{};
    // These two fields are set after the whole record has been value-initialised, which would
    // otherwise wipe them.
    cfg->seed = 1;
    cfg->sessionMode = 2;
}

PELU_API int PELU_Loopback_Create(const PELU_LoopbackConfig *cfg, int *sidA, int *sidB) {
    // Checked up front because CreateLoopbackPair writes through both pointers without testing
    // them.
    if (sidA == nullptr || sidB == nullptr) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    PELU_LoopbackConfig defaults;
    // A null cfg selects the defaults. The local record lives until the function returns, so cfg
    // may point at it during the call below.
    if (cfg == nullptr) {
        PELU_Loopback_DefaultConfig(&defaults);
        cfg = &defaults;
    }
    return Guarded([&] { return CreateLoopbackPair(*cfg, nullptr, sidA, sidB); });
}

PELU_API void PELU_Loopback_DefaultConfigEx(PELU_LoopbackConfigEx *cfg) {
    if (cfg == nullptr) {
        return;
    }
    *cfg = PELU_LoopbackConfigEx{};
    // Filling in the size here lets a record prepared by this function pass the check in
    // PELU_Loopback_CreateEx. The plain defaults are reused for the embedded base.
    cfg->structSize = sizeof *cfg;
    PELU_Loopback_DefaultConfig(&cfg->base);
}

PELU_API int PELU_Loopback_CreateEx(const PELU_LoopbackConfigEx *cfg, int *sidA, int *sidB) {
    // structSize lets later versions add fields; a caller built against an
    // older, shorter record must not have the new ones read.
    if (cfg == nullptr || cfg->structSize < sizeof(PELU_LoopbackConfigEx) || sidA == nullptr ||
        sidB == nullptr) {
        // A null cfg is an error here, unlike in PELU_Loopback_Create. For a record of N bytes, a
        // structSize of N - 1 is refused, while N or more is accepted and anything beyond N is
        // ignored.
        return PELU_ER_INVALID_ARGUMENT;
    }
    return Guarded([&] {
        std::shared_ptr<pelu::CaptureFile> capture;
        // A null path means no capture. The file is opened before the pair is made, so a failed
        // open leaves no session registered; it reports the same code as a bad argument.
        if (cfg->capturePath != nullptr) {
            capture = pelu::CaptureFile::Open(cfg->capturePath);
            if (!capture) {
                return PELU_ER_INVALID_ARGUMENT;
            }
        }
        return CreateLoopbackPair(cfg->base, std::move(capture), sidA, sidB);
    });
}

PELU_API int PELU_Loopback_FailWrites(int SID, int code) {
    // The code is forwarded without a check. The result tells only whether SID named a loopback
    // end, as with the other setters that end in return 0.
    return WithLoopback(SID, [&](LoopbackEnd &end) {
        end.FailWrites(code);
        return 0;
    });
}

PELU_API int PELU_Loopback_FailReads(int SID, int code) {
    return WithLoopback(SID, [&](LoopbackEnd &end) {
        end.FailReads(code);
        return 0;
    });
}

PELU_API int PELU_Loopback_SetLinkQuality(int SID, int value) {
    return WithLoopback(SID, [&](LoopbackEnd &end) {
        end.SetLinkQuality(value);
        return 0;
    });
}

PELU_API int PELU_Loopback_SetSessionMode(int SID, unsigned char mode) {
    return WithLoopback(SID, [&](LoopbackEnd &end) {
        end.SetSessionMode(mode);
        return 0;
    });
}

PELU_API int PELU_Loopback_SetPollInterval(int SID, unsigned int ms) {
    return WithLoopback(SID, [&](LoopbackEnd &end) {
        end.SetPollInterval(ms);
        return 0;
    });
}

PELU_API int PELU_Loopback_SetImpairment(int SID, const PELU_LinkImpairment *imp) {
    return WithLoopback(SID, [&](LoopbackEnd &end) {
        // The result of SetImpairment is passed back, so the end can refuse the values. A null imp
        // is reported only once the SID has been found to be a loopback end.
        return imp != nullptr ? end.SetImpairment(*imp) : PELU_ER_INVALID_ARGUMENT;
    });
}

PELU_API int PELU_Loopback_GetCounters(int SID, PELU_LinkCounters *out) {
    return WithLoopback(SID, [&](LoopbackEnd &end) {
        if (out == nullptr) {
            return PELU_ER_INVALID_ARGUMENT;
        }
        *out = end.Counters();
        return 0;
    });
}

PELU_API void PELU_Udp_DefaultOptions(PELU_UdpOptions *opts) {
    if (opts != nullptr) {
        *opts = pelu::udp::DefaultOptions();
    }
}

PELU_API int PELU_Udp_Listen(const char *bindAddress, unsigned short port,
                             const PELU_UdpOptions *opts) {
    return Guarded([&] { return pelu::udp::Listen(bindAddress, port, opts, nullptr); });
}

PELU_API int PELU_Udp_ListenSecure(const char *bindAddress, unsigned short port,
                                   const PELU_UdpOptions *opts, const PELU_UdpSecurity *security) {
    // Shares its implementation with PELU_Udp_Listen, which passes null for security; a null
    // security here therefore makes exactly the same call.
    return Guarded([&] { return pelu::udp::Listen(bindAddress, port, opts, security); });
}

PELU_API int PELU_Udp_ListenerPort(int listener) {
    return Guarded([&] { return pelu::udp::ListenerPort(listener); });
}

PELU_API int PELU_Udp_Accept(int listener, unsigned int timeoutMs) {
    return Guarded([&] { return pelu::udp::Accept(listener, timeoutMs); });
}

PELU_API int PELU_Udp_CloseListener(int listener) {
    return Guarded([&] { return pelu::udp::CloseListener(listener); });
}

PELU_API int PELU_Udp_Connect(const char *host, unsigned short port, unsigned int timeoutMs,
                              const PELU_UdpOptions *opts) {
    return Guarded([&] { return pelu::udp::Connect(host, port, timeoutMs, opts, nullptr); });
}

PELU_API int PELU_Udp_ConnectSecure(const char *host, unsigned short port, unsigned int timeoutMs,
                                    const PELU_UdpOptions *opts, const PELU_UdpSecurity *security) {
    // Differs from PELU_Udp_Connect only in passing security on, so null here is again the same as
    // the plain call.
    return Guarded([&] { return pelu::udp::Connect(host, port, timeoutMs, opts, security); });
}

PELU_API int PELU_Udp_GetCounters(int SID, PELU_UdpCounters *out) {
    return WithUdpSession(SID, out, [](const pelu::udp::UdpSession &s) { return s.Counters(); });
}

PELU_API int PELU_Udp_GetSecurityInfo(int SID, PELU_UdpSecurityInfo *out) {
    return WithUdpSession(SID, out,
                          [](const pelu::udp::UdpSession &s) { return s.SecurityInfo(); });
}

PELU_API int PELU_Udp_SetListenerLimits(int listener, unsigned int maxSessions,
                                        unsigned int maxPendingHandshakes) {
    return Guarded(
        [&] { return pelu::udp::SetListenerLimits(listener, maxSessions, maxPendingHandshakes); });
}

// Copies the peer's text with its terminator and returns the length without it. WithUdpSession
// does not fit, since the result is a length and the target is a sized buffer.
PELU_API int PELU_Udp_GetPeerAddress(int SID, char *buf, int size) {
    return Guarded([&] {
        auto s = std::dynamic_pointer_cast<pelu::udp::UdpSession>(Registry::Instance().Find(SID));
        if (!s) {
            return PELU_ER_INVALID_SID;
        }
        const std::string text = s->PeerText();
        // The size must exceed the text length to leave room for the terminator: 11 characters
        // need a size of 12, and 11 is refused with nothing written. Testing size <= 0 first keeps
        // a negative value from becoming a huge unsigned one in the cast.
        if (buf == nullptr || size <= 0 || text.size() >= static_cast<std::size_t>(size)) {
            return PELU_ER_INVALID_ARGUMENT;
        }
        // The extra byte is the terminator that c_str() guarantees.
        std::memcpy(buf, text.c_str(), text.size() + 1);
        return static_cast<int>(text.size());
    });
}

PELU_API int PELU_Udp_GetPathInfo(int SID, PELU_UdpPathInfo *out) {
    return WithUdpSession(SID, out, [](const pelu::udp::UdpSession &s) { return s.PathInfo(); });
}

PELU_API int PELU_Udp_Rendezvous(const char *bindAddress, unsigned short localPort,
                                 const char *peerHost, unsigned short peerPort,
                                 unsigned int timeoutMs, const PELU_UdpOptions *opts,
                                 const PELU_UdpSecurity *security) {
    return Guarded([&] {
        return pelu::udp::Rendezvous(bindAddress, localPort, peerHost, peerPort, timeoutMs, opts,
                                     security);
    });
}

PELU_API int PELU_Udp_RendezvousVia(const char *bindAddress, unsigned short localPort,
                                    const char *introducerHost, unsigned short introducerPort,
                                    const char *name, unsigned int timeoutMs,
                                    const PELU_UdpOptions *opts, const PELU_UdpSecurity *security) {
    return Guarded([&] {
        return pelu::udp::RendezvousVia(bindAddress, localPort, introducerHost, introducerPort,
                                        name, timeoutMs, opts, security);
    });
}

PELU_API int PELU_Introducer_Start(const char *bindAddress, unsigned short port,
                                   PELU_LogFunction log, void *user) {
    // The callback and its user pointer are handed on as given, with no null check at this level.
    return Guarded([&] { return pelu::udp::StartIntroducer(bindAddress, port, log, user); });
}

PELU_API int PELU_Introducer_Port(int id) {
    return Guarded([&] { return pelu::udp::IntroducerPort(id); });
}

PELU_API int PELU_Introducer_Stop(int id) {
    return Guarded([&] { return pelu::udp::StopIntroducer(id); });
}

PELU_API int PELU_Key_Generate(const char *path) {
    // The path is not examined here; GenerateKeyFiles decides the result, and an exception from it
    // becomes PELU_ER_OUT_OF_MEMORY.
    return Guarded([&] { return pelu::udp::GenerateKeyFiles(path); });
}

}  // extern "C"

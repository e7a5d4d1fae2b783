/*
 * PELUAPIs: the session library that ZORV channels run on.
 *
 * A session joins two peers and carries datagrams on numbered channels
 * (ChID 0..255). Three kinds of session sit behind the same PELU_* calls:
 *   - an in-process loopback pair with a simulated link (tests, demos),
 *   - a caller-supplied session whose operations are callbacks,
 *   - UDP sessions between processes or hosts (POSIX sockets, or Winsock
 *     on Windows), encrypted by default.
 *
 * Every call may be made from any thread. A session may be closed while
 * other threads are inside calls on it; those calls finish safely.
 */
#ifndef PELUAPIS_H
#define PELUAPIS_H

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows the DLL exports these functions and its users import them; a
 * program linking the static library defines PELU_STATIC. */
#if defined(_WIN32)
#if defined(PELU_BUILDING_LIBRARY)
#define PELU_API __declspec(dllexport)
#elif defined(PELU_STATIC)
#define PELU_API
#else
#define PELU_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define PELU_API __attribute__((visibility("default")))
#else
#define PELU_API
#endif

/* Every function, and every callback of a caller-supplied session, is cdecl,
 * said explicitly on Windows so that a program compiled with another default
 * convention (/Gz, /Gr, /Gv) still calls and links it correctly. */
#if defined(_WIN32)
#define PELU_CALL __cdecl
#else
#define PELU_CALL
#endif

/* Errors. -22, -23 and -14 end a ZORV channel; the others do not. */
#define PELU_ER_READ_TIMEOUT (-1)               /* nothing arrived within the time limit */
#define PELU_ER_INVALID_SID (-2)                /* no such session */
#define PELU_ER_INVALID_ARGUMENT (-3)           /* null pointer, bad length or setting */
#define PELU_ER_OUT_OF_MEMORY (-4)              /* a session could not be created */
#define PELU_ER_CH_NOT_ON (-14)                 /* the channel is switched off */
#define PELU_ER_SESSION_CLOSE_BY_REMOTE (-22)   /* the session was closed (by either end) */
#define PELU_ER_REMOTE_TIMEOUT_DISCONNECT (-23) /* the peer stopped answering */

/* The guard value that AT and RT require as their second argument. */
#define ZORV_QUERY_GUARD 0x5A4F5256u

/* What PELU_Session_Check reports. Byte 0 is the session mode: 2 selects the
 * fast schedule of ZORV channels. */
typedef struct SessionInfo {
    unsigned char Mode;
    unsigned char Reserved[63];
} SessionInfo;

/* Writes one datagram of `length` bytes on channel ChID. Returns `length`, or
 * a negative error. Never blocks for long: a datagram that does not fit the
 * link is dropped, as UDP would.
 * length must be 0..65535 and buf non-null when length > 0, else
 * PELU_ER_INVALID_ARGUMENT. A closed SID (or a loopback end whose peer is
 * closed) gives -22; a SID never handed out gives PELU_ER_INVALID_SID.
 * Only the receiving end's channel switch matters: a write on a channel that
 * is off at the writer is still sent. */
PELU_API int PELU_CALL PELU_Session_Write(int SID, const char *buf, int length, unsigned char ChID);

/* Waits up to timeoutMs for one datagram on channel ChID and copies it to
 * buf. Returns its length (a longer datagram is cut to maxLength),
 * PELU_ER_READ_TIMEOUT when none came, PELU_ER_CH_NOT_ON when the channel is
 * off (also when it is switched off during the wait), or -22/-23 once the
 * session is closed or its peer is gone (an unknown SID reads as -22, so no
 * reader can spin on it). */
PELU_API int PELU_CALL PELU_Session_Read(int SID, char *buf, int maxLength, unsigned int timeoutMs,
                                         unsigned char ChID);

/* Fills *info. Returns 0, or a negative error when the session is unusable.
 * Here and in Channel_ON/OFF and AT: -22 for a closed SID,
 * PELU_ER_INVALID_SID for one never handed out. */
PELU_API int PELU_CALL PELU_Session_Check(int SID, SessionInfo *info);

/* Switches a channel on (it carries datagrams both ways) or off (queued
 * datagrams are discarded, a blocked read returns PELU_ER_CH_NOT_ON).
 * Return 0 or a negative error. */
PELU_API int PELU_CALL PELU_Session_Channel_ON(int SID, unsigned char ChID);
PELU_API int PELU_CALL PELU_Session_Channel_OFF(int SID, unsigned char ChID);

/* Link quality of the session (0 is a clean link; 4 or more is poor).
 * Returns PELU_ER_INVALID_ARGUMENT when guard is not ZORV_QUERY_GUARD. */
PELU_API int PELU_CALL AT(int SID, unsigned int guard);

/* Suggested interval in ms between polls of an opening handshake (0: the
 * caller's default). Returns 0 when guard is not ZORV_QUERY_GUARD. */
PELU_API unsigned int PELU_CALL RT(int SID, unsigned int guard);

/* Closes a session of any kind. Later reads on it return -22; the peer of a
 * loopback pair also reads -22. Returns 0 or PELU_ER_INVALID_SID.
 * SIDs are never reused within a process. */
PELU_API int PELU_CALL PELU_Session_Close(int SID);

/* Caller-supplied sessions: an application carries ZORV channels over its own
 * transport. The PELU calls on such a SID forward to these callbacks. */
typedef struct PELU_SessionOps {
    int(PELU_CALL *Write)(void *user, unsigned char ChID, const char *data, int length);
    int(PELU_CALL *Read)(void *user, unsigned char ChID, char *buffer, int size,
                         unsigned int timeoutMs);
    int(PELU_CALL *Check)(void *user, SessionInfo *info); /* NULL: byte 0 = 2, rest 0, result 0 */
    int(PELU_CALL *ChannelOn)(void *user, unsigned char ChID);  /* NULL: result 0 */
    int(PELU_CALL *ChannelOff)(void *user, unsigned char ChID); /* NULL: result 0 */
    int(PELU_CALL *LinkQuality)(void *user);                    /* the AT value; NULL: 0 */
    unsigned int(PELU_CALL *PollInterval)(void *user);          /* the RT value; NULL: 0 */
} PELU_SessionOps;

/* Registers a caller-supplied session. The ops are copied; Write and Read are
 * required. Returns the SID (>= 0) or a negative error.
 * Each call is forwarded on the thread that makes it, with no lock held, so
 * callbacks may run concurrently. Arguments are checked (as for a loopback
 * session) and the AT/RT guard verified before anything is forwarded.
 * PELU_Session_Close on such a SID waits for callbacks already running on
 * other threads to return (not for one the caller itself is inside); after
 * it returns no callback runs again and `user` may be freed. */
PELU_API int PELU_CALL PELU_Session_Create_Custom(const PELU_SessionOps *ops, void *user);

/* One direction of a simulated link. */
typedef struct PELU_LinkImpairment {
    double lossRate;       /* probability that a datagram is dropped */
    double duplicateRate;  /* probability that a datagram arrives twice */
    double reorderRate;    /* probability that a datagram is held back behind later ones */
    unsigned int delayMs;  /* fixed one-way delay */
    unsigned int jitterMs; /* extra delay drawn uniformly from 0..jitterMs */
    unsigned int bandwidthBytesPerSec; /* 0: unlimited */
    unsigned int
        queueLimitBytes; /* bytes waiting for the bandwidth cap before tail drop; 0: 256 KiB */
} PELU_LinkImpairment;

typedef struct PELU_LoopbackConfig {
    PELU_LinkImpairment aToB;    /* datagrams written on the first session */
    PELU_LinkImpairment bToA;    /* datagrams written on the second session */
    unsigned int seed;           /* same seed, same settings: same drop/dup/reorder decisions */
    unsigned char sessionMode;   /* byte 0 of SessionInfo; default 2 */
    int linkQuality;             /* what AT reports; default 0 */
    unsigned int pollIntervalMs; /* what RT reports; default 0 */
} PELU_LoopbackConfig;

/* Counters of the datagrams written on one end of a loopback pair. Once
 * nothing is in flight: sent + duplicated == delivered + dropped. Datagrams
 * still in flight when either end closes count as dropped. */
typedef struct PELU_LinkCounters {
    unsigned long long sent;      /* accepted by PELU_Session_Write */
    unsigned long long delivered; /* placed in the peer's channel queue */
    unsigned long long
        dropped; /* lost: by the loss rate, the queue limit or a channel that is off */
    unsigned long long duplicated; /* extra copies made */
    unsigned long long reordered;  /* held back behind later datagrams */
} PELU_LinkCounters;

/* A clean link in both directions, mode 2, link quality 0, poll interval 0. */
PELU_API void PELU_CALL PELU_Loopback_DefaultConfig(PELU_LoopbackConfig *cfg);

/* Creates two connected sessions. Returns 0 and stores their SIDs, or a
 * negative error. Both ends are closed with PELU_Session_Close.
 * cfg may be NULL (the default config). A rate outside 0..1 gives
 * PELU_ER_INVALID_ARGUMENT.
 *
 * How the link behaves, per direction:
 *  - Decisions (loss, duplication, reordering, the jitter drawn) for the k-th
 *    datagram written depend only on seed, direction, k and the rates.
 *  - With no delay, jitter, reordering or bandwidth cap a datagram reaches
 *    the peer's channel queue inside Write. Otherwise a timer thread of the
 *    pair delivers it; the thread starts on first need and is joined when
 *    the second end closes.
 *  - Jitter is drawn per datagram, so jitter larger than the spacing of
 *    writes reorders datagrams too (not counted as reordered).
 *  - A datagram picked for reordering is held until the next datagram not
 *    itself held is scheduled, and then leaves right behind it; if none comes
 *    within 20 ms of its own due time it leaves alone.
 *  - The bandwidth cap serialises datagrams; one that would take the bytes
 *    waiting beyond queueLimitBytes is dropped (an idle link always accepts).
 *  - Each channel of each end queues at most 4096 datagrams or 8 MiB;
 *    beyond that, and on a channel that is off there, arrivals are dropped.
 *  - Once either end is closed everything queued or in flight is discarded:
 *    the surviving end reads and writes -22 at once. */
PELU_API int PELU_CALL PELU_Loopback_Create(const PELU_LoopbackConfig *cfg, int *sidA, int *sidB);

/* ---- Packet captures: what a session carried, for Wireshark and tshark. ----
 * A capture is a classic pcap file (link type raw IPv4). Each datagram is
 * recorded as a UDP datagram from end A (192.0.2.1, port 40001) to end B
 * (192.0.2.2, port 40000) or back, its bytes wrapped in the 9-byte DATA
 * header of a UDP session (docs/session-wire-format.md) with its channel
 * number and the token 0x4C4F4F50 ("LOOP"), so the ZORV dissector
 * (tools/wireshark/zorv.lua) shows it like a UDP session's traffic. */

/* The loopback configuration with later additions. Set it up with
 * PELU_Loopback_DefaultConfigEx, which also fills structSize. PELU_LoopbackConfig
 * keeps its layout; new settings go at the end of this record, and a caller
 * built against an older, shorter version gets its structSize honoured. */
typedef struct PELU_LoopbackConfigEx {
    unsigned int structSize;  /* sizeof(PELU_LoopbackConfigEx) */
    PELU_LoopbackConfig base; /* as for PELU_Loopback_Create */
    /* Non-NULL: the pcap file (created or truncated) that records every
     * datagram as it reaches the other end, both ways: first session = end A.
     * Datagrams the link loses (loss rate, the bandwidth queue, in flight at
     * close) are left out; duplicates appear twice, in order of arrival; one
     * that arrives at a channel that is off or full is in. */
    const char *capturePath;
} PELU_LoopbackConfigEx;

/* The defaults of PELU_Loopback_DefaultConfig, no capture. */
PELU_API void PELU_CALL PELU_Loopback_DefaultConfigEx(PELU_LoopbackConfigEx *cfg);

/* PELU_Loopback_Create with the extended configuration (not NULL, structSize
 * at least the size above). A capture file that cannot be created gives
 * PELU_ER_INVALID_ARGUMENT; it is closed when both ends are closed. */
PELU_API int PELU_CALL PELU_Loopback_CreateEx(const PELU_LoopbackConfigEx *cfg, int *sidA,
                                              int *sidB);

/* Captures for caller-supplied sessions: open a file, record datagrams from
 * the Write callback (direction 0, A to B) and as Read hands them over
 * (direction 1), close it. Open returns NULL when the file cannot be
 * created. Write may be called from several threads at once; it returns 0,
 * or PELU_ER_INVALID_ARGUMENT for a NULL capture, a bad buffer or length, a
 * direction other than 0 or 1, or once writing the file has failed. */
typedef struct PELU_Capture PELU_Capture;
PELU_API PELU_Capture *PELU_CALL PELU_Capture_Open(const char *path);
PELU_API int PELU_CALL PELU_Capture_Write(PELU_Capture *capture, int direction, unsigned char ChID,
                                          const char *data, int length);
PELU_API void PELU_CALL PELU_Capture_Close(PELU_Capture *capture); /* NULL: nothing */

/* Fault injection on one end, at run time. A code of 0 clears the fault.
 * FailWrites: every write on this end returns `code`.
 * FailReads: every read on this end returns `code` (blocked reads wake up).
 * Return 0 or PELU_ER_INVALID_SID. */
PELU_API int PELU_CALL PELU_Loopback_FailWrites(int SID, int code);
PELU_API int PELU_CALL PELU_Loopback_FailReads(int SID, int code);

/* Changes what this end reports: AT value, session mode byte, RT value.
 * These and the calls below return PELU_ER_INVALID_SID for a SID that is not
 * an open loopback end. */
PELU_API int PELU_CALL PELU_Loopback_SetLinkQuality(int SID, int value);
PELU_API int PELU_CALL PELU_Loopback_SetSessionMode(int SID, unsigned char mode);
PELU_API int PELU_CALL PELU_Loopback_SetPollInterval(int SID, unsigned int ms);

/* Replaces the impairment of the direction that starts at this end. Datagrams
 * already in flight keep their schedule (after a delay is lowered, new ones
 * may overtake them). */
PELU_API int PELU_CALL PELU_Loopback_SetImpairment(int SID, const PELU_LinkImpairment *imp);

/* Reads the counters of the direction that starts at this end. */
PELU_API int PELU_CALL PELU_Loopback_GetCounters(int SID, PELU_LinkCounters *out);

/* ---- UDP sessions: peers over UDP sockets. ----
 * One side listens on a port and accepts every peer that completes the
 * handshake, each as its own session on the listener's socket (on the plain
 * wire: every peer that greets it); the other connects to a host and port
 * (IPv4 or IPv6, names resolved). A session takes only datagrams with its
 * token from its peer's address (a secure session accepted by a listener
 * follows its peer to a new address, see PELU_Udp_GetPathInfo). Sessions
 * are secure by default (see "Secure UDP sessions" below).
 * docs/session-wire-format.md describes the datagrams and the timers.
 *
 * On a UDP session:
 *  - A write carries at most 1400 bytes (longer: PELU_ER_INVALID_ARGUMENT).
 *    A write after a quiet spell is sent at once; one made while others are
 *    on their way is queued for the socket's send thread, which sends them
 *    in batches, in order (the write waits only while 512 are queued). When
 *    the socket has no room the datagram is dropped and counted
 *    (droppedSendBusy); the write still returns its length. The counters
 *    of sent and dropped datagrams trail the writes by the send thread's
 *    work.
 *  - Each channel queues at most 4096 datagrams or 8 MiB; beyond that, and on
 *    a channel that is off, arrivals are dropped and counted.
 *  - Keepalives go out every keepaliveMs and are answered by the peer. Any
 *    datagram from the peer counts as life. After peerTimeoutMs of silence
 *    the session is dead: reads, writes, Check, Channel_ON/OFF and AT return
 *    -23 (the session also sends BYE, in case only the other direction
 *    failed). When the peer's port has been reported closed (ICMP port
 *    unreachable), silence of max(1000, 3 * keepaliveMs) ms is enough, capped
 *    at peerTimeoutMs (on Windows for connecting sides only: a listener's
 *    socket, shared by all its peers, is not told which peer it was).
 *  - A BYE from the peer makes them return -22 at once; PELU_Session_Close
 *    sends BYE (three copies) and leaves the socket, which closes with the
 *    last session on it (and, for a listener's, once the listener is closed).
 *  - Once the session is dead, queued datagrams are discarded (as for a
 *    loopback pair whose peer closed).
 *  - AT is the number of keepalives, among the 10 sent before the latest,
 *    that got no answer: 0 on a clean link, 4 or more is poor.
 *  - Check reports sessionMode; RT reports pollIntervalMs. */

#define PELU_ER_ADDRESS (-5) /* the address could not be resolved or bound */
#define PELU_ER_NO_PEER (-6) /* no peer answered within the time limit */
#define PELU_ER_SOCKET (-7)  /* a socket call failed */

/* A zero peerTimeoutMs or keepaliveMs means its default; sessionMode and
 * pollIntervalMs are used as given. */
typedef struct PELU_UdpOptions {
    unsigned char sessionMode;   /* byte 0 of SessionInfo; default 2 */
    unsigned int peerTimeoutMs;  /* silence after which reads return -23; default 10000 */
    unsigned int keepaliveMs;    /* keepalive interval; default 500 */
    unsigned int pollIntervalMs; /* what RT reports; default 0 */
} PELU_UdpOptions;

/* Datagrams of one UDP session, counted from its greeting on. On a
 * listener's socket a session counts only datagrams with its token; the
 * others belong to no session. droppedQueueFull counts among
 * datagramsReceived. A BUNDLE (several small channel datagrams in one) is
 * one datagram sent or received; droppedQueueFull counts each of its items
 * that a full or off channel dropped. */
typedef struct PELU_UdpCounters {
    unsigned long long datagramsSent;     /* session datagrams written to the socket */
    unsigned long long datagramsReceived; /* well-formed datagrams from the peer */
    unsigned long long droppedForeign;    /* with its token, from another address */
    unsigned long long droppedMalformed;  /* too short, bad magic, unknown type */
    unsigned long long droppedQueueFull;  /* a channel's receive queue was full, or it was off */
    unsigned long long droppedSendBusy;   /* the socket would have blocked: dropped, as UDP does */
} PELU_UdpCounters;

PELU_API void PELU_CALL PELU_Udp_DefaultOptions(PELU_UdpOptions *opts);

/* Opens a listening socket on bindAddress (NULL: every address, IPv6 and
 * IPv4) and port (0: any free port). Returns a listener id >= 0 or a negative
 * error: PELU_ER_ADDRESS when the address does not resolve or cannot be bound
 * (the port is in use, the address is not local), PELU_ER_SOCKET when no
 * socket could be made. An explicit IPv6 address ("::" included) takes IPv6
 * only; use NULL for both families. opts NULL: defaults. Listener ids are
 * never reused; an unknown one gives PELU_ER_INVALID_ARGUMENT below.
 * A listener bound to every address answers from the address the system
 * picks for the route back; on a host with several addresses per network,
 * bind the one that peers connect to. */
PELU_API int PELU_CALL PELU_Udp_Listen(const char *bindAddress, unsigned short port,
                                       const PELU_UdpOptions *opts);
/* The port a listener is bound to, or a negative error. */
PELU_API int PELU_CALL PELU_Udp_ListenerPort(int listener);
/* Waits up to timeoutMs (0: no limit) for the next peer and returns the SID
 * of the session with it, or PELU_ER_NO_PEER (PELU_ER_LISTENER_FULL when
 * only refused greetings came, and for a secure listener also
 * PELU_ER_AUTH_FAILED / PELU_ER_VERSION_MISMATCH, see below). Call it again
 * for each further peer. The listener runs the handshakes on its own thread
 * from PELU_Udp_Listen on, so peers that finished before the call wait for
 * it, in the order they finished; one whose session died meanwhile is
 * skipped. Every session shares the listener's socket.
 * PELU_ER_INVALID_ARGUMENT: unknown (or closed) listener.
 * A PELU_Udp_CloseListener on another thread ends the wait (PELU_ER_NO_PEER). */
PELU_API int PELU_CALL PELU_Udp_Accept(int listener, unsigned int timeoutMs);
/* Stops accepting and releases the id. Sessions already handed out by
 * Accept are not affected (the socket stays open until the last of them is
 * closed); sessions whose handshake finished but that no Accept took yet
 * are closed (their peers get BYE). Returns 0 or PELU_ER_INVALID_ARGUMENT. */
PELU_API int PELU_CALL PELU_Udp_CloseListener(int listener);

/* Connects to host:port and greets the listener there. Returns the SID, or
 * PELU_ER_ADDRESS, PELU_ER_NO_PEER (no answer within timeoutMs; 0: 5000),
 * PELU_ER_VERSION_MISMATCH (the listener is plain) or another negative error. host is a name or a
 * numeric IPv4/IPv6 address; a NULL or empty host, a name that does not resolve, port 0 or an
 * unreachable address give PELU_ER_ADDRESS. HELLO is repeated every 200 ms (to up to four of the
 * resolved addresses at once), so a listener that starts late, or a lost greeting, is caught within
 * the limit. Blocks until the answer or the limit. */
PELU_API int PELU_CALL PELU_Udp_Connect(const char *host, unsigned short port,
                                        unsigned int timeoutMs, const PELU_UdpOptions *opts);

/* Returns 0, PELU_ER_INVALID_SID for a SID that is not an open UDP session,
 * or PELU_ER_INVALID_ARGUMENT for a NULL out. */
PELU_API int PELU_CALL PELU_Udp_GetCounters(int SID, PELU_UdpCounters *out);

/* ---- Secure UDP sessions ----
 * A UDP session is encrypted and authenticated unless asked otherwise: the
 * peers run a Noise handshake (XX, or XXpsk3 with a passphrase) behind a
 * stateless cookie exchange, and every later datagram is a ChaCha20-Poly1305
 * record with its own counter. Datagrams that fail authentication, replays
 * and records older than the receive window are dropped and counted; none
 * of them changes the session. PELU_Udp_Listen and PELU_Udp_Connect make
 * sessions of the "unauthenticated" kind below (encrypted, peer unproven);
 * the *Secure calls take a PELU_UdpSecurity. docs/security.md says what this
 * protects and what it does not. */

#define PELU_ER_AUTH_FAILED (-8) /* the peer failed to prove the passphrase or key asked for */
#define PELU_ER_VERSION_MISMATCH                                                           \
    (-9)                       /* the peer speaks the other wire version (plain vs secure) \
                                */
#define PELU_ER_KEY_FILE (-10) /* a key file is missing, malformed, or readable by others */
#define PELU_ER_LISTENER_FULL                                                         \
    (-11) /* the listener has as many sessions (or handshakes) as it takes; try later \
           */

/* How the peers prove who they are. */
#define PELU_AUTH_NONE 0       /* encrypted, neither side proven: compare the fingerprint */
#define PELU_AUTH_PASSPHRASE 1 /* both sides know the passphrase */
#define PELU_AUTH_PUBLIC_KEY 2 /* key pairs: the connecting side pins the listener's key */

/* A message about a failed or refused handshake, for the listener's log. It
 * names the sender's address and the cause, never a secret. */
typedef void(PELU_CALL *PELU_LogFunction)(void *user, const char *message);

/* Zero-initialise, then set what the mode needs. Files are read once, by
 * the call that takes the configuration; nothing here is kept after it
 * returns, except logUser.
 *  - insecure != 0: the plain wire (version 1), no encryption, no
 *    authentication; everything else is ignored. Such a peer and a secure
 *    one fail against each other with PELU_ER_VERSION_MISMATCH.
 *  - PELU_AUTH_NONE: fresh keys per session; the handshake fingerprint
 *    (PELU_Udp_GetSecurityInfo) is the only check, by the people involved.
 *  - PELU_AUTH_PASSPHRASE: passphrase (passphraseLength bytes, not
 *    necessarily terminated) is required. A key file and peer keys may be
 *    given as well and are then checked too.
 *  - PELU_AUTH_PUBLIC_KEY: connecting, peerKeyFiles must name the
 *    listener's public key (exactly one) and privateKeyFile is optional
 *    (a fresh key when NULL); listening, privateKeyFile is required and
 *    peerKeyFiles, when given, lists the only keys allowed to connect.
 * Key files are written by PELU_Key_Generate. */
typedef struct PELU_UdpSecurity {
    int insecure;
    int mode; /* PELU_AUTH_* */
    const char *passphrase;
    unsigned int passphraseLength;
    const char *privateKeyFile;      /* this side's private key, or NULL */
    const char *const *peerKeyFiles; /* public keys of the accepted peer(s) */
    unsigned int peerKeyFileCount;
    PELU_LogFunction log; /* listener: failed handshakes; NULL: not reported */
    void *logUser;
} PELU_UdpSecurity;

/* As PELU_Udp_Listen / PELU_Udp_Connect, with a security configuration
 * (NULL: PELU_AUTH_NONE). Besides their errors: PELU_ER_INVALID_ARGUMENT for
 * a configuration that lacks what its mode needs, PELU_ER_KEY_FILE.
 * Connect returns PELU_ER_AUTH_FAILED when the handshake fails: a wrong
 * passphrase, a listener key other than the pinned one, or a listener that
 * does not allow this side's key. A listener's Accept goes on waiting
 * after a failed or foreign handshake (reporting it to log); when its time
 * runs out and failed handshakes were all it saw (since the previous Accept
 * returned) it returns PELU_ER_AUTH_FAILED, or PELU_ER_VERSION_MISMATCH for
 * greetings of the other wire version, instead of PELU_ER_NO_PEER. */
PELU_API int PELU_CALL PELU_Udp_ListenSecure(const char *bindAddress, unsigned short port,
                                             const PELU_UdpOptions *opts,
                                             const PELU_UdpSecurity *security);
PELU_API int PELU_CALL PELU_Udp_ConnectSecure(const char *host, unsigned short port,
                                              unsigned int timeoutMs, const PELU_UdpOptions *opts,
                                              const PELU_UdpSecurity *security);

/* What a UDP session knows about its peer and the attacks it dropped. */
typedef struct PELU_UdpSecurityInfo {
    int secure;                           /* 0: a plain session; the rest is zero */
    int mode;                             /* the PELU_AUTH_* this side asked for */
    unsigned char peerPublicKey[32];      /* the peer's static key from the handshake */
    unsigned char handshakeHash[32];      /* the Noise handshake hash (channel binding) */
    char fingerprint[32];                 /* short form of the hash, e.g. "4821-0937-5562" */
    unsigned long long droppedAuthFailed; /* records whose tag did not verify */
    unsigned long long droppedReplay;     /* records with a counter already accepted */
    unsigned long long droppedTooOld;     /* records older than the replay window */
} PELU_UdpSecurityInfo;

/* Returns 0, PELU_ER_INVALID_SID for a SID that is not an open UDP session,
 * or PELU_ER_INVALID_ARGUMENT for a NULL out. */
PELU_API int PELU_CALL PELU_Udp_GetSecurityInfo(int SID, PELU_UdpSecurityInfo *out);

/* ---- Many peers on one port, and peers that move ----
 * A listener serves every peer that completes the handshake, each as its own
 * session (PELU_Udp_Accept hands them out one by one), all on the listener's
 * one socket and one thread. Its bounds: */

/* maxSessions: sessions at once (default 1024); a peer greeting a full
 * listener gets PELU_ER_LISTENER_FULL from its connect, and the listener's
 * log says so (at most once a second). maxPendingHandshakes: secure
 * handshakes kept between the listener's answer and the peer's last message
 * (default 256; past it the oldest is dropped). 0 keeps the default.
 * Returns 0, or PELU_ER_INVALID_ARGUMENT for an unknown listener. */
PELU_API int PELU_CALL PELU_Udp_SetListenerLimits(int listener, unsigned int maxSessions,
                                                  unsigned int maxPendingHandshakes);

/* The peer's address as the session now sees it, as numeric text:
 * "192.0.2.7:5000", "[2001:db8:0:0:0:0:0:1]:5000". Returns its length,
 * PELU_ER_INVALID_SID for a SID that is not an open UDP session, or
 * PELU_ER_INVALID_ARGUMENT for a NULL buf or one too small for the text and
 * its terminating zero (48 bytes always suffice). */
PELU_API int PELU_CALL PELU_Udp_GetPeerAddress(int SID, char *buf, int size);

/* A secure session accepted by a listener follows its peer to a new address
 * (a NAT that rebinds, a host that changes networks) once a record from
 * there verifies and is not a replay; nothing else moves it. Plain sessions
 * never move. */
typedef struct PELU_UdpPathInfo {
    unsigned long long addressChanges; /* times the peer's address changed */
    unsigned int localPort;            /* the port of the session's socket */
} PELU_UdpPathInfo;

/* Returns 0, PELU_ER_INVALID_SID for a SID that is not an open UDP session,
 * or PELU_ER_INVALID_ARGUMENT for a NULL out. */
PELU_API int PELU_CALL PELU_Udp_GetPathInfo(int SID, PELU_UdpPathInfo *out);

/* Writes a new key pair: path (the private key, mode 0600, never over an
 * existing file) and path.pub (the public key, one line of base64). Returns
 * 0, PELU_ER_KEY_FILE or PELU_ER_INVALID_ARGUMENT. */
PELU_API int PELU_CALL PELU_Key_Generate(const char *path);

/* ---- Peers behind NATs ----
 * Rendezvous: both peers call at about the same time, each from a bound
 * port towards the other's public address and port. Both send PROBEs (17
 * bytes) every 200 ms, which opens the NAT in front of each for the other's
 * datagrams where the NAT keeps one mapping per local port for every
 * destination; the nonces in the probes decide which side runs the
 * handshake's initiator, and the session is then an ordinary UDP session
 * (all the rules above apply). Only datagrams from peerHost:peerPort count;
 * nothing is answered to others, and a probe is never answered at all.
 * Security as for connect (NULL: PELU_AUTH_NONE), except that with
 * PELU_AUTH_PUBLIC_KEY each side needs its privateKeyFile and the peer's key
 * in peerKeyFiles, since either may end up the responder.
 * A handshake that fails (a wrong passphrase, a key not pinned) ends the
 * attempt on both sides at once with PELU_ER_AUTH_FAILED.
 * bindAddress NULL: every address of the peer's family; localPort 0: any.
 * Returns the SID, or PELU_ER_ADDRESS, PELU_ER_NO_PEER (nothing heard from
 * the peer within timeoutMs; 0: 5000), PELU_ER_AUTH_FAILED,
 * PELU_ER_VERSION_MISMATCH, PELU_ER_INVALID_ARGUMENT, PELU_ER_KEY_FILE or
 * another negative error. */
PELU_API int PELU_CALL PELU_Udp_Rendezvous(const char *bindAddress, unsigned short localPort,
                                           const char *peerHost, unsigned short peerPort,
                                           unsigned int timeoutMs, const PELU_UdpOptions *opts,
                                           const PELU_UdpSecurity *security);

/* The peers were paired (by an introducer), but none of their datagrams
 * reached the other within the time limit: a NAT on the way gives every
 * destination its own port (or drops the flow), so the peers cannot meet
 * directly. */
#define PELU_ER_NO_DIRECT_PATH (-12)

/* Rendezvous through an introducer (PELU_Introducer_Start, or `zorvcat
 * introduce`): registers the name from the very socket the session will use
 * (only a keyed digest of the name is sent), learns the partner's public
 * address and port as the introducer saw them, and meets the partner there
 * as PELU_Udp_Rendezvous does. The two peers give the same name; the
 * introducer never sees keys or session data, and a partner it names must
 * still pass the handshake. timeoutMs covers both steps. Besides the errors
 * of PELU_Udp_Rendezvous: PELU_ER_NO_PEER when no partner registered the
 * name in time (or the introducer did not answer), PELU_ER_NO_DIRECT_PATH
 * when the partner was named but could not be reached, and
 * PELU_ER_INVALID_ARGUMENT for a NULL or empty name. security->log, when
 * given, hears what the introducer said. */
PELU_API int PELU_CALL PELU_Udp_RendezvousVia(const char *bindAddress, unsigned short localPort,
                                              const char *introducerHost,
                                              unsigned short introducerPort, const char *name,
                                              unsigned int timeoutMs, const PELU_UdpOptions *opts,
                                              const PELU_UdpSecurity *security);

/* An introducer on bindAddress (NULL: every address, IPv6 and IPv4) and port
 * (0: any free port), answered by a thread of its own. It holds at most 4096
 * names for 30 s each, answers each source host at most 10 times a second
 * (bursts of 20), and never answers with more bytes than it was sent. log
 * (may be NULL) hears each registration and pairing, with the addresses
 * only, on the introducer's own thread (so it must not stop the introducer). Returns an introducer
 * id >= 0, or PELU_ER_ADDRESS, PELU_ER_SOCKET, PELU_ER_OUT_OF_MEMORY. */
PELU_API int PELU_CALL PELU_Introducer_Start(const char *bindAddress, unsigned short port,
                                             PELU_LogFunction log, void *user);
/* The port an introducer is bound to, or PELU_ER_INVALID_ARGUMENT. */
PELU_API int PELU_CALL PELU_Introducer_Port(int id);
/* Stops the introducer and closes its socket: 0 or PELU_ER_INVALID_ARGUMENT.
 * After it returns, log is not called again. */
PELU_API int PELU_CALL PELU_Introducer_Stop(int id);

/* The functions' types, for programs that load the DLL at run time:
 * (PFN_PELU_Session_Read)GetProcAddress(module, "PELU_Session_Read"). */
typedef int(PELU_CALL *PFN_PELU_Session_Write)(int SID, const char *buf, int length,
                                               unsigned char ChID);
typedef int(PELU_CALL *PFN_PELU_Session_Read)(int SID, char *buf, int maxLength,
                                              unsigned int timeoutMs, unsigned char ChID);
typedef int(PELU_CALL *PFN_PELU_Session_Check)(int SID, SessionInfo *info);
typedef int(PELU_CALL *PFN_PELU_Session_Channel_ON)(int SID, unsigned char ChID);
typedef int(PELU_CALL *PFN_PELU_Session_Channel_OFF)(int SID, unsigned char ChID);
typedef int(PELU_CALL *PFN_AT)(int SID, unsigned int guard);
typedef unsigned int(PELU_CALL *PFN_RT)(int SID, unsigned int guard);
typedef int(PELU_CALL *PFN_PELU_Session_Close)(int SID);
typedef int(PELU_CALL *PFN_PELU_Session_Create_Custom)(const PELU_SessionOps *ops, void *user);
typedef void(PELU_CALL *PFN_PELU_Loopback_DefaultConfig)(PELU_LoopbackConfig *cfg);
typedef int(PELU_CALL *PFN_PELU_Loopback_Create)(const PELU_LoopbackConfig *cfg, int *sidA,
                                                 int *sidB);
typedef int(PELU_CALL *PFN_PELU_Loopback_FailWrites)(int SID, int code);
typedef int(PELU_CALL *PFN_PELU_Loopback_FailReads)(int SID, int code);
typedef int(PELU_CALL *PFN_PELU_Loopback_SetLinkQuality)(int SID, int value);
typedef int(PELU_CALL *PFN_PELU_Loopback_SetSessionMode)(int SID, unsigned char mode);
typedef int(PELU_CALL *PFN_PELU_Loopback_SetPollInterval)(int SID, unsigned int ms);
typedef int(PELU_CALL *PFN_PELU_Loopback_SetImpairment)(int SID, const PELU_LinkImpairment *imp);
typedef int(PELU_CALL *PFN_PELU_Loopback_GetCounters)(int SID, PELU_LinkCounters *out);
typedef void(PELU_CALL *PFN_PELU_Udp_DefaultOptions)(PELU_UdpOptions *opts);
typedef int(PELU_CALL *PFN_PELU_Udp_Listen)(const char *bindAddress, unsigned short port,
                                            const PELU_UdpOptions *opts);
typedef int(PELU_CALL *PFN_PELU_Udp_ListenerPort)(int listener);
typedef int(PELU_CALL *PFN_PELU_Udp_Accept)(int listener, unsigned int timeoutMs);
typedef int(PELU_CALL *PFN_PELU_Udp_CloseListener)(int listener);
typedef int(PELU_CALL *PFN_PELU_Udp_Connect)(const char *host, unsigned short port,
                                             unsigned int timeoutMs, const PELU_UdpOptions *opts);
typedef int(PELU_CALL *PFN_PELU_Udp_GetCounters)(int SID, PELU_UdpCounters *out);
typedef void(PELU_CALL *PFN_PELU_Loopback_DefaultConfigEx)(PELU_LoopbackConfigEx *cfg);
typedef int(PELU_CALL *PFN_PELU_Loopback_CreateEx)(const PELU_LoopbackConfigEx *cfg, int *sidA,
                                                   int *sidB);
typedef PELU_Capture *(PELU_CALL *PFN_PELU_Capture_Open)(const char *path);
typedef int(PELU_CALL *PFN_PELU_Capture_Write)(PELU_Capture *capture, int direction,
                                               unsigned char ChID, const char *data, int length);
typedef void(PELU_CALL *PFN_PELU_Capture_Close)(PELU_Capture *capture);
typedef int(PELU_CALL *PFN_PELU_Udp_ListenSecure)(const char *bindAddress, unsigned short port,
                                                  const PELU_UdpOptions *opts,
                                                  const PELU_UdpSecurity *security);
typedef int(PELU_CALL *PFN_PELU_Udp_ConnectSecure)(const char *host, unsigned short port,
                                                   unsigned int timeoutMs,
                                                   const PELU_UdpOptions *opts,
                                                   const PELU_UdpSecurity *security);
typedef int(PELU_CALL *PFN_PELU_Udp_GetSecurityInfo)(int SID, PELU_UdpSecurityInfo *out);
typedef int(PELU_CALL *PFN_PELU_Key_Generate)(const char *path);
typedef int(PELU_CALL *PFN_PELU_Udp_SetListenerLimits)(int listener, unsigned int maxSessions,
                                                       unsigned int maxPendingHandshakes);
typedef int(PELU_CALL *PFN_PELU_Udp_GetPeerAddress)(int SID, char *buf, int size);
typedef int(PELU_CALL *PFN_PELU_Udp_GetPathInfo)(int SID, PELU_UdpPathInfo *out);

typedef int(PELU_CALL *PFN_PELU_Udp_Rendezvous)(const char *bindAddress, unsigned short localPort,
                                                const char *peerHost, unsigned short peerPort,
                                                unsigned int timeoutMs, const PELU_UdpOptions *opts,
                                                const PELU_UdpSecurity *security);
typedef int(PELU_CALL *PFN_PELU_Udp_RendezvousVia)(
    const char *bindAddress, unsigned short localPort, const char *introducerHost,
    unsigned short introducerPort, const char *name, unsigned int timeoutMs,
    const PELU_UdpOptions *opts, const PELU_UdpSecurity *security);
typedef int(PELU_CALL *PFN_PELU_Introducer_Start)(const char *bindAddress, unsigned short port,
                                                  PELU_LogFunction log, void *user);
typedef int(PELU_CALL *PFN_PELU_Introducer_Port)(int id);
typedef int(PELU_CALL *PFN_PELU_Introducer_Stop)(int id);

#ifdef __cplusplus
}
#endif

#endif /* PELUAPIS_H */

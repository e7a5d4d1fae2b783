/*
 * ZORVAPIs: reliable, ordered byte-stream channels over the datagram
 * channels of a PELUAPIs session.
 *
 * Both peers open a channel on the same session and channel number with
 * ZORV_Create; bytes written with ZORV_Write on one side come out of
 * ZORV_Read on the other, in order, across loss, duplication and reordering.
 *
 * Life cycle: ZORV_Set_Max_Channel_Number (optional), ZORV_Initialize,
 * ZORV_Create / ZORV_Write / ZORV_Read / ZORV_Status_Check / ZORV_Destroy per
 * channel, ZORV_DeInitialize. Every function except ZORV_Write_UrgentData
 * returns a signed 32-bit result: negative values are the error codes below
 * (or errors of the session library passed through where noted).
 *
 * Each open channel runs two worker threads, started with a 128 KB stack
 * reservation; the callbacks of a caller-supplied session run on them.
 */
#ifndef ZORVAPIS_H
#define ZORVAPIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows the DLL exports these functions and its users import them; a
 * program linking the static library defines ZORV_STATIC. */
#if defined(_WIN32)
#if defined(ZORV_BUILDING_LIBRARY)
#define ZORV_API __declspec(dllexport)
#elif defined(ZORV_STATIC)
#define ZORV_API
#else
#define ZORV_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZORV_API __attribute__((visibility("default")))
#else
#define ZORV_API
#endif

/* Every function is cdecl, said explicitly on Windows so that a program
 * compiled with another default convention (/Gz, /Gr, /Gv) still calls and
 * links it correctly. */
#if defined(_WIN32)
#define ZORV_CALL __cdecl
#else
#define ZORV_CALL
#endif

#define ZORV_ER_NOT_INITIALIZED (-10000)      /* the library is not initialised */
#define ZORV_ER_ALREADY_INITIALIZED (-10001)  /* the library is already initialised */
#define ZORV_ER_NO_FREE_CHANNEL (-10002)      /* every slot of the channel table is in use */
#define ZORV_ER_OUT_OF_MEMORY (-10003)        /* an allocation failed */
#define ZORV_ER_THREAD_CREATE_FAILED (-10004) /* a worker thread could not be started */
#define ZORV_ER_MUTEX_CREATE_FAILED (-10005)  /* a global mutex could not be created */
#define ZORV_ER_CHANNEL_STOPPED (-10006)      /* no more data moves in the direction asked for */
#define ZORV_ER_TIMEOUT (-10007)              /* a wait ended without its result */
#define ZORV_ER_INVALID_CHANNEL (-10008)      /* id out of range, or its slot is not in use */
#define ZORV_ER_END_OF_DATA (-10009)          /* the peer finished and every byte was read */
#define ZORV_ER_INVALID_ARGUMENT                            \
    (-10010) /* a negative length, a null buffer with a     \
                positive length, a null status record, or a \
                channel count above ZORV_MAX_CHANNEL_LIMIT */

/* The first argument that ZORV_Write_UrgentData requires. */
#define ZORV_URGENT_GUARD 0x55524754u

/* The largest channel table that ZORV_Set_Max_Channel_Number accepts. */
#define ZORV_MAX_CHANNEL_LIMIT 4096u

/* Filled by ZORV_Status_Check. 12 bytes, no padding. */
typedef struct ChannelStatus {
    int16_t nMissedHeartbeats; /* heartbeat periods since the peer was last heard from */
    int16_t nHeartbeatLimit;   /* always 10: the count at which the channel ends */
    uint32_t nSendQueueBytes;  /* bytes written and not yet acknowledged by the peer */
    uint32_t nRecvQueueBytes;  /* bytes received and not yet read */
} ChannelStatus;

/* Sets up the channel table and the locks. Returns the table size (the
 * number of channels that can be open at once), ZORV_ER_ALREADY_INITIALIZED,
 * ZORV_ER_MUTEX_CREATE_FAILED or ZORV_ER_OUT_OF_MEMORY. */
ZORV_API int ZORV_CALL ZORV_Initialize(void);

/* Gives up the table and the locks. A channel still open is closed first
 * without a closing exchange, as a failed open would be. Returns 0 or
 * ZORV_ER_NOT_INITIALIZED. */
ZORV_API int ZORV_CALL ZORV_DeInitialize(void);

/* Sets the table size for the next ZORV_Initialize (default 128; 0 keeps the
 * current value). The table in use does not change until it is
 * de-initialised. Returns count, or ZORV_ER_INVALID_ARGUMENT (and changes
 * nothing) when count is above ZORV_MAX_CHANNEL_LIMIT. */
ZORV_API int ZORV_CALL ZORV_Set_Max_Channel_Number(uint32_t count);

/* Returns the version, 0x01030700 (1.3.7.0), in every state of the library. */
ZORV_API int ZORV_CALL ZORV_GetZORVApiVer(void);

/* Opens a channel on session SID, channel ChID, and waits for the peer, which
 * opens the same ChID. timeout is in ms; below 1 waits without limit.
 * Returns the channel id, or ZORV_ER_NOT_INITIALIZED, ZORV_ER_NO_FREE_CHANNEL,
 * ZORV_ER_OUT_OF_MEMORY, ZORV_ER_THREAD_CREATE_FAILED, ZORV_ER_TIMEOUT (no
 * answer in time), or the session library's error. */
ZORV_API int ZORV_CALL ZORV_Create(int32_t SID, int32_t timeout, uint8_t ChID);

/* Closes a channel: staged bytes and a FIN are queued behind the data, and
 * the call returns once the close exchange is over (or the channel has
 * stopped) and the slot is free. Returns 0, ZORV_ER_NOT_INITIALIZED or
 * ZORV_ER_INVALID_CHANNEL. */
ZORV_API int ZORV_CALL ZORV_Destroy(int32_t id);

/* Fills *status. Returns 0, ZORV_ER_NOT_INITIALIZED, ZORV_ER_INVALID_CHANNEL,
 * ZORV_ER_INVALID_ARGUMENT (null status) or ZORV_ER_CHANNEL_STOPPED (both
 * workers ended); on an error *status is untouched. */
ZORV_API int ZORV_CALL ZORV_Status_Check(int32_t id, ChannelStatus *status);

/* Queues length bytes for the peer; never waits for the network. Returns
 * length, or ZORV_ER_NOT_INITIALIZED, ZORV_ER_INVALID_CHANNEL,
 * ZORV_ER_CHANNEL_STOPPED (closing), ZORV_ER_INVALID_ARGUMENT, or the session
 * error that ended the channel. */
ZORV_API int ZORV_CALL ZORV_Write(int32_t id, const char *buffer, int32_t length);

/* Queues bytes as urgent segments (at most 1280 bytes each), sent at once and
 * on every pass until acknowledged; they reach the peer in stream order.
 * Reports nothing: a wrong guard or a channel that cannot take data is
 * ignored. */
ZORV_API void ZORV_CALL ZORV_Write_UrgentData(uint32_t guard, int32_t id, const char *buffer,
                                              int32_t length);

/* Copies up to size bytes of the peer's stream into buffer, waiting up to
 * timeout ms (0 or below: no waiting) for the first byte. Returns the number
 * of bytes copied (at least 1), or ZORV_ER_NOT_INITIALIZED,
 * ZORV_ER_INVALID_CHANNEL (also when the channel is destroyed during the
 * wait), ZORV_ER_INVALID_ARGUMENT (null buffer with a positive size),
 * ZORV_ER_CHANNEL_STOPPED, ZORV_ER_END_OF_DATA or ZORV_ER_TIMEOUT. */
ZORV_API int ZORV_CALL ZORV_Read(int32_t id, char *buffer, uint32_t size, int32_t timeout);

/* The functions' types, for programs that load the DLL at run time:
 * (PFN_ZORV_Read)GetProcAddress(module, "ZORV_Read"). */
typedef int(ZORV_CALL *PFN_ZORV_Initialize)(void);
typedef int(ZORV_CALL *PFN_ZORV_DeInitialize)(void);
typedef int(ZORV_CALL *PFN_ZORV_Set_Max_Channel_Number)(uint32_t count);
typedef int(ZORV_CALL *PFN_ZORV_GetZORVApiVer)(void);
typedef int(ZORV_CALL *PFN_ZORV_Create)(int32_t SID, int32_t timeout, uint8_t ChID);
typedef int(ZORV_CALL *PFN_ZORV_Destroy)(int32_t id);
typedef int(ZORV_CALL *PFN_ZORV_Status_Check)(int32_t id, ChannelStatus *status);
typedef int(ZORV_CALL *PFN_ZORV_Write)(int32_t id, const char *buffer, int32_t length);
typedef void(ZORV_CALL *PFN_ZORV_Write_UrgentData)(uint32_t guard, int32_t id, const char *buffer,
                                                   int32_t length);
typedef int(ZORV_CALL *PFN_ZORV_Read)(int32_t id, char *buffer, uint32_t size, int32_t timeout);

#ifdef __cplusplus
}
#endif

#endif /* ZORVAPIS_H */

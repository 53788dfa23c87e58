/* The virtual MIDI bus library: the seven functions a client of the bus calls,
   and this library's own extras (BMIDI_GetState, BMIDI_SendAt,
   BMIDI_GetStatus, BMIDI_GetServerKind, BMIDI_GetSettingsNotUnderstood,
   BMIDI_GetDeliveryQueueBytes, BMIDI_GetDeliveryPriority),
   which a bus library of another maker does not have: a client looks each up
   by name and does without it. Loaded at run time by the bridge, so a missing library is a
   start-up error the bridge can report rather than a loader failure. */
#ifndef BMIDILIB2_H
#define BMIDILIB2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define BMIDI_API __declspec(dllexport)
#else
#define BMIDI_API __attribute__((visibility("default")))
#endif

/* Bytes written into the port by other clients, in stream order, in chunks of any size. */
typedef void (*BMIDI_ReceiveCallback)(uint64_t connection, const uint8_t* bytes, int32_t count, void* user);

/* Results of BMIDI_Connect, BMIDI_Send and BMIDI_GetState. BMIDI_NO_SERVER:
   from Connect, the bus does not answer (yet), try again; from Send and
   GetState, the connection's server went away. */
#define BMIDI_OK 0
#define BMIDI_BUSY 3 /* the port's name is still held by a closing client: try again */
#define BMIDI_NO_SERVER 9
#define BMIDI_FAILED 5 /* anything else */
/* This library's BMIDI_RemovePort: BMIDI_OK when removed, BMIDI_NOT_REGISTERED
   when no port of that identifier (at that index) is registered, BMIDI_FAILED
   when the registry cannot be read or written. */
#define BMIDI_NOT_REGISTERED 1

BMIDI_API int32_t BMIDI_IsBusInstalled(void);
BMIDI_API int32_t BMIDI_GetPortIndexByName(const char* portId, const char* displayName);
BMIDI_API int32_t BMIDI_AddPort(const char* portId, const char* displayName, const char* description, int32_t* index);
BMIDI_API int32_t BMIDI_RemovePort(const char* portId, int32_t index);
BMIDI_API int32_t BMIDI_Connect(const char* portId, int32_t index, int32_t mode, BMIDI_ReceiveCallback callback,
                                void* user, uint64_t* connection);
/* One whole message. No bytes (NULL) and a count of 0 send nothing. */
BMIDI_API int32_t BMIDI_Send(uint64_t connection, const uint8_t* bytes, uint32_t count);
BMIDI_API int32_t BMIDI_GetVersion(void);

/* Extra, beside the seven. The state of a connection, without touching the
   port: BMIDI_OK while its server runs, BMIDI_NO_SERVER once the server has
   gone (the connection is dead for good: connect again), BMIDI_FAILED for a
   handle that is not a connection, or no longer one. Any thread. */
BMIDI_API int32_t BMIDI_GetState(uint64_t connection);

/* Extra, beside the seven. BMIDI_Send for a message that reached the
   computer `ageMicroseconds` ago: it is timed from that moment instead of
   from the call. An age, not a time, so that no clock of the caller's has to
   match the server's. A negative age (a moment yet to come) is taken as it
   is; the rules for moments too old or too far ahead are BMIDI_Send's. */
BMIDI_API int32_t BMIDI_SendAt(uint64_t connection, const uint8_t* bytes, uint32_t count, int64_t ageMicroseconds);

/* Extra: what a connection is joined to and what it has counted, for a
   person asking the bridge. The caller sets `size` to sizeof(BMIDI_Status);
   texts are zero-terminated and cut to fit; connections are the other
   ports' full names ("client:port"), one a line. BMIDI_OK, or BMIDI_FAILED
   for a handle that is not a connection or a size that does not match. Any
   thread but a JACK one. */
typedef struct BMIDI_Status {
  uint32_t size;
  char server[64];     /* the JACK server's name */
  int32_t pipewire;    /* 1: PipeWire's JACK layer */
  int32_t serverGone;  /* 1: the server went away */
  uint32_t sampleRate; /* frames a second */
  uint32_t period;     /* frames a period */
  int32_t writeTiming; /* 0: timed, 1: immediate */
  char inPort[128];    /* this connection's ports' full names */
  char outPort[128];
  char inConnections[2048];
  char outConnections[2048];
  uint64_t droppedIncoming;
  uint64_t droppedOutgoing;
  uint64_t lateOutgoing;
  uint64_t fullPeriods;
  uint64_t xruns;
} BMIDI_Status;
BMIDI_API int32_t BMIDI_GetStatus(uint64_t connection, BMIDI_Status* status);

/* Extra: which server the JACK library in use reaches, known without a
   server running, so that a client can say what to start. */
#define BMIDI_SERVER_JACKD 1
#define BMIDI_SERVER_PIPEWIRE 2
BMIDI_API int32_t BMIDI_GetServerKind(void);

/* Extra: the library's settings (environment variables) whose values it
   does not understand, one line each ending in a line feed, with the values
   it does; the library itself writes nothing to the terminal. Copies up to
   size - 1 bytes and a terminating zero; returns the whole text's length. */
BMIDI_API int32_t BMIDI_GetSettingsNotUnderstood(char* text, int32_t size);

/* Extra: how many bytes of what music software writes the library queues
   ahead of the receive callback. The callback is called on a thread the
   library keeps for that connection alone, so a callback that takes its
   time (a network send) delays nothing else and loses nothing until the
   queue is full. */
BMIDI_API int32_t BMIDI_GetDeliveryQueueBytes(void);

/* Extra: how a connection's delivery thread (the one that calls the receive
   callback) runs once the first period has shown how the server runs: its
   SCHED_FIFO priority (above 0; one step below the server's process thread
   where that is realtime, else the lowest), 0 when BMIDI_REALTIME_DELIVERY
   keeps it at normal priority, BMIDI_DELIVERY_REFUSED when the system refused
   it realtime priority (the library says nothing itself: the client may),
   BMIDI_DELIVERY_PENDING before that period, BMIDI_DELIVERY_NO_CONNECTION for
   a handle that is not a connection. Any thread. */
#define BMIDI_DELIVERY_REFUSED (-1)
#define BMIDI_DELIVERY_PENDING (-2)
#define BMIDI_DELIVERY_NO_CONNECTION (-3)
BMIDI_API int32_t BMIDI_GetDeliveryPriority(uint64_t connection);

#ifdef __cplusplus
}
#endif

#endif

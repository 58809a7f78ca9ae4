/*
 * tramelo: the remote-call library. A host registers procedures; other processes of the same
 * user call them by name over a local endpoint, passing byte strings and 32-bit integers, and
 * receive the items the procedure pushed, in order.
 *
 * Endpoint: the environment variable TRAMELO_ENDPOINT, a filesystem path (or "ipc://" and a
 * path) of a Unix-domain socket; by default "data/tramelo.sock" under the current folder. The
 * path holds at most 107 bytes, its folder at most 89. The host makes the socket in a private
 * folder beside the path, readable and writable by its owner only there, and links it into
 * place; it takes the path only when nothing is there or a socket of its own user that nobody
 * listens on. It answers no connection from another user, and a client sends nothing to a
 * socket that another user listens on.
 *
 * On Windows the endpoint is a local named pipe, "\\.\pipe\NAME"; by default
 * "\\.\pipe\tramelo-" and 16 hexadecimal digits of a hash of the full path of "data" in the
 * current folder, so that hosts of two folders never meet one pipe. The pipe grants its owner
 * alone and refuses remote clients; its first instance claims the name, so a pipe that another
 * process made first is an error. The host drops clients of another user, and a client sends
 * nothing to a pipe whose server runs as another user.
 *
 * Limits and time-outs: a host serves up to 1024 connections at once (at most half of the
 * process's descriptors, RLIMIT_NOFILE), and up to TRAMELO_PER_CLIENT (default 64) of one
 * client process; a client past either, or while the host has no descriptor left, hears
 * TRAMELO_EBUSY. A connection whose requests come back to back has a few of them answered at a
 * time, then the host's other connections have their turn. A reply holds at most
 * TRAMELO_MAX_REPLY bytes. The
 * host closes a connection that brings no request for TRAMELO_IDLE_MS (default 30000), and one
 * that does not send the rest of its request, or take its reply, for TRAMELO_TIMEOUT_MS
 * (default 5000). TRAMELO_TIMEOUT_MS also bounds a whole call of a client: connecting, sending
 * and the wait for the reply. A client holds at most 8 connections at once, however many
 * threads call through it, and keeps an idle one for a tenth of TRAMELO_IDLE_MS.
 */
#ifndef TRAMELO_H_
#define TRAMELO_H_

#if defined(_WIN32)
#define TRAMELO_API __declspec(dllexport)
#else
#define TRAMELO_API __attribute__((visibility("default")))
#endif

/* The entries throw nothing: as C++ they are noexcept. */
#ifdef __cplusplus
#define TRAMELO_NOEXCEPT noexcept
#else
#define TRAMELO_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host side ---- */

typedef int (*RemoteProcedure)(void* call);

/* Registers procedure under name (1 to 64 bytes); a later registration of a name replaces the
 * earlier one. The first registration starts serving. 0 while the host serves; else the
 * procedure is kept all the same and the result says why the host does not serve, as
 * tramelo_serving does (TRAMELO_EINVAL: nothing was registered). */
TRAMELO_API int proxy_regist_fun(const char* name, RemoteProcedure procedure) TRAMELO_NOEXCEPT;

/* Inside a procedure: take the caller's arguments, in order, one for each buffer given (pairs
 * with a null buffer are skipped). A buffer of 4 bytes takes an integer argument, any other
 * buffer a string argument with room for its terminator. 0, or TRAMELO_EMISSING /
 * TRAMELO_ETOOLONG / TRAMELO_ETYPE (nothing more is taken then). */
TRAMELO_API int tramelo_pop_param(void* call, void* b1, int c1, void* b2, int c2, void* b3, int c3,
                                  void* b4, int c4, void* b5, int c5, void* b6,
                                  int c6) TRAMELO_NOEXCEPT;
/* The same for string arguments into buffers of 256 bytes (at most 255 characters). */
TRAMELO_API int tramelo_pop_string(void* call, char* s1, char* s2, char* s3, char* s4, char* s5,
                                   char* s6) TRAMELO_NOEXCEPT;
/* Adds one reply item: the bytes of the given values, back to back. 0, TRAMELO_ENOMEM, or
 * TRAMELO_ETOOBIG when the reply would grow past TRAMELO_MAX_REPLY bytes as sent (5 bytes an
 * item and 16 more) or past 2^20 items: nothing is added, no later push of the call is taken,
 * and the caller hears TRAMELO_ETOOBIG instead of any item. */
TRAMELO_API int tramelo_push_param(void* call, const void* v1, int s1, const void* v2, int s2,
                                   const void* v3, int s3, const void* v4, int s4, const void* v5,
                                   int s5, const void* v6, int s6) TRAMELO_NOEXCEPT;
/* Adds one reply item of kind TRAMELO_STRING for each string given; all of them or none, with
 * the results of tramelo_push_param. */
TRAMELO_API int tramelo_push_string(void* call, const char* s1, const char* s2, const char* s3,
                                    const char* s4, const char* s5,
                                    const char* s6) TRAMELO_NOEXCEPT;

/* ---- Client side ---- */

enum {
  TRAMELO_STRING = 1, /* a byte string without zero bytes */
  TRAMELO_INT = 2,    /* a signed 32-bit integer, 4 bytes little-endian */
  TRAMELO_BYTES = 3   /* raw bytes (what tramelo_push_param gives back) */
};

/* Results of the entries; the reply's own result is the procedure's. */
enum {
  TRAMELO_OK = 0,
  TRAMELO_EINVAL = -1,    /* a bad argument to the entry itself */
  TRAMELO_ECONNECT = -2,  /* no host at the endpoint, or the connection broke */
  TRAMELO_ETIMEOUT = -3,  /* no reply in time */
  TRAMELO_EUNKNOWN = -4,  /* no procedure of that name */
  TRAMELO_EREFUSED = -5,  /* the host refused the request as malformed or too large */
  TRAMELO_EMISSING = -6,  /* pop: fewer arguments than buffers */
  TRAMELO_ETOOLONG = -7,  /* pop: an argument longer than its buffer */
  TRAMELO_ETYPE = -8,     /* pop: an argument of another kind */
  TRAMELO_EENDPOINT = -9, /* the endpoint setting is not a local socket path */
  TRAMELO_ENOMEM = -10,   /* no memory, or no thread, could be had for it */
  TRAMELO_EPEER = -11,    /* the endpoint is served by another user */
  TRAMELO_ETOOBIG = -12,  /* the reply is larger than a reply may be (TRAMELO_MAX_REPLY) */
  TRAMELO_EBUSY = -13     /* the host serves as many connections as it may */
};

/* The largest reply a host sends and a client takes, in bytes. */
#define TRAMELO_MAX_REPLY (64 * 1024 * 1024)

typedef struct TrameloArg {
  int type;         /* TRAMELO_STRING, TRAMELO_INT or TRAMELO_BYTES */
  const void* data; /* the bytes; for TRAMELO_INT a pointer to an int */
  int size;         /* bytes; -1 for a zero-terminated string */
} TrameloArg;

typedef struct TrameloItem {
  int type;         /* TRAMELO_STRING or TRAMELO_BYTES */
  const char* data; /* size bytes followed by a zero byte */
  int size;
} TrameloItem;

typedef struct TrameloReply {
  int result; /* what the procedure returned */
  int count;
  TrameloItem* items;
} TrameloReply;

/* Connects to the host at endpoint (NULL: the TRAMELO_ENDPOINT setting or its default). NULL
 * when no host answers there. */
TRAMELO_API void* get_tramelo(const char* endpoint) TRAMELO_NOEXCEPT;
/* The same, telling why when it fails: 0 and the client in *client, or a TRAMELO_E* code
 * (TRAMELO_ECONNECT, TRAMELO_EPEER, TRAMELO_ETIMEOUT, TRAMELO_EENDPOINT, TRAMELO_ENOMEM). */
TRAMELO_API int tramelo_open(const char* endpoint, void** client) TRAMELO_NOEXCEPT;
/* Host side: 0 while the host listens at its endpoint; else why it does not: TRAMELO_ECONNECT
 * before the first registration or when a live host of this user holds the endpoint,
 * TRAMELO_EPEER when a socket of another user does, TRAMELO_EENDPOINT when the setting is no
 * local socket path, something that is no socket holds it or no socket can be made there,
 * TRAMELO_ENOMEM when memory, descriptors or a thread were lacking (the next registration tries
 * again). */
TRAMELO_API int tramelo_serving(void) TRAMELO_NOEXCEPT;
/* 1 while a connection to the host is up, else 0. */
TRAMELO_API int tramelo_is_connected(void* client) TRAMELO_NOEXCEPT;
/* Calls procedure with argc arguments. On TRAMELO_OK *reply holds the reply, to be freed with
 * tramelo_free_reply. Else TRAMELO_ECONNECT, TRAMELO_ETIMEOUT, TRAMELO_EPEER, TRAMELO_EBUSY,
 * TRAMELO_ETOOBIG, TRAMELO_EUNKNOWN, TRAMELO_EREFUSED, TRAMELO_EINVAL or TRAMELO_ENOMEM. Any
 * thread may call; calls on one client run concurrently, up to 8 at once. */
TRAMELO_API int tramelo_call(void* client, const char* procedure, const TrameloArg* args, int argc,
                             TrameloReply** reply) TRAMELO_NOEXCEPT;
TRAMELO_API void tramelo_free_reply(TrameloReply* reply) TRAMELO_NOEXCEPT;
/* Closes the connection and frees the client. */
TRAMELO_API int free_tramelo(void* client) TRAMELO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TRAMELO_H_ */

/*
 * pelion_api.h - C interface of the Pelion lidar host library.
 *
 * One header for every C export of libpelion_api.so. Link with -lpelion_api;
 * no Python is needed.
 *
 * Conventions (apply to every function below unless its comment says otherwise):
 *  - Text arguments are NUL-terminated UTF-8. A null or non-UTF-8 text argument
 *    is a failure.
 *  - Failure is reported by the return value only (false, NULL, -1, or a status
 *    code). The reason goes to the log as one Error line "function_name: error";
 *    call pelion_log_init_c() first to see it. No error text is returned.
 *  - Handles are opaque, created on the heap by the library and owned by the
 *    caller until passed to the matching free function. Every free function
 *    accepts NULL and ignores it.
 *  - A handle is used by one thread at a time; the library does not share C
 *    handles between threads. Distinct handles may be used concurrently.
 *  - If the library hits a fatal internal error inside a call, it prints
 *    "uncaught panic at ffi boundary" to standard error and aborts the process.
 */
#ifndef PELION_API_H
#define PELION_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Logging                                                                   */
/* ------------------------------------------------------------------------ */

/*
 * Installs the process-wide logger: lines go to standard error, default level
 * Info, overridable by the PELION_LOG environment variable, for example
 * "warn", "warn,basalt_pipeline=debug" or "off" (levels: trace, debug, info,
 * warn, error, off; a target matches itself and every "target::..." below it).
 * Log records produced before this call are discarded. Call once at start-up;
 * later calls leave the installed logger unchanged and never end the process.
 */
void pelion_log_init_c(void);

/* ------------------------------------------------------------------------ */
/* Raw UDP                                                                   */
/* ------------------------------------------------------------------------ */

/* Opaque receiver and sender handles. */
typedef struct PelionUdpReceiver PelionUdpReceiver;
typedef struct PelionUdpSender PelionUdpSender;

/*
 * Result of receive_c, returned by value (24 bytes on 64-bit targets).
 * On success `data` points to a copy of the datagram of `len` bytes, owned by
 * the caller and released with free_buffer(data, len). A zero-length datagram
 * gives success 1, len 0 and a non-null `data` that must not be dereferenced.
 * On failure `data` is NULL, `len` 0 and `success` 0.
 */
typedef struct ReceiveResult {
    uint8_t* data;
    size_t len;
    bool success;
} ReceiveResult;

/*
 * Binds a unicast UDP receiver to "host:port" (names are resolved; the first
 * address that binds is used; port 0 picks a free port).
 * Returns NULL when the argument is null, not UTF-8, or the socket cannot be
 * created or bound. Free with free_receiver().
 */
PelionUdpReceiver* new_unicast_receiver_c(const char* bind_addr);

/*
 * Binds an IPv4 multicast receiver to `bind_addr` ("ip:port") with address and
 * port reuse, asks for a kernel receive buffer of at least 2 MiB and joins
 * `group_addr` on the local interface `interface_addr` (both IPv4 addresses;
 * "0.0.0.0" lets the kernel choose the interface).
 * Returns NULL on any null or non-UTF-8 argument or creation error.
 */
PelionUdpReceiver* new_multicast_receiver_c(const char* bind_addr, const char* group_addr,
                                            const char* interface_addr);

/*
 * Blocks the calling thread until one datagram arrives and returns a copy of
 * it (at most 65,507 bytes). `receiver` must not be NULL.
 */
ReceiveResult receive_c(PelionUdpReceiver* receiver);

/* Releases a buffer from receive_c. Does nothing when `data` is NULL or `len` is 0. */
void free_buffer(uint8_t* data, size_t len);

/* Leaves the multicast group (errors ignored), closes the socket, frees the handle. */
void free_receiver(PelionUdpReceiver* receiver);

/*
 * Creates a unicast sender bound to `bind_addr` (e.g. "0.0.0.0:0") that sends
 * to `target_addr` ("ip:port"). Returns NULL on null or non-UTF-8 arguments or
 * creation error. Free with free_sender().
 */
PelionUdpSender* new_unicast_sender_c(const char* bind_addr, const char* target_addr);

/*
 * Creates a sender to the IPv4 multicast group `group_addr` ("ip:port") with
 * the given time-to-live (0 means 5), bound to `bind_addr`.
 * Returns NULL on null or non-UTF-8 arguments, an IPv6 group, or creation error.
 */
PelionUdpSender* new_multicast_sender_c(const char* bind_addr, const char* group_addr, uint32_t ttl);

/*
 * Sends `len` bytes from `data` as one datagram. Takes the address of the
 * caller's handle variable. Returns false when `handle_ref` or the handle it
 * holds is NULL, or the send fails; true when sent. A unicast peer whose port
 * is closed does not count as a failure.
 */
bool send_c(PelionUdpSender* const* handle_ref, const uint8_t* data, size_t len);

/* Closes the socket and frees the handle. */
void free_sender(PelionUdpSender* sender);

#ifdef __cplusplus
}
#endif

#endif /* PELION_API_H */

/* The C interface of libvorne.so, the engine inside the host's own process. Texts cross as
 * NUL-terminated UTF-8: a text passed in stays the caller's, a text returned is the library's
 * and goes back through freeCString. A port is the host's number of one of its receive ports;
 * the library reaches a port only through the `post` the host handed to initNativeApiBridge. */
#ifndef VEYRA_ENGINE_BRIDGE_INPROCESS_VORNE_H
#define VEYRA_ENGINE_BRIDGE_INPROCESS_VORNE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORNE_NATIVE_API_VERSION 1

typedef struct VorneNativeApi {
  int64_t version; /* VORNE_NATIVE_API_VERSION */
  /* Copies `text` to port `port`; false when the host knows no such port. Any thread. */
  bool (*post)(int64_t port, const char* text);
} VorneNativeApi;

#define VORNE_EXPORT __attribute__((visibility("default")))

VORNE_EXPORT void initNativeApiBridge(void* api);
/* Posts "" to `port` once the engine is initialised, has the state and applied the profile, else
 * the error text. */
VORNE_EXPORT void quickStart(const char* homeDir, const char* updateConfigParams,
                             const char* coreState, int64_t port);
/* Runs one action line; posts its result line (without the line feed) to `port`. */
VORNE_EXPORT void invokeAction(const char* action, int64_t port);
/* Pushed messages ({"type","data"}) go to `port` from now on (0: nowhere). */
VORNE_EXPORT void attachMessagePort(int64_t port);
VORNE_EXPORT void attachInvokePort(int64_t port);
/* Returns once the listeners of the running configuration are up. */
VORNE_EXPORT void startListener(void);
VORNE_EXPORT char* getAndroidVpnOptions(void);
VORNE_EXPORT char* getCurrentProfileName(void);
VORNE_EXPORT char* getTraffic(void);
/* The start time in milliseconds since 1970, "" when the TUN inbound cannot start on `fd`. */
VORNE_EXPORT char* startTUN(int fd);
/* The system resolver's servers, separated by commas ("" restores the system's own). */
VORNE_EXPORT void updateDns(const char* servers);
VORNE_EXPORT void setFdMap(const char* id);
VORNE_EXPORT void setProcessMap(const char* item);
VORNE_EXPORT void freeCString(char* text);

#ifdef __cplusplus
}
#endif

#endif

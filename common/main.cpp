#include <signal.h>

#include "common/k5_server.h"

int main() {
    // The console may be a pipe whose reader has gone (k5_server | tee LOG after tee ended):
    // a write there fails instead of ending the session. Sends to the station pass
    // MSG_NOSIGNAL as well.
    signal(SIGPIPE, SIG_IGN);
    return k5_server_main();
}

/*
 * Maps each portable socket error kind to a constant text through one switch, without reading
 * errno or any other state. The texts are string literals, so the pointer stays valid and nobody
 * frees it.
 */
#include "station/os/net_texts.h"

namespace station::os {

// The wording of the Linux C library, so that records read the same from every station.
const char *net_error_text(NetError kind) {
    // With no default case, a compiler that warns about switches can point out a kind added to
    // NetError but given no text here.
    switch (kind) {
        case NetError::kNone:
            return "Success";
        case NetError::kWouldBlock:
            return "Resource temporarily unavailable";
        case NetError::kInterrupted:
            return "Interrupted system call";
        case NetError::kRefused:
            return "Connection refused";
        case NetError::kReset:
            return "Connection reset by peer";
        case NetError::kAborted:
            return "Software caused connection abort";
        case NetError::kTimedOut:
            return "Connection timed out";
        case NetError::kHostUnreachable:
            return "No route to host";
        case NetError::kNetUnreachable:
            return "Network is unreachable";
        case NetError::kHostDown:
            return "Host is down";
        case NetError::kNetDown:
            return "Network is down";
        case NetError::kBrokenPipe:
            return "Broken pipe";
        case NetError::kNotConnected:
            return "Transport endpoint is not connected";
        case NetError::kAddressNotAvailable:
            return "Cannot assign requested address";
        case NetError::kTooManyOpen:
            return "Too many open files";
        case NetError::kNoBuffers:
            return "No buffer space available";
        case NetError::kOther:
            break;
    }
    // Null tells the caller to find the text by the system's code, so check for it before building
    // a std::string.
    return nullptr;
}

}  // namespace station::os

// The station's own texts for socket errors, shared by the seam's implementations.
#pragma once

#include "station/os/net.h"

namespace station::os {

// The English text of a portable error; null for kOther, whose text is the system's.
const char *net_error_text(NetError kind);

}  // namespace station::os

#include <cerrno>

#include "board/util.h"
#include "platform/sys.h"

int read_boot_parms(int weskio_fd, boot_parms *parms) {
    // Only -1 is a failure; any other result leaves the record as the driver filled it.
    if (sys::ioctl(weskio_fd, WESKIO_GET_BOOT_PARMS, static_cast<void *>(parms)) == -1) {
        sys::printf("<K5> ERR:ioctl error errno=%d \n", errno);
        return -1;
    }
    return 0;
}

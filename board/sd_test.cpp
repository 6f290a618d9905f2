// SD card: find the card's node by device type, then mount, measure, write and verify it.
#include <fcntl.h>

#include <cstring>

#include "board/board_test.h"
#include "board/util.h"
#include "common/k5_server.h"
#include "common/test_codes.h"
#include "platform/sys.h"

void sd_card_test() {
    int weskio_fd = sys::open(WESKIO_DEVICE, O_RDWR);
    if (weskio_fd < 0) {
        sys::printf("<K5> ERR:打开设备%s失败\n", WESKIO_DEVICE);
        generate_and_send_xml_result(K5_TESTCODE_SD, 0);
        return;
    }
    boot_parms parms{};
    int read_ret = read_boot_parms(weskio_fd, &parms);
    // The driver is needed only for the parameter block.
    sys::close(weskio_fd);
    if (read_ret == -1) {
        generate_and_send_xml_result(K5_TESTCODE_SD, 0);
        return;
    }

    // Room for the "1" that sd_test_rw may append.
    char devname[20];
    std::strcpy(devname, dev_type_in(boot_parms_dev_type(parms), kSdMmc11DevTypes) ? "/dev/mmc11"
                                                                                   : "/dev/mmc01");

    struct stat node;
    if (sys::stat(devname, &node) != 0) {
        sys::printf("没有发现SD卡[%s]\n", devname);
        generate_and_send_xml_result(K5_TESTCODE_SD, 0);
        return;
    }

    sys::printf("SD[%s]测试开始.\n", devname);
    if (sd_test_rw(devname) == -1) {
        sys::printf("SD[%s]测试失败.\n\n", devname);
        generate_and_send_xml_result(K5_TESTCODE_SD, 0);
    } else {
        generate_and_send_xml_result(K5_TESTCODE_SD, 1);
        sys::printf("SD[%s]测试完毕.\n\n", devname);
    }
}

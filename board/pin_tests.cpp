// Placeholder until the routines are built: each reports Fail.
#include "board/board_test.h"
#include "board/util.h"
#include "common/k5_server.h"
#include "common/test_codes.h"

void reset_sensor_test() { generate_and_send_xml_result(K5_TESTCODE_RESET, 0); }
void manual_reset_test() { generate_and_send_xml_result(K5_TESTCODE_MANUAL_RESET, 0); }
void manual_wps_test() { generate_and_send_xml_result(K5_TESTCODE_WPS, 0); }

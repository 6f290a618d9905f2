// The test-station server: start-up, the one client session, framing, heartbeat and reports.
#pragma once

#include <cstddef>

#include "common/markupstl.h"

typedef int SOCKET;

// One outgoing frame: the length and the text, sent as the record's first 4 + iMsgLen bytes.
typedef struct K5_MSG_STRU {
    int iMsgLen;
    char acXmlContent[2048];
} K5_MSG_STRU;
static_assert(sizeof(K5_MSG_STRU) == 4 + 2048, "K5_MSG_STRU layout");
static_assert(offsetof(K5_MSG_STRU, acXmlContent) == 4, "K5_MSG_STRU layout");
// The record goes out as it is in memory: the length is little-endian on the wire.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frames need a little-endian target");

typedef enum DIAG_RET_ENUM { DIAG_RET_SUCCESS = 0, DIAG_RET_FAILED = 1 } DIAG_RET_ENUM;

constexpr int K5_SERVER_PORT = 36001;
constexpr int K5_LISTEN_BACKLOG = 128;
constexpr int K5_MAX_CMD_LEN = 512;    // longest command text accepted
constexpr int K5_IO_BUDGET_SEC = 100;  // time limit of one tcp_readn/tcp_writen call
constexpr int K5_IDLE_LIMIT = 18;      // receive time-outs that end the session
constexpr unsigned K5_HEARTBEAT_PERIOD_SEC = 5;
constexpr const char *K5_XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n";

// The connected test station; -1 before the accept.
extern SOCKET g_iSockClient;

// The program: returns 0 after the quit code and -1 on every failure.
int k5_server_main();

unsigned int get_local_ipaddr();
DIAG_RET_ENUM get_local_ipaddr_by_interface(const char *interface_name, char *ip, int len);
void *HeartBeatThread(void *arg);
void reset_g_iTimeCount();

int tcp_readn(SOCKET sConnTcp, void *pBufRecv, int iNum);
int tcp_writen(SOCKET sConnTcp, const void *pBufSend, int iNum);
int recv_client_operation(unsigned char *pcRecvBuf);
int tcp_send_xml_msg(CMarkupSTL *pstXmlMsg);
// The longest document tcp_send_xml_parts sends (the account of a test and its frame).
constexpr size_t K5_MAX_REPORT_LEN = 20 * 1024;
// Sends the concatenated parts as one frame, under the send lock, and echoes it as
// tcp_send_xml_msg does: for a document larger than K5_MSG_STRU holds, without a copy.
int tcp_send_xml_parts(const char *const *parts, const size_t *lens, int count);

void generate_and_send_xml_result(int test_cmd, int result);
void set_temp_xml_result(CMarkupSTL *p_stK5Msg, int result);
void debug_info(int iTestCode);

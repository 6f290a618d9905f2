// The test-station server: start-up, the session loop, framing, heartbeat and result reports.
#include "common/k5_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board_test.h"
#include "common/test_codes.h"
#include "platform/sys.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "frames carry the length in the processor's order, which the station reads as "
              "little-endian");

SOCKET g_iSockClient = -1;

namespace {

int g_iTimeCount = 0;                         // receive time-outs since the last routine
unsigned char acRecvBuf[K5_MAX_CMD_LEN + 1];  // main's receive buffer
pthread_mutex_t g_send_lock = PTHREAD_MUTEX_INITIALIZER;
// Set, under the send lock, when nothing more may be sent: a frame went out only in part (the
// station can no longer find the frames in the stream, and the session ends), or the session
// is ending after a refused frame.
std::atomic<bool> g_frames_broken{false};
// Set when the session ends because the station announced a frame that is refused.
bool g_frame_refused = false;
// How long the end of a session after a refused frame reads what the station still sends.
constexpr int64_t kDrainLimitUs = 1000000;

constexpr const char *k5_base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    return base;
}
#define K5_FILE k5_base_name(__FILE__)

// Why a read of tcp_readn ended early.
enum class ReadEnd { kComplete, kTimeout, kClosed };

// tcp_readn, also telling whether the peer closed the connection.
int readn(SOCKET sConnTcp, void *pBufRecv, int iNum, ReadEnd *end) {
    *end = ReadEnd::kComplete;
    if (pBufRecv == nullptr)
        return -1;
    auto *p = static_cast<char *>(pBufRecv);
    int left = iNum;
    struct timeval budget = {K5_IO_BUDGET_SEC, 0};  // one budget for the whole call
    while (left > 0) {
        // Take what is there first; wait only when nothing is (the budget covers the waits).
        ssize_t got = sys::recv(sConnTcp, p, static_cast<size_t>(left), MSG_DONTWAIT);
        if (got > 0) {
            p += got;
            left -= static_cast<int>(got);
            continue;
        }
        if (got == 0) {
            *end = ReadEnd::kClosed;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sConnTcp, &readable);
        int ready = sys::select(sConnTcp + 1, &readable, nullptr, nullptr, &budget);
        if (ready < 0)
            return -1;
        if (ready == 0) {
            *end = ReadEnd::kTimeout;
            break;
        }
    }
    return iNum > 0 ? iNum - left : 0;
}

}  // namespace

void reset_g_iTimeCount() {
    g_iTimeCount = 0;
}

int tcp_readn(SOCKET sConnTcp, void *pBufRecv, int iNum) {
    ReadEnd end;
    return readn(sConnTcp, pBufRecv, iNum, &end);
}

// tcp_writen, also telling how many bytes went out.
static int writen(SOCKET sConnTcp, const void *pBufSend, int iNum, int *sent) {
    *sent = 0;
    if (pBufSend == nullptr)
        return -1;
    const auto *p = static_cast<const char *>(pBufSend);
    int left = iNum;
    struct timeval budget = {K5_IO_BUDGET_SEC, 0};
    while (left > 0) {
        // MSG_NOSIGNAL: a station that closed or reset the connection gives EPIPE here
        // instead of ending the process by SIGPIPE.
        ssize_t put =
            sys::send(sConnTcp, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put >= 0) {
            p += put;
            left -= static_cast<int>(put);
            *sent += static_cast<int>(put);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(sConnTcp, &writable);
        int ready = sys::select(sConnTcp + 1, nullptr, &writable, nullptr, &budget);
        if (ready <= 0)
            return -1;
    }
    return iNum;
}

int tcp_writen(SOCKET sConnTcp, const void *pBufSend, int iNum) {
    int sent;
    return writen(sConnTcp, pBufSend, iNum, &sent);
}

int recv_client_operation(unsigned char *pcRecvBuf) {
    if (pcRecvBuf == nullptr || g_iSockClient == -1)
        return -1;
    // A cut outgoing frame ends the session; its sender said so and woke this read.
    if (g_frames_broken)
        return -1;

    int iCmdLength = 0;
    ReadEnd end;
    int got = readn(g_iSockClient, &iCmdLength, sizeof iCmdLength, &end);
    if (g_frames_broken)
        return -1;
    if (got == -1) {
        sys::printf("tcp_readn error,errno=%d\n", errno);
        return -1;
    }
    if (got == 0 && end == ReadEnd::kClosed) {
        sys::puts("K5 exit cause' the test station closed the connection!");
        return -1;
    }
    if (got == 0) {
        sys::printf("tcp_readn time_out,goto loop! count =%d...\n", g_iTimeCount);
        if (++g_iTimeCount >= K5_IDLE_LIMIT) {
            sys::puts("K5 exit cause' there is no operation over half an hour!");
            return -1;
        }
        return -2;
    }
    if (got < static_cast<int>(sizeof iCmdLength)) {
        // Without the whole length the stream cannot be framed any more.
        sys::printf("tcp_readn error,frame length cut short (%d of 4 bytes)\n", got);
        return -1;
    }
    if (iCmdLength > K5_MAX_CMD_LEN || iCmdLength < 0) {
        sys::printf("tcp_readn error,errno=%d\n", errno);
        g_frame_refused = true;
        return -1;
    }
    got = readn(g_iSockClient, pcRecvBuf, iCmdLength, &end);
    if (got == -1 || g_frames_broken)
        return -1;
    if (got < iCmdLength) {
        sys::printf("tcp_readn error,frame text cut short (%d of %d bytes)\n", got, iCmdLength);
        return -1;
    }
    pcRecvBuf[iCmdLength] = '\0';
    sys::printf("RECV COMMANDS:\n%s\n", reinterpret_cast<char *>(pcRecvBuf));
    return iCmdLength;
}

namespace {

// The console's echo of a document sent; the account of a test keeps only what the test said.
void echo_sent(const char *doc) {
    const sys::ConsoleTap tap = sys::set_console_tap(nullptr);
    sys::printf("%s\n", doc);
    sys::set_console_tap(tap);
}

}  // namespace

int tcp_send_xml_msg(CMarkupSTL *pstXmlMsg) {
    if (pstXmlMsg == nullptr || g_iSockClient == -1)
        return -1;
    const std::string doc = pstXmlMsg->GetDoc();
    K5_MSG_STRU stK5Msg;
    if (doc.size() > sizeof stK5Msg.acXmlContent)
        return -1;  // never a cut document
    stK5Msg.iMsgLen = static_cast<int>(doc.size());
    std::memcpy(stK5Msg.acXmlContent, doc.data(), doc.size());

    const int frame_len = stK5Msg.iMsgLen + static_cast<int>(sizeof stK5Msg.iMsgLen);
    sys::pthread_mutex_lock(&g_send_lock);
    int sent = 0;
    int written = g_frames_broken ? -1 : writen(g_iSockClient, &stK5Msg, frame_len, &sent);
    const bool cut = written != frame_len && sent > 0;
    if (cut)
        g_frames_broken = true;
    sys::pthread_mutex_unlock(&g_send_lock);
    if (cut) {
        sys::printf("tcp_writen error,frame cut short (%d of %d bytes sent), the session ends\n",
                    sent, frame_len);
        // Wakes the main thread, which may be waiting for a command.
        sys::shutdown(g_iSockClient, SHUT_RDWR);
    }
    if (written != frame_len)
        return -1;

    echo_sent(doc.c_str());
    return 0;
}

int tcp_send_xml_parts(const char *const *parts, const size_t *lens, int count) {
    if (g_iSockClient == -1)
        return -1;
    size_t text_len = 0;
    for (int i = 0; i < count; ++i)
        text_len += lens[i];
    if (text_len > K5_MAX_REPORT_LEN)
        return -1;
    const int msg_len = static_cast<int>(text_len);
    const int frame_len = msg_len + static_cast<int>(sizeof msg_len);
    sys::pthread_mutex_lock(&g_send_lock);
    int sent = 0;
    bool ok = !g_frames_broken;
    if (ok) {
        int part_sent = 0;
        ok = writen(g_iSockClient, &msg_len, sizeof msg_len, &part_sent) ==
             static_cast<int>(sizeof msg_len);
        sent += part_sent;
        for (int i = 0; ok && i < count; ++i) {
            ok = writen(g_iSockClient, parts[i], static_cast<int>(lens[i]), &part_sent) ==
                 static_cast<int>(lens[i]);
            sent += part_sent;
        }
    }
    const bool cut = !ok && sent > 0;
    if (cut)
        g_frames_broken = true;
    sys::pthread_mutex_unlock(&g_send_lock);
    if (cut) {
        sys::printf("tcp_writen error,frame cut short (%d of %d bytes sent), the session ends\n",
                    sent, frame_len);
        sys::shutdown(g_iSockClient, SHUT_RDWR);
    }
    if (!ok)
        return -1;

    // Echoed in pieces that the print's own buffer holds, so that the echo of a large document
    // takes no memory of its own.
    const sys::ConsoleTap tap = sys::set_console_tap(nullptr);
    constexpr size_t kPiece = 500;
    for (int i = 0; i < count; ++i) {
        for (size_t at = 0; at < lens[i]; at += kPiece) {
            const size_t n = lens[i] - at < kPiece ? lens[i] - at : kPiece;
            sys::printf("%.*s", static_cast<int>(n), parts[i] + at);
        }
    }
    sys::printf("\n");
    sys::set_console_tap(tap);
    return 0;
}

namespace {

int64_t now_us() {
    struct timeval tv = {0, 0};
    sys::gettimeofday(&tv);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Ends the session's stream gently after a refused frame. A close with unread input resets the
// connection, and the reset discards reports that are written but still on their way to the
// station. So nothing more is written, the end of the stream follows the frames already
// written, and what the station still sends is read and dropped until it closes, for at most
// a second.
void drain_before_close(SOCKET sock) {
    sys::pthread_mutex_lock(&g_send_lock);
    g_frames_broken = true;
    sys::pthread_mutex_unlock(&g_send_lock);
    sys::shutdown(sock, SHUT_WR);

    const int64_t deadline = now_us() + kDrainLimitUs;
    char scratch[K5_MAX_CMD_LEN];
    for (;;) {
        const int64_t left = deadline - now_us();
        if (left <= 0)
            return;
        ssize_t got = sys::recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got == 0)
            return;  // the station closed its side: nothing is left unread
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        struct timeval wait = {static_cast<time_t>(left / 1000000),
                               static_cast<suseconds_t>(left % 1000000)};
        if (sys::select(sock + 1, &readable, nullptr, nullptr, &wait) <= 0)
            return;
    }
}

}  // namespace

void *HeartBeatThread(void *) {
    CMarkupSTL msg;
    msg.SetDoc(K5_XML_DECLARATION);
    msg.AddElem("TestItem", nullptr);
    msg.AddChildElem("TestCode", K5_TESTCODE_HEARTBEAT);
    msg.AddChildElem("ResultNum", 1);
    msg.AddChildElem("TestContext", "\n请选择测试项(默认值=0): \n");
    while (tcp_send_xml_msg(&msg) == 0)
        sys::sleep(K5_HEARTBEAT_PERIOD_SEC);
    return nullptr;
}

DIAG_RET_ENUM get_local_ipaddr_by_interface(const char *interface_name, char *ip, int len) {
    if (interface_name == nullptr || ip == nullptr || len < 16) {
        sys::printf("%s:%d %s:parameter error...\n", K5_FILE, __LINE__, __func__);
        return DIAG_RET_FAILED;
    }
    int probe = sys::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) {
        sys::printf("%s:%d %s:create socket failed...\n", K5_FILE, __LINE__, __func__);
        return DIAG_RET_FAILED;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (std::strlen(interface_name) >= sizeof ifr.ifr_name) {
        sys::printf("%s:%d %s string too bigger!\n", K5_FILE, __LINE__, __func__);
        sys::close(probe);
        return DIAG_RET_FAILED;
    }
    std::strcpy(ifr.ifr_name, interface_name);
    if (sys::ioctl(probe, SIOCGIFADDR, static_cast<void *>(&ifr)) < 0) {
        sys::printf("%s:%d %s:get interface address failed...\n", K5_FILE, __LINE__, __func__);
        sys::close(probe);
        return DIAG_RET_FAILED;
    }
    struct sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted);
    std::snprintf(ip, static_cast<size_t>(len), "%s", dotted);
    sys::close(probe);
    return DIAG_RET_SUCCESS;
}

unsigned int get_local_ipaddr() {
    char ip[16];
    std::memset(ip, 0, sizeof ip);
    if (get_local_ipaddr_by_interface("eth0", ip, sizeof ip) != DIAG_RET_SUCCESS) {
        std::memset(ip, 0, sizeof ip);
        if (get_local_ipaddr_by_interface("wlan0", ip, sizeof ip) != DIAG_RET_SUCCESS) {
            sys::printf("%s:%d get_local_ipaddr:get interface address failed...\n", K5_FILE,
                        __LINE__);
            return 0;
        }
    }
    in_addr_t addr = inet_addr(ip);
    if (addr == INADDR_NONE) {
        sys::printf("%s:%d get_local_ipaddr:convert address failed...\n", K5_FILE, __LINE__);
        return 0;
    }
    return addr;
}

void set_temp_xml_result(CMarkupSTL *p_stK5Msg, int result) {
    if (p_stK5Msg == nullptr) {
        sys::printf("invalid param, p_stK5Msg is NULL");
        return;
    }
    char K5Result[256];
    std::memset(K5Result, 0, sizeof K5Result);
    if (result == -1) {
        std::snprintf(K5Result, sizeof K5Result, "%s", "获取温度失败");
    } else {
        std::snprintf(K5Result, sizeof K5Result, "%d摄氏度", result);
    }
    p_stK5Msg->AddChildElem("Value", K5Result);
}

void generate_and_send_xml_result(int test_cmd, int result) {
    CMarkupSTL stK5Msg;
    stK5Msg.SetDoc(K5_XML_DECLARATION);
    stK5Msg.AddElem("TestItem", nullptr);
    stK5Msg.AddChildElem("TestCode", test_cmd);
    const K5TestCodeInfo *info = served_test_code(test_cmd);
    stK5Msg.AddChildElem("TestName",
                         info && info->test_name ? info->test_name : K5_UNSUPPORTED_TEST_NAME);
    stK5Msg.AddChildElem("Result", nullptr);
    stK5Msg.IntoElem();
    stK5Msg.AddChildElem("ResultItem", nullptr);
    stK5Msg.IntoElem();
    stK5Msg.AddChildElem("Name", "测试结果");
    if (test_cmd == K5_TESTCODE_MANUAL_RESET || test_cmd == K5_TESTCODE_WPS) {
        for (int bit = 1; bit <= 5; ++bit) {
            stK5Msg.AddChildElem("Value", (result >> bit) & 1 ? "1" : "0");
        }
    } else if (test_cmd == K5_TC_GET_CURR_TEMP_FRONT || test_cmd == K5_TC_GET_CURR_TEMP_MAIN) {
        set_temp_xml_result(&stK5Msg, result);
    } else {
        stK5Msg.AddChildElem("Value", result != 0 ? "Pass" : "Fail");
    }
    stK5Msg.AddChildElem("Description", nullptr);
    tcp_send_xml_msg(&stK5Msg);
}

void debug_info(int iTestCode) {
    const unsigned code = static_cast<unsigned>(iTestCode);
    const K5TestCodeInfo *info = served_test_code(iTestCode);
    if (info == nullptr || info->console == K5ConsoleLine::kDefault) {
        sys::printf("\033[1;31;40m testcode:0x%x default \033[0m \n", code);
    } else if (info->console == K5ConsoleLine::kResetFirst) {
        sys::printf("\033[1;31;40m testcode:0x%x \033[0m %s \n", code, info->name);
    } else {
        sys::printf("\033[1;31;40m testcode:0x%x %s \033[0m \n", code, info->name);
    }
}

int k5_server_main() {
    // A fresh session (the program runs it once; tests run it many times).
    g_iSockClient = -1;
    g_iTimeCount = 0;
    g_frames_broken = false;
    g_frame_refused = false;
    std::memset(acRecvBuf, 0, sizeof acRecvBuf);

    sys::puts("K5 started!");
    SOCKET sListen = sys::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sListen < 0) {
        sys::puts("create socket error!");
        return -1;
    }
    struct sockaddr_in stSockAddr;
    std::memset(&stSockAddr, 0, sizeof stSockAddr);
    stSockAddr.sin_family = AF_INET;
    stSockAddr.sin_port = htons(K5_SERVER_PORT);
    stSockAddr.sin_addr.s_addr = get_local_ipaddr();
    if (sys::bind(sListen, reinterpret_cast<struct sockaddr *>(&stSockAddr), sizeof stSockAddr) <
        0) {
        sys::puts("bind socket failed!");
        sys::close(sListen);
        return -1;
    }
    if (sys::listen(sListen, K5_LISTEN_BACKLOG) < 0) {
        sys::puts("enter listen state failed!");
        sys::close(sListen);
        return -1;
    }
    g_iSockClient = sys::accept(sListen, nullptr, nullptr);
    if (g_iSockClient < 0) {
        g_iSockClient = -1;
        sys::puts("accept client failed!");
        sys::close(sListen);
        return -1;
    }
    // Each frame goes out in one write; without this, a report sent while a heartbeat is not
    // yet acknowledged waits for the station's delayed acknowledgement.
    const int one = 1;
    sys::setsockopt(g_iSockClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    gpio_pin_cfg();

    pthread_t tid1;
    if (sys::pthread_create(&tid1, nullptr, HeartBeatThread, nullptr) != 0) {
        sys::puts("can't create thread HeartBeatThread");
    }

    // The next session (in tests) starts with a stream that can be framed.
    struct SessionEnd {
        ~SessionEnd() { g_frames_broken = false; }
    } session_end;
    for (;;) {
        int len = recv_client_operation(acRecvBuf);
        if (len == -1) {
            sys::printf("recv_client_operation error,errno=%d\n", errno);
            if (g_frame_refused)
                drain_before_close(g_iSockClient);
            sys::close(g_iSockClient);
            sys::close(sListen);
            return -1;
        }
        if (len == -2)
            continue;
        if (process_client_operation(acRecvBuf, len) == 2) {
            sys::sleep(1);
            sys::close(g_iSockClient);
            sys::close(sListen);
            sys::puts("k5 quit.");
            return 0;
        }
    }
}

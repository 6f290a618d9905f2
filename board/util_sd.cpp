// SD card helpers: mount, free-space check, the timed write and read-back of 10 MiB, unmount.
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board/sd_pattern.h"
#include "board/util.h"
#include "platform/sys.h"

namespace {

constexpr const char *SD_MOUNT_POINT = "/mnt";
constexpr const char *SD_TEST_FILE = "/mnt/usbtest.dat";
constexpr size_t bufsize = 1048576;
constexpr unsigned int wblock = 10;  // blocks written and read; also the MiB of space needed

// The ramp 0..255 repeated, long enough that a window of kWindow bytes starting at any phase
// lies inside it.
constexpr size_t kWindow = 4096;
constexpr size_t kRampLen = kWindow + 256;

constexpr std::array<unsigned char, kRampLen> make_ramp() {
    std::array<unsigned char, kRampLen> ramp{};
    for (size_t i = 0; i < kRampLen; i++)
        ramp[i] = static_cast<unsigned char>(i);
    return ramp;
}
constexpr std::array<unsigned char, kRampLen> kRamp = make_ramp();

size_t count_differences(const unsigned char *a, const unsigned char *b, size_t len) {
    size_t diff = 0;
    for (size_t i = 0; i < len; i++)
        diff += a[i] != b[i];
    return diff;
}

// Elapsed seconds of a timed phase; a phase too short to measure counts as one second.
double phase_seconds(const struct timeval &start, const struct timeval &end) {
    double elapsed = get_interval(start, end);
    return elapsed == 0 ? 1.0 : elapsed;
}

}  // namespace

void sd_fill_pattern(unsigned char *buf, size_t len, long seed) {
    const unsigned char first = static_cast<unsigned char>(seed);
    for (size_t j = 0; j < len; j++)
        buf[j] = static_cast<unsigned char>(first + j);
}

size_t sd_verify_block(const unsigned char *buf, size_t len, long seed) {
    // Every window starts at a multiple of 256 within the block, so its expected bytes are the
    // ramp from the seed's low byte on.
    const unsigned char *expected = kRamp.data() + static_cast<unsigned char>(seed);
    size_t errors = 0;
    for (size_t pos = 0; pos < len; pos += kWindow) {
        size_t n = len - pos < kWindow ? len - pos : kWindow;
        if (std::memcmp(buf + pos, expected, n) != 0) {
            errors += count_differences(buf + pos, expected, n);
        }
    }
    return errors;
}

double get_interval(struct timeval start_time, struct timeval end_time) {
    double interval;
    if (end_time.tv_sec >= start_time.tv_sec) {
        int32_t sec = static_cast<int32_t>(end_time.tv_sec - start_time.tv_sec);
        int32_t usec = static_cast<int32_t>(end_time.tv_usec - start_time.tv_usec);
        interval = static_cast<double>(sec) + static_cast<double>(usec) / 1000000;
        if (interval < 0)
            interval = -interval;
    } else {
        int32_t sec = static_cast<int32_t>(start_time.tv_sec - end_time.tv_sec);
        int32_t usec = static_cast<int32_t>(start_time.tv_usec - end_time.tv_usec);
        interval = static_cast<double>(sec) + static_cast<double>(usec) / 1000000;
    }
    return interval;
}

int check_disksize(const char *path, unsigned int needsize) {
    struct statfs disk;
    if (sys::statfs(path, &disk) != 0) {
        sys::printf("获取硬盘信息失败,%s\n", std::strerror(errno));
        return -1;
    }
    double blocksize = static_cast<double>(disk.f_bsize) / 1024.0;
    double total = (static_cast<double>(disk.f_blocks) / 1024.0) * blocksize;
    double free_mb = (static_cast<double>(disk.f_bavail) / 1024.0) * blocksize;
    sys::printf("磁盘分区大小:%4.2f(G)\n", total / 1024);
    sys::printf("磁盘剩余空间:%4.2f(G)\n", free_mb / 1024);
    if (needsize > free_mb) {
        sys::printf("磁盘空间不足,请释放磁盘空间,测试需要%d(M)磁盘空间\n",
                    static_cast<int>(needsize));
        return -1;
    }
    return 0;
}

namespace {

// Ten writes of the pattern block, timed. The data is forced out to the card before the clock
// is read again, so the speed is the card's and the read-back finds what the card kept.
void sd_write_phase(int fd, const unsigned char *buf) {
    struct timeval start, end;
    sys::gettimeofday(&start);
    for (unsigned int i = 0; i < wblock; i++) {
        sys::write(fd, buf, bufsize);  // a short write shows up in the comparison
        sys::printf("#");
        sys::fflush_stdout();
    }
    sys::fsync(fd);
    sys::gettimeofday(&end);
    sys::printf("\n磁盘写入速度:%4.2f(M/S)\n", wblock / phase_seconds(start, end));
}

// Ten reads compared with the pattern, timed with the clearing and the comparison. Returns the
// number of bytes that differ.
int sd_read_phase(int fd, unsigned char *buf, long rd) {
    int errcnt = 0;
    struct timeval start, end;
    sys::gettimeofday(&start);
    for (unsigned int i = 0; i < wblock; i++) {
        std::memset(buf, 0, bufsize);
        sys::read(fd, buf, bufsize);  // a short read leaves zeros, which the comparison counts
        errcnt += static_cast<int>(sd_verify_block(buf, bufsize, rd));
        sys::printf("#");
        sys::fflush_stdout();
    }
    sys::gettimeofday(&end);
    sys::printf("\n磁盘读取速度:%4.2f(M/S)\n", wblock / phase_seconds(start, end));
    return errcnt;
}

}  // namespace

int sd_test_rw(char *dev_name) {
    if (dev_name == nullptr) {
        sys::printf("<K5> ERR:sd_test_rw:NULL == dev_name\n");
        return -1;
    }

    sys::umount(SD_MOUNT_POINT);
    if (sys::mount(dev_name, SD_MOUNT_POINT, "vfat", 0, nullptr) != 0) {
        // Some slots show the card's partition, not the whole card: the name with "1".
        std::strcat(dev_name, "1");
        if (sys::mount(dev_name, SD_MOUNT_POINT, "vfat", 0, nullptr) != 0) {
            sys::printf("挂载SD盘失败, errno: %d\n", errno);
            return -1;
        }
    }

    sys::unlink(SD_TEST_FILE);
    if (check_disksize(SD_MOUNT_POINT, wblock) == -1) {
        sys::umount(SD_MOUNT_POINT);
        return -1;
    }

    int fd = sys::open(SD_TEST_FILE, O_RDWR | O_CREAT | O_TRUNC, 0777);
    if (fd < 0) {
        sys::puts("创建SD盘测试文件失败");
        sys::umount(SD_MOUNT_POINT);
        return -1;
    }

    struct timeval now;
    sys::gettimeofday(&now);
    srandom(static_cast<unsigned int>(now.tv_usec));
    long rd = random();

    auto *buf = static_cast<unsigned char *>(sys::malloc(bufsize));
    if (buf == nullptr) {
        // Without the buffer nothing can be written or compared: never a pass.
        sys::printf("<K5> ERR:申请测试缓冲区失败\n");
        sys::close(fd);
        sys::umount(SD_MOUNT_POINT);
        return -1;
    }
    sd_fill_pattern(buf, bufsize, rd);

    sd_write_phase(fd, buf);
    sys::lseek(fd, 0, SEEK_SET);
    // Drop the file's pages from the cache so that the read-back comes from the card.
    sys::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    int errcnt = sd_read_phase(fd, buf, rd);

    sys::printf("\n");
    sys::free(buf);
    sys::close(fd);
    sys::umount(SD_MOUNT_POINT);

    sys::printf("SD盘完成%d(M)读写数据测试,错误数据%d(8bit)\n\n", static_cast<int>(wblock), errcnt);
    sys::fflush_stdout();
    sys::usleep(500000);
    return errcnt == 0 ? 0 : -1;
}

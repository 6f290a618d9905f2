// An owned descriptor is closed once: when its holder goes, is given another or is moved over.
#include "station/os/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace station {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndNothingElse) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    {
        UniqueFd a(p[0]);
        UniqueFd b(p[1]);
        EXPECT_TRUE(a && b);
        UniqueFd moved(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(moved.get(), p[0]);
        // Given another, it closes the first; moved over, the target's own goes.
        b = std::move(moved);
        EXPECT_FALSE(is_open(p[1]));
        EXPECT_TRUE(is_open(p[0]));
        EXPECT_EQ(b.get(), p[0]);
    }
    EXPECT_FALSE(is_open(p[0]));

    ASSERT_EQ(::pipe(p), 0);
    UniqueFd kept(p[0]);
    EXPECT_EQ(kept.release(), p[0]);  // no longer owned: left open
    { UniqueFd gone(std::move(kept)); }
    EXPECT_TRUE(is_open(p[0]));
    ::close(p[0]);

    UniqueFd written(p[1]);
    EXPECT_EQ(written.close(), 0);
    EXPECT_FALSE(is_open(p[1]));
    EXPECT_EQ(written.close(), 0);  // nothing held: nothing closed
    EXPECT_FALSE(UniqueFd());
}

}  // namespace
}  // namespace station

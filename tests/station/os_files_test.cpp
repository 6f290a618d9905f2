// Files, folders and the station's lock as the seam gives them on every system: a replaced file
// is old or new, never a part; appends are made durable and go to the end; reads at an offset
// leave the position; a file's identity changes when another takes its name; the lock tells a
// second process that the station is running; the user's folders follow the environment.
#include "station/os/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace station::os {
namespace {

namespace fs = std::filesystem;

// Windows spells paths its own way: the cases that only it has are told apart by this.
bool windows() {
    return join_path("a", "b") == "a\\b";
}

// A folder of its own for each test (UTF-8 path), removed with what it holds.
class Folder {
public:
    Folder() {
        std::random_device random;
        path_ = join_path(temp_folder(), "k5_os_" + std::to_string(random()) + "_文件");
        std::string reason;
        EXPECT_TRUE(make_folders(path_, &reason)) << reason;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(fs::u8path(path_), ignored);
    }
    std::string file(const std::string &name) const { return join_path(path_, name); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string read_all(const std::string &path) {
    std::string reason, out;
    File file = File::open(path, File::kRead, &reason);
    EXPECT_TRUE(file) << path << ": " << reason;
    char buf[4096];
    for (int64_t n; file && (n = file.read(buf, sizeof buf, &reason)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

size_t entries(const std::string &folder) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(fs::u8path(folder)); it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

TEST(OsFiles, ReplacedFileIsTheOldOrTheNewOneAndNothingIsLeftBeside) {
    Folder dir;
    const std::string path = dir.file("报告.xml");
    std::string error;
    ASSERT_TRUE(replace_file_with(path, "old", &error)) << error;
    EXPECT_EQ(read_all(path), "old");
    // A reader that has the old file open keeps reading it whole; the name gives the new one.
    // (Windows refuses the rename while a reader holds the file, and the writer tries again
    // for a moment: not waited for here.)
    if (!windows()) {
        std::string reason;
        File reader = File::open(path, File::kRead, &reason);
        ASSERT_TRUE(reader) << reason;
        ASSERT_TRUE(replace_file_with(path, std::string(100000, 'n'), &error)) << error;
        char buf[8] = {};
        EXPECT_EQ(reader.read(buf, sizeof buf, &reason), 3);
        EXPECT_EQ(std::string(buf, 3), "old");
    } else {
        ASSERT_TRUE(replace_file_with(path, std::string(100000, 'n'), &error)) << error;
    }
    EXPECT_EQ(read_all(path), std::string(100000, 'n'));
    EXPECT_EQ(entries(dir.path()), 1u);

    // A replacement that cannot be made says where and changes nothing.
    const std::string nowhere = join_path(dir.file("missing"), "x.xml");
    EXPECT_FALSE(replace_file_with(nowhere, "new", &error));
    EXPECT_NE(error.find("cannot create a file beside '" + nowhere + "'"), std::string::npos)
        << error;
    EXPECT_EQ(read_all(path), std::string(100000, 'n'));
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(OsFiles, AppendsGoToTheEndAndReadsAtAnOffsetLeaveThePosition) {
    Folder dir;
    const std::string path = dir.file("records.jsonl");
    std::string reason;
    {
        File file = File::open(path, File::kAppend, &reason);  // made when absent
        ASSERT_TRUE(file) << reason;
        ASSERT_TRUE(file.write_all("one\n", 4, &reason) && file.sync(&reason)) << reason;
        ASSERT_TRUE(file.close(&reason)) << reason;
    }
    File file = File::open(path, File::kAppend, &reason);
    ASSERT_TRUE(file) << reason;
    char c = 0;
    EXPECT_EQ(file.read_at(2, &c, 1, &reason), 1);
    EXPECT_EQ(c, 'e');
    EXPECT_EQ(file.read_at(4, &c, 1, &reason), 0);  // at the end
    ASSERT_TRUE(file.write_all("two\n", 4, &reason) && file.sync(&reason)) << reason;
    EXPECT_EQ(read_all(path), "one\ntwo\n");
    FileInfo info;
    ASSERT_TRUE(file.info(&info, &reason)) << reason;
    EXPECT_EQ(info.kind, FileKind::kRegular);
    EXPECT_EQ(info.size, 8u);

    File reader = File::open(path, File::kRead, &reason);
    ASSERT_TRUE(reader) << reason;
    char head[3] = {};
    ASSERT_EQ(reader.read(head, 2, &reason), 2);
    EXPECT_EQ(reader.read_at(4, head, 3, &reason), 3);
    EXPECT_EQ(std::string(head, 3), "two");
    ASSERT_EQ(reader.read(head, 2, &reason), 2);  // goes on where it was
    EXPECT_EQ(std::string(head, 2), "e\n");
}

TEST(OsFiles, KindsSizesAndIdentityOfWhatAPathNames) {
    Folder dir;
    const std::string path = dir.file("records.db");
    std::string error, reason;
    FileInfo info;
    ASSERT_TRUE(file_info(path, &info, &reason)) << reason;
    EXPECT_EQ(info.kind, FileKind::kMissing);
    ASSERT_TRUE(file_info(dir.path(), &info, &reason)) << reason;
    EXPECT_EQ(info.kind, FileKind::kDirectory);
    EXPECT_STREQ(kind_name(info.kind), "a directory");
    // A device is told apart without being read.
    ASSERT_TRUE(file_info(windows() ? "NUL" : "/dev/null", &info, &reason)) << reason;
    EXPECT_EQ(info.kind, FileKind::kCharDevice);

    ASSERT_TRUE(replace_file_with(path, "12345", &error)) << error;
    FileInfo first, again;
    ASSERT_TRUE(file_info(path, &first, &reason)) << reason;
    EXPECT_EQ(first.kind, FileKind::kRegular);
    EXPECT_EQ(first.size, 5u);
    EXPECT_TRUE(first.owner_writable);
    File open = File::open(path, File::kRead, &reason);
    ASSERT_TRUE(open.info(&again, &reason)) << reason;
    EXPECT_EQ(again.id, first.id);  // the open file is the one the path names
    open = File();

    // Another file under the name is another file, even of the same size.
    ASSERT_TRUE(replace_file_with(path, "54321", &error)) << error;
    ASSERT_TRUE(file_info(path, &again, &reason)) << reason;
    EXPECT_NE(again.id, first.id);
    EXPECT_TRUE(remove_file(path));
    EXPECT_TRUE(remove_file(path));  // gone already
    ASSERT_TRUE(file_info(path, &again, &reason)) << reason;
    EXPECT_EQ(again.kind, FileKind::kMissing);
}

TEST(OsFiles, RenameReplacesAndFoldersAreMadeWhole) {
    Folder dir;
    std::string error, reason;
    const std::string deep = join_path(join_path(dir.file("a"), "b"), "c");
    ASSERT_TRUE(make_folders(deep, &reason)) << reason;
    ASSERT_TRUE(make_folders(deep, &reason)) << reason;  // there already
    FileInfo info;
    ASSERT_TRUE(file_info(deep, &info, &reason)) << reason;
    EXPECT_EQ(info.kind, FileKind::kDirectory);

    const std::string from = join_path(deep, "part"), to = join_path(deep, "db");
    ASSERT_TRUE(replace_file_with(from, "new", &error)) << error;
    ASSERT_TRUE(replace_file_with(to, "old", &error)) << error;
    ASSERT_TRUE(rename_file(from, to, &reason)) << reason;
    EXPECT_EQ(read_all(to), "new");
    EXPECT_FALSE(rename_file(from, to, &reason));
    EXPECT_FALSE(reason.empty());
    // A folder cannot be made where a file is.
    EXPECT_FALSE(make_folders(join_path(to, "x"), &reason));
    EXPECT_EQ(real_path(to), real_path(join_path(join_path(deep, ".."), join_path("c", "db"))));
}

TEST(OsFiles, PathsSplitAtEitherSeparatorOnWindows) {
    struct Case {
        const char *path, *folder, *name;
    };
    const Case everywhere[] = {
        {"a/b/c.txt", "a/b", "c.txt"},
        {"c.txt", ".", "c.txt"},
        {"/c.txt", "/", "c.txt"},
    };
    const Case on_windows[] = {
        {"C:\\k5\\records.db", "C:\\k5", "records.db"},
        {"C:\\records.db", "C:\\", "records.db"},
        {"C:/k5\\x/records.db", "C:/k5\\x", "records.db"},
        {"\\\\server\\share\\records.db", "\\\\server\\share\\", "records.db"},
        {"\\k5\\records.db", "\\k5", "records.db"},
    };
    for (const Case &c : everywhere) {
        EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
        EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
    }
    EXPECT_TRUE(has_folder("plans/box.toml"));
    EXPECT_FALSE(has_folder("box.toml"));
    EXPECT_TRUE(is_absolute_path("/plans/box.toml"));
    EXPECT_FALSE(is_absolute_path("plans/box.toml"));
    if (windows()) {
        for (const Case &c : on_windows) {
            EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
            EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
        }
        EXPECT_EQ(join_path("C:\\k5\\", "x"), "C:\\k5\\x");
        EXPECT_TRUE(has_folder("plans\\box.toml"));
        EXPECT_TRUE(is_absolute_path("C:\\plans\\box.toml"));
        EXPECT_TRUE(is_absolute_path("\\\\server\\share\\box.toml"));
        EXPECT_FALSE(is_absolute_path("C:box.toml"));
        EXPECT_EQ(join_path("C:/k5/", "x"), "C:/k5/x");
    } else {
        EXPECT_EQ(join_path("/k5", "x"), "/k5/x");
        EXPECT_EQ(join_path("/k5/", "x"), "/k5/x");
        EXPECT_EQ(folder_of("a\\b"), ".");  // a backslash is part of a POSIX name
    }
}

// Sets variables for one test and restores them after it.
class Environment {
public:
    void set(const char *name, const std::string &value) {
        saved_.emplace_back(name, environment(name));
        set_environment(name, value);
    }
    ~Environment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            set_environment(it->first, it->second);
    }

private:
    std::vector<std::pair<const char *, std::string>> saved_;
};

// A record database is refused on a network drive: the decision from a Linux file system's type
// and from a path's form, and a local folder (this test's own) allowed for real.
TEST(OsFiles, NetworkDrivesAreToldFromTheFileSystemsTypeAndTheUncForm) {
    const struct {
        uint64_t type;
        const char *name;  // null: local
    } types[] = {
        {0x6969, "NFS"},       {0xFF534D42, "CIFS"}, {0xFE534D42, "SMB2"}, {0x517B, "SMB"},
        {0x6B414653, "AFS"},   {0x00C36400, "Ceph"}, {0xEF53, nullptr},  // ext4
        {0x01021994, nullptr},                                           // tmpfs
        {0x58465342, nullptr},                                           // XFS
        {0x9123683E, nullptr},                                           // Btrfs
        {0x65735546, nullptr},  // FUSE: ntfs-3g as well as a share; not refused
        {0x794C7630, nullptr},  // overlayfs
    };
    for (const auto &t : types) {
        const char *name = network_file_system(t.type);
        EXPECT_STREQ(name ? name : "local", t.name ? t.name : "local") << std::hex << t.type;
    }
    const struct {
        const char *path;
        bool unc;
    } paths[] = {
        {"\\\\server\\share\\records.db", true},
        {"//server/share/records.db", true},
        {"\\\\?\\UNC\\server\\share\\r.db", true},
        {"\\\\?\\C:\\k5\\r.db", false},
        {"\\\\.\\pipe\\x", false},
        {"C:\\k5\\records.db", false},
        {"/home/k5/records.db", false},
        {"\\\\\\x", false},
        {"records.db", false},
    };
    for (const auto &p : paths)
        EXPECT_EQ(is_unc_path(p.path), p.unc) << p.path;
    Folder folder;
    std::string kind;
    EXPECT_FALSE(on_network_drive(folder.file("records.db"), &kind)) << kind;
    EXPECT_FALSE(on_network_drive(folder.file("not/yet/there.db"), &kind)) << kind;
    if (windows()) {
        EXPECT_TRUE(on_network_drive("\\\\server\\share\\records.db", &kind));
    }
}

TEST(OsFiles, UserFoldersFollowTheEnvironment) {
    Folder dir;
    Environment env;
    // The data and configuration variables of each system, all at the same folder.
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPDATA"})
        env.set(name, dir.path());
    EXPECT_EQ(user_folder(UserFolder::kData), join_path(dir.path(), "k5"));
    EXPECT_EQ(user_folder(UserFolder::kConfig), join_path(dir.path(), "k5"));
    EXPECT_EQ(environment("APPDATA"), dir.path());  // UTF-8 both ways

    // Without them, below the home folder (a relative XDG folder counts for none).
    for (const char *name : {"XDG_DATA_HOME", "APPDATA"})
        env.set(name, name[0] == 'X' ? "relative" : "");
    for (const char *name : {"HOME", "USERPROFILE"})
        env.set(name, dir.path());
    const std::string data = user_folder(UserFolder::kData);
    EXPECT_EQ(data.rfind(dir.path(), 0), 0u) << data;
    EXPECT_EQ(file_name_of(data), "k5");
    EXPECT_NE(data, join_path(dir.path(), "k5"));
    EXPECT_EQ(environment("K5_NOT_SET_ANYWHERE"), "");
}

TEST(OsFiles, TemporaryFileReadsBackWhatWasWritten) {
    std::FILE *f = temp_file();
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs("spill", f), 0);
    std::rewind(f);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
    EXPECT_EQ(std::string(buf), "spill");
    std::fclose(f);
}

// The second station of the lock test: a process of its own (this program, given the lock's
// path in the environment), since the lock tells processes apart.
constexpr const char *kProbePath = "K5_LOCK_PROBE_PATH";
constexpr const char *kProbeExpects = "K5_LOCK_PROBE_EXPECTS";

TEST(OsFilesLockProbe, SecondStation) {
    const std::string path = environment(kProbePath);
    if (path.empty())
        return;  // run on its own: nothing to probe
    StationLock lock;
    std::string reason;
    ASSERT_TRUE(lock.open(path, &reason)) << reason;
    const std::string expects = environment(kProbeExpects);
    EXPECT_EQ(lock.try_alone(), expects == "alone");
    // A live process's shared lock never keeps another one from sharing it.
    if (expects == "shared") {
        EXPECT_TRUE(lock.share());
    }
}

// Runs the probe in a process of its own; true when it found what it expected.
bool probe(const std::string &path, const char *expects) {
    Environment env;
    env.set(kProbePath, path);
    env.set(kProbeExpects, expects);
#ifdef K5_PROBE_LAUNCHER
    const std::string launcher = K5_PROBE_LAUNCHER " ";
#else
    const std::string launcher;
#endif
    const std::string program = program_path();
    const bool spaced = program.find(' ') != std::string::npos;
    const std::string command = launcher + (spaced ? "\"" + program + "\"" : program) +
                                " --gtest_filter=OsFilesLockProbe.SecondStation";
    return std::system(command.c_str()) == 0;
}

TEST(OsFiles, StationLockTellsASecondProcessThatTheStationRuns) {
    Folder dir;
    const std::string path = dir.file("records.db.lock.st1");
    StationLock lock;
    std::string reason;
    ASSERT_TRUE(lock.open(path, &reason)) << reason;
    EXPECT_TRUE(probe(path, "alone"));  // opened, not locked
    ASSERT_TRUE(lock.try_alone());
    // Exclusive, then shared: the other process is never alone meanwhile.
    EXPECT_TRUE(probe(path, "held"));
    ASSERT_TRUE(lock.share());
    EXPECT_TRUE(probe(path, "shared"));
    // A second open in this process is kept out as well.
    StationLock twin;
    ASSERT_TRUE(twin.open(path, &reason)) << reason;
    EXPECT_FALSE(twin.try_alone());
    EXPECT_TRUE(twin.share());
    twin.release();
    lock.release();
    EXPECT_TRUE(probe(path, "alone"));
}

}  // namespace
}  // namespace station::os

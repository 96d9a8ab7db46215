/*
 * Checks the file helpers against a real file system, with each fixture case working in its own
 * temporary folder that is removed afterwards. The cases cover whole-file replacement, bounded
 * reads of owned regular files, private folders and files, recursive removal and path text. Many
 * of them set up an obstacle such as a link, FIFO, foreign owner or size limit, then check both
 * the refusal and that existing data is untouched. Some checks depend on the effective user,
 * because only root can give a file away.
 */
#include "platform/core/Files.h"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files = platform::files;

namespace {

class FilesTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, and root then stays empty.
    void SetUp() override {
        auto folder = files::makeTemporaryFolder("files-tests");
        ASSERT_TRUE(folder) << folder.error().message;
        root = *folder;
    }
    void TearDown() override {
        // An empty root means SetUp failed and there is nothing to remove. Otherwise the owner's
        // full access is restored first, since deleting entries needs write and search permission
        // on the folder.
        if (!root.empty()) {
            ::chmod(root.c_str(), 0700);
            (void)files::removeAll(root);
        }
    }
    std::string path(const std::string& name) const { return files::join(root, name); }
    std::string root;
};

// Looks at the entry itself and does not follow a link. The mask keeps the setuid, setgid and
// sticky bits as well, so an unexpected one fails a comparison with 0600. A missing file yields 0,
// which fails it too.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    std::string target = path("state.json");
    ASSERT_TRUE(files::atomicWrite(target, "old"));
    EXPECT_EQ(modeOf(target), 0600u);  // private unless asked otherwise
    ASSERT_TRUE(files::atomicWrite(target, std::string(1 << 20, 'n'), 0600));
    auto read = files::readFile(target);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::string(1 << 20, 'n'));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The exact listing is the check for leftovers: a temporary file still in the folder would
    // appear as a second name.
    EXPECT_EQ(files::listFolder(root), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, FailingAtomicWriteKeepsTheOldFile) {
    std::string target = path("keep.txt");
    ASSERT_TRUE(files::atomicWrite(target, "old"));

    // A file size limit makes the write itself fail part-way, for any user.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the size limit. Ignoring it lets
    // the write fail with EFBIG instead.
    auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so an unprivileged process may raise it again. The new
    // content of 100000 bytes is well past 4096, while the old file fits. Limit and handler apply
    // to the whole process, so both are restored before any assertion can leave the function.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto status = files::atomicWrite(target, std::string(100000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().domain, "posix");
    EXPECT_EQ(status.error().code, EFBIG);
    EXPECT_EQ(files::readFile(target).valueOr(""), "old");
    EXPECT_EQ(files::listFolder(root), std::vector<std::string>{"keep.txt"});
}

TEST_F(FilesTest, AtomicWriteOverAFolderFailsCleanly) {
    std::string target = path("folder");
    // The child shows afterwards that the folder in the way was neither replaced nor emptied.
    ASSERT_TRUE(files::createFolders(files::join(target, "child")));
    EXPECT_FALSE(files::atomicWrite(target, "x"));
    EXPECT_TRUE(files::isDirectory(files::join(target, "child")));
    EXPECT_EQ(files::listFolder(root), std::vector<std::string>{"folder"});
    EXPECT_FALSE(files::atomicWrite(path("missing/x"), "x"));
}

TEST_F(FilesTest, ReadOwnedRegularFileRefusesWhatIsNotAPlainOwnedFile) {
    std::string plain = path("plain");
    ASSERT_TRUE(files::atomicWrite(plain, "12345"));
    // The size limit is inclusive: five bytes pass with a limit of 5 and fail with EFBIG at 4,
    // rather than being cut short.
    EXPECT_EQ(files::readOwnedRegularFile(plain, 5).valueOr("?"), "12345");
    EXPECT_EQ(files::readOwnedRegularFile(plain, 4).error().code, EFBIG);

    std::string link = path("link");
    ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
    EXPECT_FALSE(files::readOwnedRegularFile(link, 100));
    EXPECT_TRUE(files::readFile(link));  // the ordinary read follows it

    std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(files::readOwnedRegularFile(fifo, 100));  // refused, and does not block
    EXPECT_FALSE(files::readOwnedRegularFile(root, 100));
    EXPECT_FALSE(files::readOwnedRegularFile(path("absent"), 100));
    // A file of another user is refused.
    std::string foreign = path("foreign");
    ASSERT_TRUE(files::atomicWrite(foreign, "x"));
    // Only root can hand a file to another user. Anyone else borrows a file that root already
    // owns. The limit of 1 MiB is generous so that ownership, not size, decides the result.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    } else {
        foreign = "/etc/passwd";  // owned by root
    }
    auto refused = files::readOwnedRegularFile(foreign, 1 << 20);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EPERM);
}

TEST_F(FilesTest, PrivateFolders) {
    std::string deep = path("a/b/private");
    ASSERT_TRUE(files::ensurePrivateFolder(deep));
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(files::ensurePrivateFolder(deep));       // exists already: fine
    EXPECT_FALSE(files::createPrivateFolder(deep));      // exists already: error

    std::string open = path("open");
    // The umask can strip bits from the mode given to mkdir, so the chmod after it sets exactly
    // 0755. An existing folder open to others must be refused, not silently tightened.
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ::chmod(open.c_str(), 0755);
    EXPECT_FALSE(files::ensurePrivateFolder(open));

    std::string link = path("link");
    ASSERT_EQ(::symlink(deep.c_str(), link.c_str()), 0);
    EXPECT_FALSE(files::ensurePrivateFolder(link));

    std::string file = path("file");
    ASSERT_TRUE(files::atomicWrite(file, ""));
    EXPECT_FALSE(files::ensurePrivateFolder(file));
}

TEST_F(FilesTest, PrivateFolderCheckRefusesAnythingButAnOwnFolderOfMode0700) {
    ASSERT_TRUE(files::createPrivateFolder(path("private")));
    ASSERT_TRUE(files::createFolders(path("target/inside")));
    ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
    ASSERT_TRUE(files::atomicWrite(path("file"), ""));
    struct Case {
        const char* name;
        std::string path;
        mode_t mode;  // 0: leave as made
        bool accepted;
    };
    // Rows with a mode are created by the loop, while those with 0 use what was set up above. The
    // slash after "link" matters because path lookup then resolves the link to its folder, so a
    // check that passed the text on unchanged would examine the target instead of the link.
    const Case cases[] = {
        {"own0700", path("private"), 0, true},
        {"trailingSlash", path("private/"), 0, true},
        {"groupReadable", path("g"), 0750, false},
        {"worldOpen", path("w"), 0777, false},
        {"ownerCannotWrite", path("r"), 0500, false},
        {"link", path("link"), 0, false},
        {"linkWithTrailingSlash", path("link/"), 0, false},
        {"file", path("file"), 0, false},
        {"missing", path("absent"), 0, false},
    };
    for (const Case& c : cases) {
        if (c.mode) {
            ASSERT_EQ(::mkdir(c.path.c_str(), 0700), 0) << c.name;
            // Set separately because mkdir applies the umask: with 022, a request for 0777 would
            // give 0755 and test the wrong case.
            ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0) << c.name;
        }
        EXPECT_EQ(files::checkPrivateFolder(c.path).ok(), c.accepted) << c.name;
        if (c.mode) ::chmod(c.path.c_str(), 0700);
    }
    if (::geteuid() == 0) {  // a folder of another user, even with mode 0700
        ASSERT_TRUE(files::createPrivateFolder(path("foreign")));
        ASSERT_EQ(::chown(path("foreign").c_str(), 4242, 4242), 0);
        EXPECT_FALSE(files::checkPrivateFolder(path("foreign")));
        EXPECT_FALSE(files::ensurePrivateFolder(path("foreign")));
    }
}

TEST_F(FilesTest, CreatePrivateFileIsExclusive) {
    std::string made = path("new.eml");
    ASSERT_TRUE(files::createPrivateFile(made, "body"));
    EXPECT_EQ(files::readFile(made).valueOr(""), "body");
    EXPECT_EQ(modeOf(made), 0600u);

    // The second call must fail with EEXIST and leave the first body in place.
    auto again = files::createPrivateFile(made, "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(files::readFile(made).valueOr(""), "body");

    // A dangling link is not followed to create its target.
    ASSERT_EQ(::symlink(path("planted-target").c_str(), path("planted").c_str()), 0);
    EXPECT_FALSE(files::createPrivateFile(path("planted"), "x"));
    EXPECT_FALSE(files::exists(path("planted-target")));
}

TEST_F(FilesTest, BoundedReadRefusesDevicesAndLinksToThemAtOnce) {
    ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
    EXPECT_EQ(files::readOwnedRegularFile(path("zero"), 1 << 20).error().code, ELOOP);
    EXPECT_FALSE(files::readOwnedRegularFile("/dev/zero", 1 << 20));
    // A FIFO that has a writer is refused too, not read.
    std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end has to be opened first: a non-blocking open for writing fails with ENXIO while
    // a FIFO has no reader.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // With data waiting, a plain read would succeed, so EINVAL shows that the file type is what
    // gets refused.
    ASSERT_EQ(::write(writer, "[]", 2), 2);
    EXPECT_EQ(files::readOwnedRegularFile(fifo, 100).error().code, EINVAL);
    ::close(writer);
    ::close(reader);
    EXPECT_TRUE(files::isMissing(files::readOwnedRegularFile(path("absent"), 100).error()));
    // A refused file is not a missing one, so callers can tell "nothing there" from "something
    // there that must not be read".
    EXPECT_FALSE(files::isMissing(files::readOwnedRegularFile(fifo, 100).error()));
}

TEST_F(FilesTest, RemoveAllOfALinkToAFolderRemovesOnlyTheLink) {
    ASSERT_TRUE(files::createFolders(path("kept/inner")));
    ASSERT_TRUE(files::atomicWrite(path("kept/inner/file"), "x"));
    // Each round makes the link anew because the previous one removed it. The form with a slash is
    // the risky one, as it names the folder behind the link.
    for (const char* argument : {"link/", "link"}) {
        ASSERT_EQ(::symlink(path("kept").c_str(), path("link").c_str()), 0);
        ASSERT_TRUE(files::removeAll(path(argument))) << argument;
        EXPECT_FALSE(files::exists(path("link"))) << argument;
        EXPECT_TRUE(files::exists(path("kept/inner/file"))) << argument;
    }
}

TEST_F(FilesTest, FolderHelpers) {
    ASSERT_TRUE(files::createFolders(path("x/y/z")));
    ASSERT_TRUE(files::createFolders(path("x/y/z/")));
    ASSERT_TRUE(files::atomicWrite(path("x/b"), ""));
    // The explicit 0755 makes this file executable, unlike its neighbour with the default mode of
    // 0600. The folder "y" has execute bits for searching, yet must not count as executable.
    ASSERT_TRUE(files::atomicWrite(path("x/a"), "", 0755));
    EXPECT_EQ(files::listFolder(path("x")), (std::vector<std::string>{"a", "b", "y"}));
    EXPECT_TRUE(files::isExecutable(path("x/a")));
    EXPECT_FALSE(files::isExecutable(path("x/b")));
    EXPECT_FALSE(files::isExecutable(path("x/y")));
    // "x/b" is a regular file, so no folder can be made beneath it.
    EXPECT_FALSE(files::createFolders(path("x/b/c")));

    ASSERT_EQ(::symlink(path("x").c_str(), path("outside-link").c_str()), 0);
    ASSERT_TRUE(files::createFolders(path("victim")));
    ASSERT_EQ(::symlink(path("x").c_str(), path("victim/link").c_str()), 0);
    ASSERT_TRUE(files::removeAll(path("victim")));
    EXPECT_FALSE(files::exists(path("victim")));
    EXPECT_TRUE(files::exists(path("x/a")));  // the link was removed, not followed
    // Removing something absent counts as success, and listing it gives an empty result, so
    // neither needs an existence check first.
    EXPECT_TRUE(files::removeAll(path("never-there")));
    EXPECT_TRUE(files::listFolder(path("never-there")).empty());
}

struct PathCase {
    const char* path;
    const char* parent;
    const char* last;
};

TEST(FilesPaths, TextHelpers) {
    // Trailing and doubled slashes do not produce empty components: "/a/b/" splits into "/a" and
    // "b". The root is its own parent and last component, and a bare name has "." as its parent.
    for (const PathCase& c : {PathCase{"/a/b/c", "/a/b", "c"}, PathCase{"/a/b/", "/a", "b"}, PathCase{"/a", "/", "a"},
                              PathCase{"/", "/", "/"}, PathCase{"name", ".", "name"}, PathCase{"a//b", "a", "b"}}) {
        EXPECT_EQ(files::parent(c.path), c.parent) << c.path;
        EXPECT_EQ(files::lastComponent(c.path), c.last) << c.path;
    }
    // Joining leaves one slash at the seam whichever side brings it, and an empty folder adds
    // none, so the name stays relative.
    EXPECT_EQ(files::join("/a", "b"), "/a/b");
    EXPECT_EQ(files::join("/a/", "b"), "/a/b");
    EXPECT_EQ(files::join("/a/", "/b"), "/a/b");
    EXPECT_EQ(files::join("", "b"), "b");
}

}  // namespace

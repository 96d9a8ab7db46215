/*
 * Checks the worker's file helpers against real files. The write tests look at replacement,
 * leftovers and permissions; the read tests look at the size limit, at paths that are not regular
 * files and at the expected JSON kind. Each test works in its own temporary folder, made before it
 * and removed after it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Files.h"
#include "resolution-worker/WorkerFiles.h"

using namespace brannock;

namespace {

class WorkerFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = platform::files::makeTemporaryFolder("brannock-files");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // `dir`.
        ASSERT_TRUE(folder);
        dir = *folder;
    }
    void TearDown() override { (void)platform::files::removeAll(dir); }
    std::string dir;
};

}  // namespace

TEST_F(WorkerFilesTest, AtomicWriteLeavesOnlyTheTarget) {
    std::string path = dir + "/vistrel-healthy.json";
    ASSERT_TRUE(writeFileAtomically(path, "[1]", true));
    // Writes over the existing file with the other flag value; the newer content must win.
    ASSERT_TRUE(writeFileAtomically(path, "[2]", false));
    EXPECT_EQ(platform::files::listFolder(dir), std::vector<std::string>{"vistrel-healthy.json"});
    EXPECT_EQ(*readOwnedFile(path), "[2]");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A target in a missing folder fails without leaving anything behind.
    EXPECT_FALSE(writeFileAtomically(dir + "/missing/file.json", "[]", true));
    EXPECT_EQ(platform::files::listFolder(dir).size(), 1u);
}

TEST_F(WorkerFilesTest, OwnedReadSizeLimitAndLinks) {
    // The limit is inclusive: a file of exactly kMaxOwnedFileBytes is read, one byte more is
    // refused.
    std::string exact = dir + "/exact";
    std::string over = dir + "/over";
    { std::ofstream(exact) << std::string(kMaxOwnedFileBytes, ' '); }
    { std::ofstream(over) << std::string(kMaxOwnedFileBytes + 1, ' '); }
    EXPECT_TRUE(readOwnedFile(exact));
    EXPECT_FALSE(readOwnedFile(over));
    std::string link = dir + "/link";
    // The link leads to the file that was just read successfully, so the refusal can only come
    // from the link itself.
    ASSERT_EQ(::symlink(exact.c_str(), link.c_str()), 0);
    EXPECT_FALSE(readOwnedFile(link));
    EXPECT_FALSE(readOwnedFile(dir));  // a folder is not a regular file
    EXPECT_FALSE(readOwnedFile(dir + "/absent"));

    { std::ofstream(dir + "/obj.json") << R"({"a":1})"; }
    EXPECT_TRUE(readJSONFile(dir + "/obj.json", JsonKind::Object));
    EXPECT_FALSE(readJSONFile(dir + "/obj.json", JsonKind::Array));
}

/*
 * Checks memory shared through a file descriptor: create() makes a sealed, writable block, and
 * adopt() maps such a descriptor for reading at the other end. The first test follows bytes from
 * creator to receiver, the table-driven ones hand adopt() descriptors it must turn down, and the
 * last covers the UniqueFd that carries ownership between them.
 */
#include "platform/core/SharedMemory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace platform {
namespace {

TEST(SharedMemory, AReceiverSeesTheCreatorsBytes) {
    auto made = SharedMemory::create(4096, "test");
    ASSERT_TRUE(made) << made.error().message;
    auto& memory = *made;
    EXPECT_TRUE(memory->writable());
    std::memcpy(memory->data(), "pixels", 6);

    // adopt() takes over the descriptor it is given, so it gets a duplicate and the creator's own
    // stays open for the ftruncate checks below. The second argument is the size the sender
    // claims, the third the largest size accepted, here 1 MiB.
    auto adopted = SharedMemory::adopt(UniqueFd::duplicateOf(memory->fd()), 4096, 1 << 20);
    ASSERT_TRUE(adopted) << adopted.error().message;
    EXPECT_FALSE((*adopted)->writable());
    EXPECT_EQ((*adopted)->fd(), -1);  // closed once mapped
    EXPECT_EQ(std::memcmp((*adopted)->data(), "pixels", 6), 0);
    // Written later, seen later: the same pages.
    memory->data()[0] = 'P';
    EXPECT_EQ((*adopted)->data()[0], 'P');

    // The creator's size is sealed: neither end can shrink it under a reader.
    EXPECT_NE(::ftruncate(memory->fd(), 0), 0);
    EXPECT_NE(::ftruncate(memory->fd(), 8192), 0);
}

// Every descriptor a receiver is handed that would let the sender fault it,
// or that is not what was claimed, is refused.
struct Refusal {
    const char* name;
    // A function rather than a descriptor, so each one is opened inside the test that uses it and
    // can be moved into adopt().
    std::function<UniqueFd()> make;
    std::size_t required;
};

// Makes an anonymous memory file of the given size. The size is set before the seals are added,
// since a grow or shrink seal would make ftruncate fail, and MFD_ALLOW_SEALING is what permits
// adding seals at all. An empty UniqueFd comes back if a step fails.
UniqueFd memfd(std::size_t size, unsigned seals) {
    UniqueFd fd(::memfd_create("refusal", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return UniqueFd();
    if (seals && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return UniqueFd();
    return fd;
}

class SharedMemoryRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(SharedMemoryRefusals, AreRefusedWithoutMapping) {
    UniqueFd fd = GetParam().make();
    auto adopted = SharedMemory::adopt(std::move(fd), GetParam().required, 1 << 20);
    EXPECT_FALSE(adopted);
}

// Each row breaks one rule and meets the others where it can. A claim of 4097 is one byte more
// than the 4096 present; the 2 MiB file is fully sealed and covers its claim of 16, so the 1 MiB
// limit has to refuse it; the empty file even meets its claim of 0 and is still refused.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, SharedMemoryRefusals,
    ::testing::Values(
        Refusal{"none", [] { return UniqueFd(); }, 16},
        Refusal{"unsealed", [] { return memfd(4096, 0); }, 4096},
        Refusal{"only_shrink_sealed", [] { return memfd(4096, F_SEAL_SHRINK); }, 4096},
        Refusal{"only_grow_sealed", [] { return memfd(4096, F_SEAL_GROW); }, 4096},
        Refusal{"smaller_than_claimed", [] { return memfd(4096, F_SEAL_SHRINK | F_SEAL_GROW); }, 4097},
        Refusal{"larger_than_allowed", [] { return memfd(2 << 20, F_SEAL_SHRINK | F_SEAL_GROW); }, 16},
        Refusal{"empty", [] { return memfd(0, F_SEAL_SHRINK | F_SEAL_GROW); }, 0},
        Refusal{"pipe",
                [] {
                    int p[2];
                    if (::pipe2(p, O_CLOEXEC) != 0) return UniqueFd();
                    ::close(p[1]);
                    return UniqueFd(p[0]);
                },
                16},
        Refusal{"regular_file",
                [] {
                    // mkstemp writes the final name over the X's, so this must be a writable
                    // array. The file is unlinked at once and lives on through its descriptor,
                    // leaving nothing in the folder.
                    char path[] = "/tmp/shared-memory-test-XXXXXX";
                    int fd = ::mkstemp(path);
                    ::unlink(path);
                    if (fd >= 0 && ::ftruncate(fd, 4096) != 0) return UniqueFd();
                    return UniqueFd(fd);
                },
                16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[1]);
    {
        UniqueFd a(p[0]);
        UniqueFd b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), p[0]);
        UniqueFd c = b.duplicate();
        EXPECT_TRUE(c);
        EXPECT_NE(c.get(), b.get());
    }
    // a gave up the descriptor when it was moved from, b closed it at the end of the scope, and c
    // owned a separate number. F_GETFD fails on a number that is no longer open.
    EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
}

}  // namespace
}  // namespace platform

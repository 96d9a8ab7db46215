// Frames with descriptors over a real socket pair: each frame gets exactly
// the descriptors sent with its first byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/SharedMemory.h"
#include "platform/sim/Framing.h"

namespace platform::sim {
namespace {

// The tests write to ends[0] and read from ends[1] on one thread, so a test's frames must fit in
// the socket's buffer before anything reads them.
class Framing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    void TearDown() override {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    // One read may complete several frames, so the inner loop empties the reader before reading
    // again. A status other than ok ends the loop early, which is why callers check the size
    // first.
    std::vector<Frame> readAll(std::size_t count) {
        std::vector<Frame> frames;
        while (frames.size() < count) {
            if (reader.readFrom(ends[1]) != FrameReader::Status::ok) break;
            while (auto f = reader.next()) frames.push_back(std::move(*f));
        }
        return frames;
    }
    // A descriptor's number may change when it crosses a socket, so the tests recognise it by a
    // byte in the memory behind it. The duplicate stays open after the SharedMemory object is
    // gone.
    static UniqueFd marked(char mark) {
        auto memory = SharedMemory::create(64, "framing");
        if (!memory) return UniqueFd();
        (*memory)->data()[0] = mark;
        return UniqueFd::duplicateOf((*memory)->fd());
    }
    static char markOf(const UniqueFd& fd) {
        auto memory = SharedMemory::adopt(fd.duplicate(), 64, 64);
        return memory ? static_cast<char>((*memory)->data()[0]) : '?';
    }
    int ends[2] = {-1, -1};
    FrameReader reader;
};

TEST_F(Framing, DescriptorsBelongToTheFrameTheyWereSentWith) {
    UniqueFd a = marked('a'), b = marked('b');
    // Plain frames before and after, sent in one write, then a frame with two descriptors.
    ASSERT_TRUE(sendAll(ends[0], encodeFrame("one") + encodeFrame("two")));
    ASSERT_TRUE(sendAll(ends[0], encodeFrame("three"), {a.get(), b.get()}));
    ASSERT_TRUE(sendAll(ends[0], encodeFrame("four")));
    // The 8 is the whole frame: four bytes of "five" and four that encodeFrame adds.
    ASSERT_EQ(sendSome(ends[0], encodeFrame("five"), {a.get()}), 8);

    auto frames = readAll(5);
    ASSERT_EQ(frames.size(), 5u);
    std::vector<std::size_t> counts;
    for (auto& f : frames) counts.push_back(f.fds.size());
    EXPECT_EQ(counts, (std::vector<std::size_t>{0, 0, 2, 0, 1}));
    EXPECT_EQ(frames[2].payload, "three");
    EXPECT_EQ(markOf(frames[2].fds[0]), 'a');
    EXPECT_EQ(markOf(frames[2].fds[1]), 'b');
    EXPECT_EQ(markOf(frames[4].fds[0]), 'a');
}

TEST_F(Framing, DescriptorsInTheMiddleOfAFrameAreDropped) {
    std::string frame = encodeFrame("a frame sent in two halves");
    UniqueFd a = marked('a');
    ASSERT_TRUE(sendAll(ends[0], frame.substr(0, 10)));
    // This read consumes the frame's first ten bytes before the descriptor is sent, so the
    // descriptor can only arrive mid-frame.
    ASSERT_EQ(reader.readFrom(ends[1]), FrameReader::Status::ok);
    ASSERT_TRUE(sendAll(ends[0], frame.substr(10), {a.get()}));
    auto frames = readAll(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].fds.empty());
}

TEST_F(Framing, TooManyDescriptorsAreNotSent) {
    // One more than the limit, and every entry is an open descriptor, so only the count can cause
    // the refusal.
    std::vector<int> many(kMaxDescriptorsPerFrame + 1, ends[0]);
    EXPECT_FALSE(sendAll(ends[0], encodeFrame("x"), many));
    EXPECT_EQ(sendSome(ends[0], encodeFrame("x"), many), -1);
}

}  // namespace
}  // namespace platform::sim

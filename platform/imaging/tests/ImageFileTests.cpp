/*
 * Checks readImageFile against real files on disk. One test decodes a small PNG and looks at its
 * bytes; a parameterised one walks a table of inputs that must be refused. Both build on a fixture
 * that makes a temporary folder before each test and removes it afterwards. A table entry creates
 * its input in that folder while its own test runs, and the error has to carry the path that was
 * read.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Files.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ImageFile.h"

namespace platform::imaging {
namespace {

// ARGB32 holds straight alpha, as PNG does, so a translucent colour is stored unmultiplied and any
// premultiplying is left to the reader.
std::string png(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { folder = files::makeTemporaryFolder("image-file").value(); }
    void TearDown() override { (void)files::removeAll(folder); }
    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = files::join(folder, name);
        EXPECT_TRUE(files::atomicWrite(path, bytes, 0600));
        return path;
    }
    std::string folder;
};

TEST_F(ImageFileTest, DecodesToPremultipliedBgra) {
    auto buffer = readImageFile(write("half.png", png(3, 2, QColor(255, 0, 0, 128))));
    ASSERT_TRUE(buffer) << buffer.error().message;
    ASSERT_EQ((*buffer)->width(), 3);
    ASSERT_EQ((*buffer)->height(), 2);
    // Red 255 at alpha 128 becomes 255 * 128 / 255 = 128; straight alpha would leave 255 in p[2].
    const std::uint8_t* p = (*buffer)->baseAddress();
    EXPECT_EQ(p[0], 0);    // blue
    EXPECT_EQ(p[1], 0);    // green
    EXPECT_EQ(p[2], 128);  // red, premultiplied
    EXPECT_EQ(p[3], 128);  // alpha
}

struct Refusal {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and get the folder, unknown until
    // SetUp, as an argument.
    std::string (*make)(const std::string& folder);
    ImageReadLimits limits;
};

// The size cases sit just past their caps: 65 against 64, and 40 * 40 = 1600 against 1599. Sixty
// bytes keep the PNG header but not the whole picture. The fifo has no writer, so a blocking open
// would hang.
const Refusal kRefusals[] = {
    {"WiderThanTheCap", [](const std::string& f) { auto p = f + "/w.png"; (void)files::atomicWrite(p, png(65, 2, Qt::red), 0600); return p; },
     {.maxSide = 64}},
    {"MorePixelsThanTheCap", [](const std::string& f) { auto p = f + "/n.png"; (void)files::atomicWrite(p, png(40, 40, Qt::red), 0600); return p; },
     {.maxPixels = 1599}},
    {"LongerThanTheByteBound", [](const std::string& f) { auto p = f + "/b.png"; (void)files::atomicWrite(p, png(40, 40, Qt::red), 0600); return p; },
     {.maxBytes = 16}},
    {"NotAnImage", [](const std::string& f) { auto p = f + "/t.png"; (void)files::atomicWrite(p, "hello", 0600); return p; }, {}},
    {"Truncated", [](const std::string& f) { auto p = f + "/c.png"; (void)files::atomicWrite(p, png(40, 40, Qt::red).substr(0, 60), 0600); return p; }, {}},
    {"Missing", [](const std::string& f) { return f + "/none.png"; }, {}},
    {"Link", [](const std::string& f) {
         // The target is a valid image, so only the link itself can cause the refusal.
         auto p = f + "/real.png"; (void)files::atomicWrite(p, png(4, 4, Qt::red), 0600);
         (void)::symlink(p.c_str(), (f + "/link.png").c_str()); return f + "/link.png"; }, {}},
    {"Fifo", [](const std::string& f) { auto p = f + "/fifo"; (void)::mkfifo(p.c_str(), 0600); return p; }, {}},
    {"Folder", [](const std::string& f) { return f; }, {}},
};

class ImageFileRefusal : public ImageFileTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ImageFileRefusal, IsAnErrorNamingTheFile) {
    std::string path = GetParam().make(folder);
    auto buffer = readImageFile(path, GetParam().limits);
    ASSERT_FALSE(buffer);
    EXPECT_NE(buffer.error().message.find(path), std::string::npos) << buffer.error().message;
}

// These names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Files, ImageFileRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::imaging

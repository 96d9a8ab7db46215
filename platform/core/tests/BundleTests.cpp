/*
 * Checks how a bundle is found from an executable or a folder path, and how its Info.plist is read
 * when it is good, absent or damaged. The fixture writes a small sample application into a new
 * temporary folder for each test, so a test may overwrite its files without affecting the others.
 * The last test uses no fixture and looks at the running test program itself.
 */
#include "platform/core/Bundle.h"

#include <gtest/gtest.h>

#include "platform/core/Files.h"

namespace files = platform::files;
using platform::Bundle;

namespace {

// Builds the sample bundle before each test and deletes the whole temporary folder afterwards.
// Only the main executable and the Info.plist exist as files; Helpers is left empty.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = files::makeTemporaryFolder("bundle-tests");
        ASSERT_TRUE(folder) << folder.error().message;
        root = *folder;
        app = files::join(root, "Sample.app");
        ASSERT_TRUE(files::createFolders(app + "/Contents/MacOS"));
        ASSERT_TRUE(files::createFolders(app + "/Contents/Helpers"));
        ASSERT_TRUE(files::atomicWrite(app + "/Contents/MacOS/Sample", "#!/bin/sh\n", 0755));
        ASSERT_TRUE(files::atomicWrite(app + "/Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Sample</string>
	<key>CFBundleIdentifier</key>
	<string>com.example.sample</string>
	<key>CFBundleVersion</key>
	<string>12</string>
	<key>LSUIElement</key>
	<true/>
</dict>
</plist>
)"));
    }
    void TearDown() override { (void)files::removeAll(root); }
    std::string root;
    std::string app;
};

TEST_F(BundleTest, FindsInfoValuesFromTheExecutable) {
    Bundle bundle = Bundle::forExecutable(app + "/Contents/MacOS/Sample");
    EXPECT_EQ(bundle.path(), app);
    EXPECT_EQ(bundle.identifier(), "com.example.sample");
    EXPECT_EQ(bundle.infoString("CFBundleVersion"), "12");
    // The value is a boolean in the plist, so the text accessor gives nothing while infoValue() on
    // the next line returns it with its type.
    EXPECT_FALSE(bundle.infoString("LSUIElement"));  // not text
    EXPECT_EQ(bundle.infoValue("LSUIElement"), platform::plist::Value(true));
    EXPECT_FALSE(bundle.infoValue("Missing"));
    EXPECT_EQ(bundle.executablePath(), app + "/Contents/MacOS/Sample");
    // The sample has no Resources folder, so this path is composed without looking for the file.
    EXPECT_EQ(bundle.resourcePath("x.json"), app + "/Contents/Resources/x.json");
    EXPECT_EQ(bundle.helperPath("Tool"), app + "/Contents/Helpers/Tool");

    // A trailing slash must not change the path or the values read.
    Bundle same = Bundle::atPath(app + "/");
    EXPECT_EQ(same.path(), app);
    EXPECT_EQ(same.info(), bundle.info());
}

TEST_F(BundleTest, ExecutableOutsideABundleHasNoInfo) {
    // Tool sits inside the .app but not in Contents/MacOS, so its own folder counts as the bundle
    // path and the sample's Info.plist is not picked up. The file does not exist either, so the
    // answer comes from the path alone.
    Bundle tool = Bundle::forExecutable(app + "/Contents/Helpers/Tool");
    EXPECT_EQ(tool.path(), app + "/Contents/Helpers");
    EXPECT_FALSE(tool.identifier());
    EXPECT_EQ(tool.executablePath(), app + "/Contents/Helpers/Tool");

    Bundle loose = Bundle::forExecutable(root + "/bin/program");
    EXPECT_EQ(loose.path(), root + "/bin");
    EXPECT_TRUE(loose.info().empty());
}

TEST_F(BundleTest, DamagedInfoPlistIsAnEmptyDictionary) {
    // The first text is cut off before its closing tags; the second, below, is complete but has an
    // array at its root. Both must read as empty instead of failing.
    ASSERT_TRUE(files::atomicWrite(app + "/Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key>"));
    EXPECT_TRUE(Bundle::atPath(app).info().empty());
    ASSERT_TRUE(files::atomicWrite(app + "/Contents/Info.plist", "<plist><array/></plist>"));
    EXPECT_TRUE(Bundle::atPath(app).info().empty());
}

TEST(BundleMain, IsTheRunningTestProgramsFolder) {
    const Bundle& main = Bundle::main();
    EXPECT_FALSE(main.path().empty());
    EXPECT_TRUE(files::isExecutable(main.executablePath()));
    // The location of the test binary varies by build, so only the relation between the two paths
    // is checked.
    EXPECT_EQ(files::parent(main.executablePath()), main.path());
}

}  // namespace

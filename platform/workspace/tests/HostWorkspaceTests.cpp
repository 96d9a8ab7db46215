// This machine's workspace: which programs it starts with which arguments
// (recorded, never run), what it refuses, the file manager's fallback, and
// how programs are found in PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/core/Files.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestSystem.h"
#include "platform/workspace/HostWorkspace.h"

namespace platform {
namespace {

namespace files = platform::files;

// Brackets mark where each argument begins and ends, so a subject with spaces is seen to be one
// argument and not several.
std::string commandLine(const LaunchOptions& options) {
    std::string line = options.executable;
    for (const auto& argument : options.arguments) line += " [" + argument + "]";
    return line;
}

struct HostWorkspaceCase {
    const char* name;
    std::vector<std::string> installed;  // programs found in PATH
    bool fileManagerAnswers;
    std::function<bool(Workspace&, const std::string& file)> act;
    bool result;
    std::vector<std::string> started;  // "run …" waits for its end, "launch …" is detached
};

class HostWorkspaceTable : public ::testing::TestWithParam<HostWorkspaceCase> {};

TEST_P(HostWorkspaceTable, StartsProgramsDirectlyWithCheckedArguments) {
    const HostWorkspaceCase& c = GetParam();
    // Needed to construct the workspace; no row calls openApplication, the one method that uses
    // it.
    testing::TestSystem system;
    auto folder = files::makeTemporaryFolder("host-workspace");
    ASSERT_TRUE(folder);
    // The spaces and the comma make the URL encoding visible in the recorded arguments. The file
    // must really exist, because revealFile checks the disk.
    const std::string file = *folder + "/Beta report, 1.json";
    ASSERT_TRUE(files::atomicWrite(file, "{}"));
    std::vector<std::string> started;
    HostWorkspace::Tools tools;
    // Finds a program only if the row lists it, so results do not depend on what the test machine
    // has installed.
    tools.find = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& installed : c.installed)
            if (installed == name) return "/usr/bin/" + name;
        return std::nullopt;
    };
    tools.launchDetached = [&](LaunchOptions options) {
        started.push_back("launch " + commandLine(options));
        return Status::success();
    };
    // Records first and reports second, so a fallback that `finished` triggers is listed after its
    // "run" line. The report comes before this function returns, which lets the test check the
    // whole sequence without a run loop.
    tools.run = [&](LaunchOptions options, std::function<void(bool)> finished) {
        started.push_back("run " + commandLine(options));
        finished(c.fileManagerAnswers);
        return Status::success();
    };
    HostWorkspace workspace(system, tools);
    EXPECT_EQ(c.act(workspace, file), c.result);
    std::vector<std::string> expected;
    for (std::string line : c.started) {
        // Searches from the start after each replacement until no placeholder is left. This ends
        // because the inserted path does not contain the placeholder itself.
        for (std::size_t at = line.find("<file>"); at != std::string::npos; at = line.find("<file>")) line.replace(at, 6, file);
        for (std::size_t at = line.find("<folder>"); at != std::string::npos; at = line.find("<folder>")) line.replace(at, 8, *folder);
        expected.push_back(line);
    }
    // Compares the order as well as the content; for a refused request the empty list proves that
    // no program was started.
    EXPECT_EQ(started, expected);
    (void)files::removeAll(*folder);
}

const std::vector<std::string> kAll = {"xdg-open", "xdg-email", "dbus-send"};

// A draft with one recipient, a fixed text and no attachments; a row that needs a file adds it.
MailDraft draft(std::string recipient, std::string subject) {
    return MailDraft{{std::move(recipient)}, std::move(subject), "My Vistrel beta report is attached.", {}};
}

// The refused URLs fail in different ways: "--help" has no colon, "FILE:" matches "file" once
// lower-cased, and the line break (0x0A) is a control character. The revealFile rows cover an
// answer, no answer, no dbus-send, and a missing file. Without an answer both programs are
// recorded, because the folder is opened after the failed request. For the missing file nothing
// starts, although the file manager would have answered.
INSTANTIATE_TEST_SUITE_P(
    Table, HostWorkspaceTable,
    ::testing::Values(
        HostWorkspaceCase{"mailtoOpensWithTheOpener", kAll, false,
                          [](Workspace& w, const std::string&) { return w.openURL("mailto:beta@corvane.invalid?subject=%5BVistrel%5D"); },
                          true, {"launch /usr/bin/xdg-open [mailto:beta@corvane.invalid?subject=%5BVistrel%5D]"}},
        HostWorkspaceCase{"anOptionIsNoURL", kAll, false,
                          [](Workspace& w, const std::string&) { return w.openURL("--help"); }, false, {}},
        HostWorkspaceCase{"aFileURLIsNeverOpened", kAll, false,
                          [](Workspace& w, const std::string&) { return w.openURL("FILE:///usr/bin/env"); }, false, {}},
        HostWorkspaceCase{"aLineBreakIsRefused", kAll, false,
                          [](Workspace& w, const std::string&) { return w.openURL("https://a.invalid/\nb"); }, false, {}},
        HostWorkspaceCase{"noOpenerOpensNothing", {}, false,
                          [](Workspace& w, const std::string&) { return w.openURL("https://a.invalid/"); }, false, {}},
        HostWorkspaceCase{"theFileManagerSelectsTheFile", kAll, true,
                          [](Workspace& w, const std::string& file) { return w.revealFile(file); }, true,
                          {"run /usr/bin/dbus-send [--session] [--dest=org.freedesktop.FileManager1] [--type=method_call] "
                           "[--print-reply] [/org/freedesktop/FileManager1] [org.freedesktop.FileManager1.ShowItems] "
                           "[array:string:file://<folder>/Beta%20report%2C%201.json] [string:]"}},
        HostWorkspaceCase{"withoutAnAnswerTheFolderOpens", kAll, false,
                          [](Workspace& w, const std::string& file) { return w.revealFile(file); }, true,
                          {"run /usr/bin/dbus-send [--session] [--dest=org.freedesktop.FileManager1] [--type=method_call] "
                           "[--print-reply] [/org/freedesktop/FileManager1] [org.freedesktop.FileManager1.ShowItems] "
                           "[array:string:file://<folder>/Beta%20report%2C%201.json] [string:]",
                           "launch /usr/bin/xdg-open [<folder>]"}},
        HostWorkspaceCase{"withoutTheBusTheFolderOpens", {"xdg-open"}, false,
                          [](Workspace& w, const std::string& file) { return w.revealFile(file); }, true,
                          {"launch /usr/bin/xdg-open [<folder>]"}},
        HostWorkspaceCase{"aMissingFileIsNotShown", kAll, true,
                          [](Workspace& w, const std::string& file) { return w.revealFile(file + ".gone"); }, false, {}},
        HostWorkspaceCase{"mailIsComposedWithItsFile", kAll, false,
                          [](Workspace& w, const std::string& file) {
                              // The subject starts with "-" on purpose: it follows "--subject" as
                              // that option's value, so it is passed on instead of refused.
                              MailDraft mail = draft("beta@corvane.invalid", "-[Vistrel beta] Problem: it -h");
                              mail.attachments = {file};
                              return w.canComposeMail(mail) && w.composeMail(mail);
                          },
                          true,
                          {"launch /usr/bin/xdg-email [--utf8] [--subject] [-[Vistrel beta] Problem: it -h] [--body] "
                           "[My Vistrel beta report is attached.] [--attach] [<file>] [beta@corvane.invalid]"}},
        HostWorkspaceCase{"aRecipientThatReadsAsAnOptionIsRefused", kAll, false,
                          [](Workspace& w, const std::string&) { return w.composeMail(draft("--attach=/etc/shadow", "x")); },
                          false, {}},
        HostWorkspaceCase{"withoutTheComposerThereIsNoMail", {"xdg-open"}, false,
                          [](Workspace& w, const std::string&) {
                              // With `||` the row's false result needs both calls to fail: the
                              // check must deny the service, and composing anyway must fail too.
                              return w.canComposeMail(draft("a@b.invalid", "x")) || w.composeMail(draft("a@b.invalid", "x"));
                          },
                          false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets up a PATH in which every entry but the last must be passed over, each for its own reason.
TEST(FindExecutableInPath, TakesTheFirstExecutableFileOfAnAbsoluteFolder) {
    auto folder = files::makeTemporaryFolder("path-search");
    ASSERT_TRUE(folder);
    for (const char* sub : {"/a", "/b", "/c"}) ASSERT_EQ(::mkdir((*folder + sub).c_str(), 0700), 0);
    ASSERT_TRUE(files::atomicWrite(*folder + "/a/tool", "#!/bin/sh\n"));  // not executable
    // Folders carry the execute bit too, so a search that looked at permissions alone would stop
    // here.
    ASSERT_EQ(::mkdir((*folder + "/b/tool").c_str(), 0700), 0);            // a folder
    ASSERT_TRUE(files::atomicWrite(*folder + "/c/tool", "#!/bin/sh\n"));
    // Mode 0700 makes this the one regular file named "tool" that its owner may execute.
    ASSERT_EQ(::chmod((*folder + "/c/tool").c_str(), 0700), 0);
    testing::ScopedEnvironment environment;
    // The five entries are a relative folder, "/a" with a plain file, an empty entry, "/b" with a
    // folder, and "/c" with the real program. By Unix custom an empty entry means the current
    // folder, and it is skipped like the relative one.
    environment.set("PATH", "relative:" + *folder + "/a::" + *folder + "/b:" + *folder + "/c");
    EXPECT_EQ(findExecutableInPath("tool"), *folder + "/c/tool");
    // The search takes a bare program name; one with a slash in it finds nothing here.
    EXPECT_EQ(findExecutableInPath("c/tool"), std::nullopt);
    EXPECT_EQ(findExecutableInPath("missing"), std::nullopt);
    (void)files::removeAll(*folder);
}

}  // namespace
}  // namespace platform

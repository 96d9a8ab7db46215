// vistrel-sim: look at and change the simulated world from outside any
// application, for people and tests.
//
//   vistrel-sim [--socket <path>] [--json] <command> [arguments]
//
// Exit status: 0 done, 1 the server refused or cannot be reached, 2 usage.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/LineSplitter.h"
#include "platform/core/Posix.h"
#include "platform/sim/Framing.h"
#include "platform/sim/Protocol.h"
#include "platform/sim/SocketClient.h"
#include "platform/sim/ConcernWords.h"
#include "platform/sim/programs/SimPictures.h"

using platform::sim::Json;

namespace {

// Printed in three parts: this text, then the usage of each entry of concernWords(), then
// kUsageNote. A command that a concern handles is therefore described in that concern's own usage
// text, not here.
const char* kUsage =
    "usage: vistrel-sim [--socket <path>] [--json] <command> [arguments]\n"
    "commands:\n"
    "  displays                          list every display, online ones first\n"
    "  modes <display>                   list a display's modes (* marks the current one)\n"
    "  plug <display> [--new-id]         plug a remembered display back in\n"
    "  unplug <display>                  unplug a display\n"
    "  move <display> <x> <y>            move a display (global points)\n"
    "  set-mode <display> <mode id>      switch a display's mode\n"
    "  mirror <display> <source>         make a display mirror another\n"
    "  unmirror <display>                stop a display mirroring\n"
    "  set-gamma <display> [--samples N] [--gain R,G,B] [--exponent E]\n"
    "                                    set a gamma table as another application would\n"
    "  get-gamma <display>               print a display's gamma table\n"
    "  reset-gamma <display>             put a display's identity table back\n"
    "  log [--clear]                     print the action log\n"
    "  fault fail <op> <code> [count]    make an op fail with a display error code\n"
    "  fault delay <op> <seconds> [count]  hold an op's replies\n"
    "  fault settle <seconds>            let completed configurations show late\n"
    "  fault virtual-displays on|off     remove or restore virtual display support\n"
    "  fault clear                       remove every fault\n"
    "  state                             the whole world as JSON\n"
    "  commands                          run one command per line of standard input (its words as\n"
    "                                    a JSON array), each answered by one JSON line\n"
    "                                    {\"exit\", \"out\", \"err\"} (\"signal\" when one ended it)\n";
const char* kUsageNote =
    "a display is its id, its scenario key, its UUID or \"main\"; the socket\n"
    "defaults to $VISTREL_SIM_SOCKET.\n";

// Returns the exit status for a usage error, so callers can end with "return usage(...)". It
// writes to standard error, while --help prints the same three parts to standard output and
// returns 0.
int usage(const std::string& problem = {}) {
    if (!problem.empty()) std::fprintf(stderr, "vistrel-sim: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    for (const auto& words : platform::sim::concernWords()) std::fputs(words.usage, stderr);
    std::fputs(kUsageNote, stderr);
    return 2;
}

// Thrown while a command line is turned into a request, and caught in runCommandLine around
// requestFor. That happens before a connection is opened, so a mistyped command never reaches the
// server.
struct UsageError {
    std::string message;
};

// Accepts the text only if all of it is one number that fits T. "12px" fails because parsing stops
// before the end, "" fails, and 3000000000 fails for a std::int32_t as out of range.
// std::from_chars also refuses leading spaces and a leading "+", and a "-" for unsigned types, and
// it ignores the locale.
template <typename T>
T parseNumber(const std::string& text, const char* what) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) throw UsageError{std::string("bad ") + what + " \"" + text + "\""};
    // std::from_chars reads "inf" and "nan" as valid floating-point values, but JSON has no number
    // for them, so they are refused here before they can get into a request.
    if constexpr (std::is_floating_point_v<T>)
        if (!std::isfinite(value)) throw UsageError{std::string("bad ") + what + " \"" + text + "\""};
    return value;
}

// One connection, one request; events are skipped.
class Connection {
public:
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Connects, checks who runs the server and says hello; request() is for use after this has
    // returned true. On false, `problem` holds the reason, and a descriptor that was already
    // opened is left for the destructor to close.
    bool open(const std::string& path, std::string& problem) {
        sockaddr_un address{};
        if (path.empty()) {
            problem = "no socket: pass --socket or set VISTREL_SIM_SOCKET";
            return false;
        }
        // sun_path must also hold the terminating zero, so a path exactly as long as the array is
        // refused too. The copy of size() + 1 bytes below relies on this check.
        if (path.size() >= sizeof address.sun_path) {
            problem = "socket path is too long";
            return false;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            problem = "cannot reach the simulated window server at " + path + ": " + std::strerror(errno);
            return false;
        }
        // The kernel reports the credentials of the process at the other end, so the answer does
        // not depend on anything the server says. A failed query is treated like a foreign user,
        // and nothing is sent in either case.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
            problem = "the server at " + path + " belongs to another user";
            return false;
        }
        // The hello goes out before any command. Only its success counts, and the content of the
        // reply is dropped; a refusal makes open() fail with the server's message in `problem`.
        Json hello{{"op", "session.hello"}, {"process", "vistrel-sim"}};
        return request(hello, problem).has_value();
    }

    // The result object, or none with `problem` set.
    std::optional<Json> request(Json message, std::string& problem) {
        // Ids start at 1: the hello takes 1 and the command that follows takes 2. The reply is
        // recognised by this number.
        message["id"] = ++nextID_;
        if (!platform::sim::sendAll(fd_, platform::sim::encodeFrame(platform::json::compact(message)))) {
            problem = "the server closed the connection";
            return std::nullopt;
        }
        // Frames already buffered are used up before the socket is read again, because one read
        // may bring several. Reading first could block for ever while the awaited reply sits in
        // the reader.
        for (;;) {
            if (auto frame = reader_.next()) {
                auto reply = platform::json::parse(frame->payload);
                if (!reply || !reply->is_object() || reply->contains("event")) continue;
                // A message without an id counts as 0, which no request uses, so it is skipped
                // like a reply to another id.
                if (reply->value("id", std::uint64_t(0)) != nextID_) continue;
                // A result is returned even if it carries an "error" member of its own;
                // runCommandLine looks at that. Only a reply without "result" counts as a failure
                // here.
                if (reply->contains("result")) return (*reply)["result"];
                problem = reply->contains("failure") ? (*reply)["failure"].value("message", std::string("refused")) : "refused";
                return std::nullopt;
            }
            if (reader_.readFrom(fd_) != platform::sim::FrameReader::Status::ok) {
                problem = "the server closed the connection";
                return std::nullopt;
            }
        }
    }

private:
    int fd_ = -1;
    std::uint64_t nextID_ = 0;
    platform::sim::FrameReader reader_;
};

// Whole numbers are printed in full, because %g keeps six significant digits and would turn
// 1234567 into 1.23457e+06. Others go through %g, so 59.94 stays "59.94".
std::string number(double v) {
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
    else std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The scale is shown only when the pixel width differs from the width in points: width 1440,
// height 900, pixelsWide 2880 and 60 Hz give "1440x900 @2x 60Hz". A width of 0 skips the scale,
// which would otherwise divide by zero.
std::string modeText(const Json& m) {
    std::uint32_t w = m.value("width", 0u), pw = m.value("pixelsWide", 0u);
    std::string text = std::to_string(w) + "x" + std::to_string(m.value("height", 0u));
    if (w && pw != w) text += " @" + number(static_cast<double>(pw) / w) + "x";
    text += " " + number(m.value("refreshRate", 0.0)) + "Hz";
    return text;
}

// Writes one line per display. Parts that do not apply are left out, not printed empty, so the
// fields after the name have no fixed column and are told apart by their leading word.
void printDisplays(const Json& result) {
    for (const auto& d : result["displays"]) {
        std::string line = std::to_string(d.value("id", 0u)) + "  " + d.value("key", std::string()) + "  \"" +
                           d.value("name", std::string()) + "\"";
        if (d.contains("bounds")) {
            const auto& b = d["bounds"];
            line += "  at " + number(b[0].get<double>()) + "," + number(b[1].get<double>()) + " size " +
                    number(b[2].get<double>()) + "x" + number(b[3].get<double>());
        }
        if (d.contains("mode")) line += "  mode " + std::to_string(d["mode"].value("modeID", 0)) + " (" + modeText(d["mode"]) + ")";
        if (d.value("main", false)) line += "  main";
        if (d.value("builtIn", false)) line += "  built-in";
        // An id of 0, or no mirrorOf at all, means that the display mirrors nothing.
        if (d.value("mirrorOf", 0u)) line += "  mirrors " + std::to_string(d.value("mirrorOf", 0u));
        if (d.value("virtual", false)) line += "  virtual of " + d.value("owner", std::string());
        if (!d.value("online", false)) line += "  offline";
        if (d.value("gammaSet", false)) line += "  gamma-set";
        line += "  vendor " + std::to_string(d.value("vendor", 0u)) + " model " + std::to_string(d.value("model", 0u)) +
                " serial " + std::to_string(d.value("serial", 0u));
        // The uuid key has to be present in every entry, because the const operator[] has no
        // fallback for a missing one. A value that is not a string, such as null, prints as "no
        // uuid".
        line += d["uuid"].is_string() ? "  uuid " + d["uuid"].get<std::string>() : "  no uuid";
        std::printf("%s\n", line.c_str());
    }
}

// Builds the red, green and blue arrays for admin.set-gamma from the words after the display.
// Without options this is a 256-entry identity table, and an option given twice keeps its last
// value.
Json gammaTable(const std::vector<std::string>& options) {
    std::uint32_t samples = 256;
    double gain[3] = {1, 1, 1};
    double exponent = 1;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string& o = options[i];
        // Every option takes a value, so each pass uses up two words. This test comes before the
        // name is looked at, so a lone unknown option is reported as needing a value.
        if (i + 1 >= options.size()) throw UsageError{"\"" + o + "\" needs a value"};
        const std::string& v = options[++i];
        if (o == "--samples") {
            samples = parseNumber<std::uint32_t>(v, "sample count");
            if (samples < 1 || samples > 65536) throw UsageError{"the sample count must be within 1 to 65536"};
        } else if (o == "--gain") {
            // Splits at the commas, with the push after the loop adding the last part.
            // "1,0.5,0.25" gives three parts; "1,,1" also gives three, but the empty one is then
            // refused by parseNumber.
            std::vector<std::string> parts;
            std::size_t start = 0;
            for (std::size_t comma; (comma = v.find(',', start)) != std::string::npos; start = comma + 1)
                parts.push_back(v.substr(start, comma - start));
            parts.push_back(v.substr(start));
            if (parts.size() != 3) throw UsageError{"--gain takes three numbers R,G,B"};
            for (int c = 0; c < 3; ++c) {
                gain[c] = parseNumber<double>(parts[static_cast<std::size_t>(c)], "gain");
                if (gain[c] < 0 || gain[c] > 1) throw UsageError{"gains must be within 0 to 1"};
            }
        } else if (o == "--exponent") {
            exponent = parseNumber<double>(v, "exponent");
            if (exponent <= 0 || exponent > 10) throw UsageError{"the exponent must be above 0 and at most 10"};
        } else {
            throw UsageError{"unknown option \"" + o + "\""};
        }
    }
    Json table;
    const char* names[3] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c) {
        Json values = Json::array();
        for (std::uint32_t i = 0; i < samples; ++i) {
            // Dividing by samples - 1 makes the first entry 0 and the last exactly 1. A single
            // sample would divide by zero, so it stands for the top of the curve and holds just
            // the gain.
            double x = samples > 1 ? static_cast<double>(i) / (samples - 1) : 1.0;
            // With 3 samples, gain 0.5 and exponent 2, x runs 0, 0.5, 1 and the entries are 0,
            // 0.125, 0.5. The limits on gain and exponent above keep every entry within 0 to 1.
            values.push_back(static_cast<float>(gain[c] * std::pow(x, exponent)));
        }
        table[names[c]] = values;
    }
    return table;
}

// The request for a command line, or UsageError.
Json requestFor(const std::string& command, const std::vector<std::string>& a) {
    // Used as "return need(...), Json{...}": the comma operator finishes the left side first, so
    // the count is checked before a[0] or a[1] is read. Keep that order when adding a command.
    auto need = [&](std::size_t lo, std::size_t hi) {
        if (a.size() < lo || a.size() > hi) throw UsageError{"wrong number of arguments for \"" + command + "\""};
    };
    // Concerns are asked before the built-in commands, and the first that returns a request wins,
    // so a concern that accepts a built-in name hides the built-in. Their std::invalid_argument is
    // turned into UsageError, which is what runCommandLine catches.
    try {  // the words of the concerns (Finder tint, iPads, Spaces, ...)
        for (const auto& words : platform::sim::concernWords())
            if (auto request = words.request(command, a)) return *request;
    } catch (const std::invalid_argument& e) {
        throw UsageError{e.what()};
    }
    if (command == "displays") return need(0, 0), Json{{"op", "admin.displays"}};
    if (command == "state") return need(0, 0), Json{{"op", "admin.state"}};
    if (command == "modes") return need(1, 1), Json{{"op", "admin.modes"}, {"display", a[0]}};
    if (command == "plug") {
        need(1, 2);
        if (a.size() == 2 && a[1] != "--new-id") throw UsageError{"unknown option \"" + a[1] + "\""};
        // A second word can only be --new-id after the check above, so the count alone tells
        // whether it was given.
        return Json{{"op", "admin.plug"}, {"display", a[0]}, {"newID", a.size() == 2}};
    }
    if (command == "unplug") return need(1, 1), Json{{"op", "admin.unplug"}, {"display", a[0]}};
    if (command == "move")
        return need(3, 3), Json{{"op", "admin.move"}, {"display", a[0]}, {"x", parseNumber<std::int32_t>(a[1], "x")},
                                {"y", parseNumber<std::int32_t>(a[2], "y")}};
    if (command == "set-mode")
        return need(2, 2), Json{{"op", "admin.set-mode"}, {"display", a[0]}, {"modeID", parseNumber<std::int32_t>(a[1], "mode id")}};
    if (command == "mirror") return need(2, 2), Json{{"op", "admin.mirror"}, {"display", a[0]}, {"source", a[1]}};
    if (command == "unmirror") return need(1, 1), Json{{"op", "admin.unmirror"}, {"display", a[0]}};
    if (command == "set-gamma") {
        // Seven words are the display and the three options with a value each. gammaTable gets
        // everything after the display and checks the pairing itself.
        need(1, 7);
        return Json{{"op", "admin.set-gamma"}, {"display", a[0]}, {"table", gammaTable({a.begin() + 1, a.end()})}};
    }
    if (command == "get-gamma") return need(1, 1), Json{{"op", "admin.get-gamma"}, {"display", a[0]}};
    if (command == "reset-gamma") return need(1, 1), Json{{"op", "admin.reset-gamma"}, {"display", a[0]}};
    if (command == "log") {
        need(0, 1);
        if (a.size() == 1 && a[0] != "--clear") throw UsageError{"unknown option \"" + a[0] + "\""};
        return Json{{"op", "admin.log"}, {"clear", a.size() == 1}};
    }
    if (command == "fault") {
        if (a.empty()) throw UsageError{"\"fault\" needs an action"};
        const std::string& action = a[0];
        if (action == "fail") {
            need(3, 4);
            Json r{{"op", "admin.fault"}, {"action", "fail"}, {"target", a[1]}, {"code", parseNumber<std::int32_t>(a[2], "error code")}};
            // The count is left out of the message when it was not given, rather than filled in
            // with a default here.
            if (a.size() == 4) r["count"] = parseNumber<std::int32_t>(a[3], "count");
            return r;
        }
        if (action == "delay") {
            need(3, 4);
            Json r{{"op", "admin.fault"}, {"action", "delay"}, {"target", a[1]}, {"seconds", parseNumber<double>(a[2], "seconds")}};
            if (a.size() == 4) r["count"] = parseNumber<std::int32_t>(a[3], "count");
            return r;
        }
        if (action == "settle")
            return need(2, 2), Json{{"op", "admin.fault"}, {"action", "settle"}, {"seconds", parseNumber<double>(a[1], "seconds")}};
        if (action == "virtual-displays") {
            need(2, 2);
            if (a[1] != "on" && a[1] != "off") throw UsageError{"virtual-displays takes on or off"};
            return Json{{"op", "admin.fault"}, {"action", "virtual-displays"}, {"available", a[1] == "on"}};
        }
        if (action == "clear") return need(1, 1), Json{{"op", "admin.fault"}, {"action", "clear"}};
        throw UsageError{"unknown fault \"" + action + "\""};
    }
    throw UsageError{"unknown command \"" + command + "\""};
}

// Declared early because commandsMode runs it in its forked children, while its definition comes
// after main.
int runCommandLine(int argc, char** argv);

// The words of a command that choose its path through this program: those of
// lower-case letters and hyphens ("--json windows --controls", "input click
// --button left"); numbers, paths and titles are left out.
std::string shapeOf(const Json& words) {
    // ["move", "2", "-10", "0"] gives "move ", since the digits rule out the other words. A
    // display named by letters stays in, so "modes main" and "modes 1" are different shapes. Every
    // word must be a string, which commandsMode checks before calling; get_ref would throw
    // otherwise.
    std::string shape;
    for (const Json& word : words) {
        const std::string& text = word.get_ref<const std::string&>();
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
            continue;
        shape += text + " ";
    }
    return shape;
}

// `commands`: each line of standard input is one command line's words; each
// runs in a child forked from this process, exactly as a separate run of this
// program would (its own connection, output and exit status), without loading
// the program again. Answers come in the order of the lines; ends at the end of
// its input. This process stays single-threaded, as forking requires.
//
// A sanitized child's exit runs the leak check, which costs about as much as
// a short command itself; the checked paths repeat from one command to the
// next. So only the first command of each shape (its words less numbers,
// paths and titles) ends through exit() and is checked; the later ones of that
// shape end at once after their output is flushed.
int commandsMode(const std::string& socket, const char* program) {
    platform::LineSplitter lines;
    std::string line;
    std::set<std::string> checkedShapes;
    // Writes straight to the descriptor, not through stdio, so no unflushed output is left in a
    // buffer that the next forked child would inherit. The result tells whether the write worked.
    auto answer = [](const Json& reply) {
        std::string text = platform::json::compact(reply) + "\n";
        return platform::writeAll(STDOUT_FILENO, text);
    };
    // Answers one line of input. A malformed line gets an answer with exit 2 and the loop goes on;
    // false comes back only when the answer could not be written, which ends commandsMode with
    // status 1.
    auto serve = [&](const std::string& text) {
        auto words = platform::json::parse(text);
        if (!words || !words->is_array()) {
            return answer(Json{{"exit", 2}, {"out", ""}, {"err", "vistrel-sim: a command is a JSON array of words\n"}});
        }
        // Rebuilds a full command line with the program name first. The socket goes before the
        // words of the line, so a --socket within the line is read later and wins. With no socket
        // set, the child looks at the environment itself.
        std::vector<std::string> argumentList{program};
        if (!socket.empty()) argumentList.insert(argumentList.end(), {"--socket", socket});
        for (const Json& word : *words) {
            if (!word.is_string())
                return answer(Json{{"exit", 2}, {"out", ""}, {"err", "vistrel-sim: every word of a command is a string\n"}});
            argumentList.push_back(word.get<std::string>());
        }
        const std::string shape = shapeOf(*words);
        // True when an earlier command had this shape, so this child may skip the check. It is
        // worked out before the fork, so the child sees the state from before its own shape is
        // added.
        const bool checked = checkedShapes.count(shape) > 0;
        auto run = platform::runForked([&] {
            // The pointers refer to the strings in argumentList, which must not change while they
            // are in use. The closing null matches what main receives, and `view` is handed this
            // argv as it is.
            std::vector<char*> argv;
            for (std::string& a : argumentList) argv.push_back(a.data());
            argv.push_back(nullptr);
            const int code = runCommandLine(int(argumentList.size()), argv.data());
            if (!checked) return code;
            // _exit does not flush stdio, so without this the output still buffered in the child
            // would be missing from the answer.
            std::fflush(nullptr);
            ::_exit(code);
        });
        // Recorded in the parent, because a change made in the child would be lost when that
        // process ends.
        checkedShapes.insert(shape);
        if (!run) return answer(Json{{"exit", 1}, {"out", ""}, {"err", "vistrel-sim: " + run.error().message + "\n"}});
        // A child ended by a signal has no exit code of its own, so it is reported as -1 with the
        // number under "signal": after SIGKILL the reply holds "exit": -1 and "signal": 9.
        Json reply{{"exit", run->termination.signal ? -1 : run->termination.exitCode},
                   {"out", run->standardOutput},
                   {"err", run->standardError}};
        if (run->termination.signal) reply["signal"] = *run->termination.signal;
        return answer(reply);
    };
    char buffer[65536];
    for (;;) {
        // A read may end in the middle of a line or bring several, so the bytes go to the splitter
        // and every complete line is answered before the next read. The end of the input and a
        // read error both leave the loop.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.append(std::string_view(buffer, static_cast<std::size_t>(got)));
        while (lines.next(line))
            if (!serve(line)) return 1;
    }
    // Whatever the splitter still holds when the input ends is served as well.
    while (lines.finish(line))
        if (!serve(line)) return 1;
    return 0;
}

}  // namespace

// Looks only for `commands`, and leaves every other command line to runCommandLine, which parses
// it from the start. `commands` must be the last word and is recognised only here; runCommandLine
// has no branch for it.
int main(int argc, char** argv) {
    const char* env = std::getenv(platform::sim::kSocketEnvironmentVariable);
    std::string socket = env ? env : "";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The value is stepped over together with its option, so a socket path of "commands" is
        // not taken for the command. Other options before `commands` are passed over without
        // effect; a line that wants --json has to contain it itself.
        if (arg == "--socket" && i + 1 < argc) socket = argv[++i];
        else if (arg == "commands" && i + 1 == argc) return commandsMode(socket, argv[0]);
        else if (arg.rfind("--", 0) != 0) break;
    }
    return runCommandLine(argc, argv);
}

namespace {

// Runs one command from its words to its exit status, both for main and for the children of
// commandsMode. It reads the environment and the options itself, so it needs nothing prepared by
// the caller.
int runCommandLine(int argc, char** argv) {
    const char* env = std::getenv(platform::sim::kSocketEnvironmentVariable);
    std::string socket = env ? env : "";
    bool asJson = false;
    int i = 1;
    // Options of the program end at the first word that does not begin with "--". Later words
    // belong to the command: "displays --json" passes --json as an argument, which `displays`
    // refuses, while "--json displays" works.
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) socket = argv[++i];
        else if (arg == "--json") asJson = true;
        else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            for (const auto& words : platform::sim::concernWords()) std::fputs(words.usage, stdout);
            std::fputs(kUsageNote, stdout);
            return 0;
        } else if (arg.rfind("--", 0) == 0) return usage("unknown option \"" + arg + "\"");
        else break;
    }
    if (i >= argc) return usage("no command");
    std::string command = argv[i];
    std::vector<std::string> arguments(argv + i + 1, argv + argc);
    // These two are picked out before requestFor, so a concern cannot take their names. They get
    // the socket path rather than a connection, and --json has no effect on them.
    if (command == "screenshot") return platform::sim::screenshotCommand(socket, arguments);
    if (command == "view") return platform::sim::viewCommand(socket, arguments, argc, argv);
    Json request;
    // The request is complete before the connection is tried, so a wrong command line gives status
    // 2 even when no server is running.
    try {
        request = requestFor(command, arguments);
    } catch (const UsageError& e) {
        return usage(e.message);
    }

    Connection connection;
    std::string problem;
    if (!connection.open(socket, problem)) {
        std::fprintf(stderr, "vistrel-sim: %s\n", problem.c_str());
        return 1;
    }
    auto result = connection.request(request, problem);
    if (!result) {
        std::fprintf(stderr, "vistrel-sim: %s\n", problem.c_str());
        return 1;
    }
    // The second kind of refusal: the request was answered with a result, but that result carries
    // an error code. A missing error or 0 means success.
    if (result->contains("error") && (*result)["error"] != 0) {
        std::fprintf(stderr, "vistrel-sim: the window server refused with error %s\n", (*result)["error"].dump().c_str());
        return 1;
    }
    // `state` and `get-gamma` have no text form here, so they print JSON with or without --json.
    bool printsResult = asJson || command == "state" || command == "get-gamma";
    std::string text;
    // request() is called again only to learn whether a concern handles this command; the message
    // it builds is dropped. It must therefore be free of side effects and give the same answer for
    // the same words.
    for (const auto& words : platform::sim::concernWords())
        if (words.request(command, arguments)) {
            printsResult = printsResult || words.printsResult(command, arguments);
            if (!asJson && words.text) text = words.text(command, arguments, *result);
        }
    // A concern's own text comes first, then JSON, then the built-in text forms. With --json the
    // text stays empty, so even `displays` and `log` print JSON. Commands that match no branch,
    // such as `move`, print nothing on success.
    if (!text.empty()) {
        std::printf("%s\n", text.c_str());
    } else if (printsResult) {
        std::printf("%s\n", platform::json::compact(*result).c_str());
    } else if (command == "displays") {
        printDisplays(*result);
    } else if (command == "modes") {
        for (const auto& m : (*result)["modes"]) {
            bool current = m.value("modeID", 0) == result->value("current", 0);
            // The current mode is starred and the flags follow the mode text, for example "*12
            // 1440x900 @2x 60Hz native". A missing "usable" counts as usable, so only an explicit
            // false is marked.
            std::string flags;
            if (m.value("ioFlags", 0u) & platform::kDisplayModeNativeFlag) flags += " native";
            if (!m.value("usable", true)) flags += " unusable";
            if (m.value("duplicateLowResolution", false)) flags += " duplicate-low-resolution";
            std::printf("%s%d  %s%s\n", current ? "*" : " ", m.value("modeID", 0), modeText(m).c_str(), flags.c_str());
        }
    } else if (command == "log") {
        for (const auto& line : (*result)["lines"]) std::printf("%s\n", line.get<std::string>().c_str());
    } else if (command == "plug") {
        std::printf("plugged in as display %u\n", result->value("display", 0u));
    }
    return 0;
}

}  // namespace

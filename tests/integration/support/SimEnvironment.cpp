#include "tests/integration/support/SimEnvironment.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/Files.h"

extern char** environ;

namespace integration {

namespace files = platform::files;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string fromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

std::string bundleDir() { return fromEnvironment("VISTREL_BUNDLE_DIR"); }
std::string binaryDir() { return fromEnvironment("VISTREL_BINARY_DIR"); }
std::string helperPath(const std::string& name) { return bundleDir() + "/Contents/Helpers/" + name; }
std::string mainProgramPath(const std::string& name) { return bundleDir() + "/Contents/MacOS/" + name; }
std::string toolPath(const std::string& name) { return binaryDir() + "/bin/" + name; }

// ---- ChildProcess ---------------------------------------------------------------

std::unique_ptr<ChildProcess> spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                                           const std::map<std::string, std::string>& environment) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : environment) merged[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : merged) envText.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    child->pid_ = pid;
    child->in_ = in[1];
    child->out_ = out[0];
    child->err_ = err[0];
    ::fcntl(child->out_, F_SETFL, O_NONBLOCK);
    ::fcntl(child->err_, F_SETFL, O_NONBLOCK);
    return child;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !finished_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

bool ChildProcess::pump(double deadline) {
    while (out_ >= 0 || err_ >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
        if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
        double left = deadline - now();
        if (left <= 0) return true;
        int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                if (fds[i].fd == out_) {
                    outBuffer_.append(buf, static_cast<std::size_t>(got));
                    for (std::size_t nl; (nl = outBuffer_.find('\n')) != std::string::npos;) {
                        lines_.push_back(outBuffer_.substr(0, nl));
                        outBuffer_.erase(0, nl + 1);
                    }
                    return true;  // let the caller look at new lines
                }
                errText_.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                bool isOut = fds[i].fd == out_;
                if (isOut && !outBuffer_.empty()) {
                    lines_.push_back(outBuffer_);
                    outBuffer_.clear();
                }
                ::close(fds[i].fd);
                (isOut ? out_ : err_) = -1;
            }
        }
    }
    return false;
}

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match, double deadline) {
    double end = now() + deadline;
    for (;;) {
        for (; consumed_ < lines_.size(); ++consumed_)
            if (match(lines_[consumed_])) return lines_[consumed_++];
        if (now() >= end) return std::nullopt;
        if (!pump(end) && consumed_ >= lines_.size()) return std::nullopt;
    }
}

bool ChildProcess::write(const std::string& bytes) {
    if (in_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::closeStandardInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void ChildProcess::signal(int signalNumber) {
    if (pid_ > 0 && !finished_) ::kill(pid_, signalNumber);
}

bool ChildProcess::running() {
    if (finished_) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        RunResult result;
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        finished_ = result;
        return false;
    }
    return true;
}

RunResult ChildProcess::wait(double deadline) {
    double end = now() + deadline;
    while (pump(end) && now() < end) {
    }
    while (running() && now() < end) {
        pollfd none{};
        ::poll(&none, 0, 5);  // waiting for the exit status, bounded by the deadline
    }
    RunResult result;
    if (!finished_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        result.timedOut = true;
        result.signal = SIGKILL;
        finished_ = result;
    } else {
        result = *finished_;
    }
    pump(now());
    result.lines = lines_;
    result.standardError = errText_;
    return result;
}

// ---- SimEnvironment ------------------------------------------------------------------

platform::Result<std::unique_ptr<SimEnvironment>> SimEnvironment::start(const std::string& scenario, double deadline) {
    auto folder = files::makeTemporaryFolder("vistrel-sim");
    if (!folder) return folder.error();
    std::unique_ptr<SimEnvironment> env(new SimEnvironment());
    env->folder_ = *folder;
    for (const char* sub : {"/run", "/home", "/tmp", "/runtime", "/home/.config"})
        if (::mkdir((env->folder_ + sub).c_str(), 0700) != 0)
            return platform::Error("cannot prepare " + env->folder_ + sub + ": " + std::strerror(errno));
    env->socket_ = env->folder_ + "/run/sim.sock";
    std::string server = toolPath("vistrel-sim-server");
    if (!files::isExecutable(server))
        return platform::Error("no vistrel-sim-server at " + server + " (is VISTREL_BINARY_DIR set?)");
    env->server_ = spawnProcess(server, {"--scenario", scenario, "--socket", env->socket_, "--quiet"}, env->environment());
    if (!env->server_) return platform::Error("cannot start " + server);
    if (!env->server_->waitForLine([](const std::string& l) { return l == "ready"; }, deadline)) {
        auto result = env->server_->wait(1);
        return platform::Error("vistrel-sim-server did not get ready: " + result.standardError);
    }
    return env;
}

SimEnvironment::~SimEnvironment() {
    if (server_) stopServer(5);
    if (!folder_.empty()) (void)files::removeAll(folder_);
}

std::map<std::string, std::string> SimEnvironment::environment() const {
    return {{"VISTREL_SIM_SOCKET", socket_},
            {"HOME", folder_ + "/home"},
            {"TMPDIR", folder_ + "/tmp"},
            {"VISTREL_TMPDIR", folder_ + "/tmp"},
            {"XDG_CONFIG_HOME", folder_ + "/home/.config"},
            {"XDG_RUNTIME_DIR", folder_ + "/runtime"}};
}

RunResult SimEnvironment::run(const std::string& program, const std::vector<std::string>& arguments, double deadline,
                              const std::string& input) const {
    auto child = spawn(program, arguments);
    if (!child) return RunResult{};
    if (!input.empty()) child->write(input);
    child->closeStandardInput();
    return child->wait(deadline);
}

RunResult SimEnvironment::sim(const std::vector<std::string>& arguments, double deadline) const {
    return run(toolPath("vistrel-sim"), arguments, deadline);
}

std::unique_ptr<ChildProcess> SimEnvironment::spawn(const std::string& program, const std::vector<std::string>& arguments) const {
    return spawnProcess(program, arguments, environment());
}

int SimEnvironment::stopServer(double deadline) {
    if (!server_) return -1;
    server_->signal(SIGTERM);
    RunResult result = server_->wait(deadline);
    server_.reset();
    return result.exitCode;
}

bool waitUntil(const std::function<bool()>& done, double deadline) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        struct timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

}  // namespace integration

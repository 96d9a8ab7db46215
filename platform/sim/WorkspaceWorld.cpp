// The workspace concern: "workspace.*" and the client. Applications are
// opened by the client itself (the new process inherits the window server's
// socket); the world logs what was opened.
#include <cerrno>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/ShellConcerns.h"
#include "platform/workspace/Workspace.h"

namespace platform::sim {

namespace {

// Turns each Workspace call into one request to the world through core_. The calls that return a
// bool check a.ok() before touching the result, and a result without the expected key also reads
// as false.
class ClientWorkspace final : public Workspace {
public:
    explicit ClientWorkspace(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    // The request goes out before the launch starts, so the action log shows the application even
    // when the launch then fails. Its reply is ignored: the outcome reaches the caller only
    // through completed.
    void openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                         std::function<void(Status)> completed) override {
        Json args = arguments;
        (void)core_->call("workspace.opened", Json{{"path", bundlePath}, {"arguments", args}});
        RunLoop& loop = core_->system().mainRunLoop();
        // The status is posted to the main run loop, so completed runs there and not inside the
        // launcher's callback. The loop is captured by reference and has to outlive the launch;
        // completed is copied and may be empty.
        openApplicationDetached(bundlePath, arguments, [&loop, completed](Status status) {
            loop.post([completed, status] {
                if (completed) completed(status);
            });
        });
    }
    bool openURL(const std::string& url) override {
        auto a = core_->call("workspace.open-url", Json{{"url", url}});
        return a.ok() && a.result->value("opened", false);
    }
    bool activateApplication(pid_t pid) override {
        auto a = core_->call("workspace.activate", Json{{"pid", pid}});
        return a.ok() && a.result->value("activated", false);
    }
    bool revealFile(const std::string& path) override {
        auto a = core_->call("workspace.reveal", Json{{"path", path}});
        return a.ok() && a.result->value("revealed", false);
    }
    bool canComposeMail(const MailDraft& draft) override {
        // Only the number of attachments is sent; the handler below ignores it and answers from
        // the mail flag alone.
        auto a = core_->call("workspace.can-compose-mail", Json{{"attachments", draft.attachments.size()}});
        return a.ok() && a.result->value("available", false);
    }
    bool composeMail(const MailDraft& draft) override {
        Json recipients = draft.recipients;
        Json attachments = draft.attachments;
        auto a = core_->call("workspace.compose-mail", Json{{"recipients", recipients}, {"subject", draft.subject},
                                                             {"text", draft.text}, {"attachments", attachments}});
        return a.ok() && a.result->value("composed", false);
    }

private:
    std::shared_ptr<ClientCore> core_;
};

// Puts a space before each argument, strings bare and other values as JSON text: ["-n", 3] gives "
// -n 3". An empty array gives "", so the log line runs straight on to " by=".
std::string quoted(const Json& arguments) {
    std::string out;
    for (const auto& a : arguments) out += " " + (a.is_string() ? a.get<std::string>() : a.dump());
    return out;
}

}  // namespace

// The mail flag lives in a shared_ptr because the handlers outlast this function and three of them
// share it: what "admin.mail" sets, the next can-compose or compose request sees. It starts off
// when the scenario has no "mail".
void installWorkspaceConcern(World& world, const ScenarioField& scenario) {
    // Whether a mail account and application take composed mail ("mail": true).
    auto mail = std::make_shared<bool>(scenario.has("mail") && scenario["mail"].boolean());
    world.addHandler("workspace.reveal", [](HandlerContext& c, const Json& m) {
        std::string path = requireString(m, "path");
        // F_OK asks only whether the path exists on the real file system. The request is logged
        // either way.
        bool exists = ::access(path.c_str(), F_OK) == 0;
        c.world.log("reveal " + path + " by=" + c.world.processName(c.connection));
        return Json{{"revealed", exists}};
    });
    world.addHandler("workspace.can-compose-mail", [mail](HandlerContext&, const Json&) {
        return Json{{"available", *mail}};
    });
    world.addHandler("workspace.compose-mail", [mail](HandlerContext& c, const Json& m) {
        // With mail off, the request is refused before its fields are read, and nothing is logged.
        if (!*mail) return Json{{"composed", false}};
        std::string to;
        // Joins the recipients with commas, so two entries "a" and "b" become "a,b". An entry that
        // is not a string throws a JSON exception, which World::handle turns into a failure reply.
        for (const auto& r : requireArray(m, "recipients")) to += (to.empty() ? "" : ",") + r.get<std::string>();
        c.world.log("compose-mail to=" + to + " subject=" + requireString(m, "subject") +
                    " attachments=" + std::to_string(requireArray(m, "attachments").size()) +
                    " by=" + c.world.processName(c.connection));
        return Json{{"composed", true}};
    });
    world.addHandler("admin.mail", [mail](HandlerContext& c, const Json& m) {
        *mail = m.value("on", false);
        c.world.log(std::string("mail ") + (*mail ? "on" : "off"));
        return Json{{"error", 0}};
    });
    world.addHandler("workspace.opened", [](HandlerContext& c, const Json& m) {
        std::string path = requireString(m, "path");
        const Json& arguments = requireArray(m, "arguments");
        c.world.log("open-application " + path + quoted(arguments) + " by=" + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("workspace.open-url", [](HandlerContext& c, const Json& m) {
        std::string url = requireString(m, "url");
        c.world.log("open-url " + url + " by=" + c.world.processName(c.connection));
        return Json{{"opened", true}};
    });
    world.addHandler("workspace.activate", [](HandlerContext& c, const Json& m) {
        std::int32_t pid = requireInt32(m, "pid");
        // Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists
        // but may not be signalled. The pid > 0 test matters because kill treats 0 and negative
        // values as groups of processes, so pid 0 would count as running.
        bool running = pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
        c.world.log("activate-application pid=" + std::to_string(pid) + " by=" + c.world.processName(c.connection));
        if (running) activateProcess(c.world, pid);
        return Json{{"activated", running}};
    });
}

void installWorkspaceClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<Workspace>(std::make_shared<ClientWorkspace>(core));
}

}  // namespace platform::sim

#pragma once
// The state of one open feedback window: the record the form edits, the
// stage of sending, and the report bytes previewed or sent. Main thread;
// `changed` runs after every change the form shows.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "CorvaneBetaKit/core/BetaFeedback.h"
#include "CorvaneBetaKit/core/ReportDelivery.h"

namespace corvane {

class FeedbackModel : public std::enable_shared_from_this<FeedbackModel> {
public:
    struct Stage {
        enum class Kind { sent, failed, editing, sending };
        Kind kind = Kind::editing;
        std::string reportID;                // sent
        std::optional<BetaSendError> error;  // failed
        bool operator==(const Stage&) const = default;
        static Stage editing() { return {}; }
        static Stage sending() { return {Kind::sending, {}, std::nullopt}; }
        static Stage sent(std::string id) { return {Kind::sent, std::move(id), std::nullopt}; }
        static Stage failed(BetaSendError error) { return {Kind::failed, {}, std::move(error)}; }
    };
    // How reports go out; the real upload and mail fallback unless a test
    // replaces them.
    struct Delivery {
        std::function<void(const std::string& report, const std::string& endpoint, const std::string& key,
                           std::function<void(BetaSendResult)> completion)>
            upload;
        std::function<void(const std::string& report, const BetaConfiguration&, const std::string& subject)> mail;
    };

    FeedbackModel(BetaConfiguration config, BetaFeedback feedback, Delivery delivery = {});

    const BetaConfiguration config;
    const BetaFeedback& feedback() const { return feedback_; }
    // The form's edits; the stage stays as it is.
    void edit(const std::function<void(BetaFeedback&)>& change);
    const Stage& stage() const { return stage_; }
    const std::optional<std::string>& preview() const { return preview_; }
    void dismissPreview();
    const std::optional<std::string>& lastSent() const { return lastSent_; }

    void showPreview();
    void send();
    void sendByEmail();

    std::function<void()> changed;

private:
    std::string build() const;
    void notify();
    BetaFeedback feedback_;
    Stage stage_;
    std::optional<std::string> preview_;
    std::optional<std::pair<BetaFeedback, std::string>> shown_;
    std::optional<std::string> lastSent_;
    std::optional<BetaFeedback> sentFeedback_;  // the record of the last attempt
    Delivery delivery_;
};

}  // namespace corvane

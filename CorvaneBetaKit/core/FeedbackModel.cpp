#include "CorvaneBetaKit/core/FeedbackModel.h"

#include <QString>

#include "CorvaneBetaKit/core/ReportBuilder.h"
#include "platform/core/Clock.h"
#include "platform/core/System.h"

namespace corvane {

FeedbackModel::FeedbackModel(BetaConfiguration configuration, BetaFeedback feedback, Delivery delivery)
    : config(std::move(configuration)), feedback_(std::move(feedback)), delivery_(std::move(delivery)) {
    if (!delivery_.upload) delivery_.upload = uploadReport;
    if (!delivery_.mail) delivery_.mail = mailReport;
}

void FeedbackModel::notify() {
    if (changed) changed();
}

void FeedbackModel::edit(const std::function<void(BetaFeedback&)>& change) {
    change(feedback_);
    notify();
}

void FeedbackModel::dismissPreview() {
    preview_.reset();
    notify();
}

std::string FeedbackModel::build() const {
    const platform::WallTime now = platform::System::current().clock().wallReading();
    return ReportBuilder::report(feedback_, config, now, BetaScrubber::current());
}

void FeedbackModel::showPreview() {
    std::string bytes = build();
    shown_ = std::make_pair(feedback_, bytes);
    preview_ = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
    notify();
}

void FeedbackModel::send() {
    if (!canSend(feedback_)) return;
    if (stage_.kind == Stage::Kind::sending) return;
    // Exactly what the tester saw goes out while the record is unchanged.
    std::string bytes = shown_ && shown_->first == feedback_ ? shown_->second : build();
    lastSent_ = bytes;
    sentFeedback_ = feedback_;
    stage_ = Stage::sending();
    BetaLog::event("beta.feedback_send", {{"diagnostics", feedback_.includeDiagnostics}});
    notify();
    // The upload holds the model until it ends; a closed window's result changes nothing visible.
    auto self = shared_from_this();
    delivery_.upload(bytes, config.endpoint, config.appKey, [self](BetaSendResult result) {
        self->stage_ = result.ok() ? Stage::sent(result.reportID) : Stage::failed(*result.error);
        self->notify();
    });
}

void FeedbackModel::sendByEmail() {
    // The mail's report agrees with its subject: the bytes of the last attempt
    // only while the record is still the one that was sent.
    std::string bytes = lastSent_ && sentFeedback_ && *sentFeedback_ == feedback_ ? *lastSent_ : build();
    std::string subject = "[" + config.appName + " beta] " + std::string(title(feedback_.kind)) + ": " + trimmedSummary(feedback_);
    delivery_.mail(bytes, config, subject);
}

}  // namespace corvane

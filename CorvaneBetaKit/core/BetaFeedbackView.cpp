/*
 * Shows the feedback form and the thank-you screen, and keeps both in step with a FeedbackModel.
 * Data runs in a circle: a widget's handler edits the model, the model calls `changed`, and
 * refresh() writes the model's state back into the widgets. build() creates the widgets once,
 * before the first refresh(), which relies on the order in which they were added. Two guards keep
 * the circle sound: `refreshing_` stops handlers from answering the view's own writes, and
 * `alive_` stops callbacks that outlast the view.
 */
#include "CorvaneBetaKit/core/BetaFeedbackView.h"

#include <QCheckBox>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <cmath>

#include "CorvaneBetaKit/core/BetaMarks.h"
#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/BetaWidgets.h"
#include "CorvaneBetaKit/core/PreviewSheet.h"
#include "CorvaneBetaKit/core/TextCut.h"
#include "platform/ui/Application.h"
#include "platform/ui/Symbols.h"

namespace corvane {

namespace {

// A kit symbol as a view.
class SymbolView : public QWidget {
public:
    SymbolView(std::string name, const BetaColour& colour, int side, QWidget* parent)
        : QWidget(parent), name_(std::move(name)), colour_(colour) {
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colour is resolved at each paint, so a repaint is enough to follow a change between
        // light and dark.
        platform::ui::drawSymbol(painter, name_, QRectF(rect()), colour_.resolve(drawsDark(this)));
    }

private:
    std::string name_;
    // Held by reference, so the colour must outlive the view; a temporary would dangle.
    const BetaColour& colour_;
};

// A link-like button: accent text, the pointing hand pushed while hovered.
class LinkButton : public QLabel {
public:
    LinkButton(const QString& text, std::function<void()> action, QWidget* parent) : QLabel(text, parent), action_(std::move(action)) {
        setFont(betaFont(11.5, 500));
        setAttribute(Qt::WA_Hover);
    }

protected:
    void enterEvent(QEnterEvent*) override {
        // The cursor goes onto a stack the whole application shares, so this push needs exactly
        // one matching pop.
        platform::ui::Application::shared().pushCursor(platform::ui::CursorKind::pointingHand);
        pushed_ = true;
    }
    void leaveEvent(QEvent*) override { pop(); }
    void hideEvent(QHideEvent*) override { pop(); }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (action_) action_();
    }

private:
    // Leaving and hiding can both follow a single enter. The flag lets only the first of them pop,
    // so the second can't take off a cursor that someone else pushed. Hiding has to count as well,
    // or the hand could remain after the link has gone.
    void pop() {
        if (pushed_) platform::ui::Application::shared().popCursor();
        pushed_ = false;
    }
    std::function<void()> action_;
    bool pushed_ = false;
};

// Installs the layout on `owner`, which must not have one yet. row() below gives a layout without
// an owner, which the caller has to add to another layout.
QVBoxLayout* column(QWidget* owner, int spacing, int margin = 0) {
    auto* layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margin, margin, margin, margin);
    return layout;
}

QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(spacing);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

const char* kindSymbol(BetaFeedback::Kind kind) {
    switch (kind) {
        case BetaFeedback::Kind::problem: return "exclamationmark.triangle";
        case BetaFeedback::Kind::confusing: return "questionmark.circle";
        case BetaFeedback::Kind::idea: return "lightbulb";
        case BetaFeedback::Kind::love: return "heart";
    }
    return "";
}

std::string placeholder(BetaFeedback::Kind kind, const std::string& appName) {
    switch (kind) {
        case BetaFeedback::Kind::problem: return "What happened, and what did you expect to happen?";
        case BetaFeedback::Kind::confusing: return "What were you trying to do, and what got in the way?";
        case BetaFeedback::Kind::idea: return "What would you like " + appName + " to do?";
        case BetaFeedback::Kind::love: return "What do you like? It helps us keep it.";
    }
    return {};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains `from`
    // isn't replaced again and the loop ends. `from` must not be empty: an empty text is found at
    // every position and the loop would never finish.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// Gives the box its layout, which also makes the field a child of the box, so it may run only once
// for each box.
void styleField(QLineEdit* field, BetaBox* box) {
    field->setFrame(false);
    field->setFont(betaFont(13, 340));
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->addWidget(field);
    box->setMinimumHeight(32);
}

}  // namespace

BetaFeedbackView::BetaFeedbackView(std::shared_ptr<FeedbackModel> model, std::function<void()> close, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), close_(std::move(close)) {
    setMinimumSize(520, 520);
    build();
    // Only the lifetime of `alive_` matters, not its number. The handler holds a weak pointer, so
    // it can tell that the view is gone before it touches `this`.
    std::weak_ptr<int> alive = alive_;
    // The model has one `changed` handler, and this assignment replaces whatever was there, so a
    // model serves one view at a time.
    model_->changed = [this, alive] {
        if (!alive.expired()) refresh();
    };
    // Shows what the model already holds, such as feedback that starts after a crash; until now
    // the title and messages are empty.
    refresh();
}

BetaFeedbackView::~BetaFeedbackView() {
    // Expires the weak pointers first, so a handler or sheet callback that still runs from here on
    // returns without using the view.
    alive_.reset();
    model_->changed = nullptr;
}

// Runs once, from the constructor. Texts made here from the configuration, such as the diagnostics
// paragraphs and the promise, are fixed from then on; those that depend on the feedback or the
// stage are left to refresh().
void BetaFeedbackView::build() {
    const BetaConfiguration& config = model_->config;
    // refresh() picks screens by number, so the order of adding is fixed: the form is 0 and the
    // thank-you screen 1.
    screens_ = new QStackedLayout(this);

    // ---- The form screen -----------------------------------------------
    auto* formScreen = new QWidget;
    auto* formColumn = column(formScreen, 0);
    parts_.scroll = new QScrollArea;
    parts_.scroll->setFrameShape(QFrame::NoFrame);
    parts_.scroll->setWidgetResizable(true);
    parts_.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    parts_.scroll->setWidget(body);
    // The window's background shows through (setWidget turns filling on).
    body->setAutoFillBackground(false);
    parts_.scroll->setAutoFillBackground(false);
    parts_.scroll->viewport()->setAutoFillBackground(false);
    auto* sections = column(body, 22, 24);

    auto sectionLabel = [](const QString& text, QWidget* parent) {
        return new KitLabel(text, 13, 500, betaTextColour, parent);
    };

    // Header.
    auto* header = row(14);
    auto* mark = new BetaMakerMark(config.maker.mark, body);
    mark->setFixedSize(44, 44);
    header->addWidget(mark, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(new KitLabel("BETA FEEDBACK", 11, 500, betaAccentColour, body, 1.1));
    parts_.title = new KitLabel("", 20, 517, betaTextColour, body, -0.4);
    titles->addWidget(parts_.title);
    header->addLayout(titles, 1);
    sections->addLayout(header);

    // Kind.
    auto* kindSection = new QVBoxLayout;
    kindSection->setSpacing(8);
    kindSection->addWidget(sectionLabel("What kind?", body));
    auto* kinds = row(8);
    // The buttons are stored in the order of `allKinds`, and refresh() pairs the two lists by
    // index. The severities below work the same way with `allSeverities`.
    for (BetaFeedback::Kind kind : allKinds) {
        auto* choice = new BKChoice(q(std::string(title(kind))), std::string(kindSymbol(kind)), false,
                                    [this, kind] { model_->edit([kind](BetaFeedback& f) { f.kind = kind; }); }, body);
        parts_.kinds.push_back(choice);
        kinds->addWidget(choice);
    }
    kinds->addStretch(1);
    kindSection->addLayout(kinds);
    sections->addLayout(kindSection);

    // Severity, for problems only.
    parts_.severitySection = new QWidget(body);
    auto* severityColumn = column(parts_.severitySection, 8);
    severityColumn->addWidget(sectionLabel("How bad?", parts_.severitySection));
    auto* severities = row(8);
    for (BetaFeedback::Severity severity : allSeverities) {
        auto* choice = new BKChoice(q(std::string(title(severity))), std::nullopt, false,
                                    [this, severity] {
                                        model_->edit([severity](BetaFeedback& f) {
                                            // A second click on the chosen severity takes it back:
                                            // with "Minor" chosen, "Minor" leaves none and
                                            // "Annoying" switches to that. This is the way back to
                                            // no answer, since the field is optional.
                                            if (f.severity == severity) f.severity.reset();
                                            else f.severity = severity;
                                        });
                                    },
                                    parts_.severitySection);
        parts_.severities.push_back(choice);
        severities->addWidget(choice);
    }
    severities->addStretch(1);
    severityColumn->addLayout(severities);
    sections->addWidget(parts_.severitySection);

    // Summary.
    auto* summarySection = new QVBoxLayout;
    summarySection->setSpacing(8);
    summarySection->addWidget(sectionLabel("Summary", body));
    auto* summaryBox = new BetaBox(betaFieldColour, 8, body);
    parts_.summary = new QLineEdit(summaryBox);
    parts_.summary->setPlaceholderText("One line, in your own words");
    styleField(parts_.summary, summaryBox);
    // textEdited reports the user's typing but not setText(), so refresh() can write to this field
    // without setting off another edit. The e-mail field relies on the same thing.
    connect(parts_.summary, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_->edit([&](BetaFeedback& f) { f.summary = text.toStdString(); });
    });
    summarySection->addWidget(summaryBox);
    parts_.summaryLimit = new KitLabel("Please keep the summary to " + QString::number(BetaFeedback::summaryLimit) +
                                           " characters; the rest can go below.",
                                       11.5, 400, betaWarningColour, body);
    parts_.summaryLimit->setWordWrap(true);
    summarySection->addWidget(parts_.summaryLimit);
    sections->addLayout(summarySection);

    // Details.
    auto* detailsSection = new QVBoxLayout;
    detailsSection->setSpacing(8);
    detailsSection->addWidget(sectionLabel("Tell us more", body));
    auto* detailsBox = new BetaBox(betaFieldColour, 8, body);
    detailsBox->setMinimumHeight(142);
    auto* detailsLayout = new QGridLayout(detailsBox);
    detailsLayout->setContentsMargins(6, 6, 6, 6);
    parts_.details = new QPlainTextEdit(detailsBox);
    parts_.details->setFrameShape(QFrame::NoFrame);
    parts_.details->setFont(betaFont(13, 340));
    parts_.details->viewport()->setAutoFillBackground(false);
    parts_.details->setFixedHeight(130);
    parts_.detailsPlaceholder = new KitLabel("", 13, 340, betaMutedTextColour, detailsBox);
    // The placeholder shares a grid cell with the editor and lies on top of it. Without this, a
    // click on its words would not reach the editor.
    parts_.detailsPlaceholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    parts_.detailsPlaceholder->setContentsMargins(5, 0, 5, 0);
    detailsLayout->addWidget(parts_.details, 0, 0);
    detailsLayout->addWidget(parts_.detailsPlaceholder, 0, 0, Qt::AlignTop | Qt::AlignLeft);
    connect(parts_.details, &QPlainTextEdit::textChanged, this, [this] {
        // Unlike textEdited, textChanged also fires for setPlainText(), so refresh() would trigger
        // an edit of the model from inside its own update. The flag breaks that loop.
        if (refreshing_) return;
        std::string text = parts_.details->toPlainText().toStdString();
        model_->edit([&](BetaFeedback& f) { f.details = text; });
    });
    detailsSection->addWidget(detailsBox);
    sections->addLayout(detailsSection);

    // E-mail.
    auto* emailSection = new QVBoxLayout;
    emailSection->setSpacing(8);
    emailSection->addWidget(sectionLabel("Sign up for news (optional)", body));
    auto* emailBox = new BetaBox(betaFieldColour, 8, body);
    parts_.email = new QLineEdit(emailBox);
    parts_.email->setPlaceholderText("you@example.invalid");
    styleField(parts_.email, emailBox);
    connect(parts_.email, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_->edit([&](BetaFeedback& f) { f.email = text.toStdString(); });
    });
    emailSection->addWidget(emailBox);
    parts_.emailMessage = new KitLabel("", 11.5, 400, betaMutedTextColour, body);
    parts_.emailMessage->setWordWrap(true);
    emailSection->addWidget(parts_.emailMessage);
    sections->addLayout(emailSection);

    // Diagnostics card.
    auto* card = new BetaBox(betaSurfaceColour, 12, body);
    auto* cardColumn = column(card, 10, 14);
    parts_.diagnostics = new KitCheckBox("Include diagnostic information", card);
    parts_.diagnostics->setFont(betaFont(13, 500));
    connect(parts_.diagnostics, &QCheckBox::toggled, this, [this](bool on) {
        // toggled fires for setChecked() as well, so a write from refresh() must be ignored here
        // too.
        if (refreshing_) return;
        model_->edit([on](BetaFeedback& f) { f.includeDiagnostics = on; });
    });
    cardColumn->addWidget(parts_.diagnostics);
    auto* paragraphs = new QVBoxLayout;
    paragraphs->setSpacing(8);
    paragraphs->setContentsMargins(20, 0, 0, 0);
    std::string app = config.appName;
    // Only a paragraph with a heading becomes rich text and carries its heading and rest as
    // separate fields. The lambda captures by reference, so it must not be kept beyond build().
    auto paragraph = [&](const QString& heading, const QString& rest) {
        auto* label = new KitLabel(rest, 11.5, 400, betaMutedTextColour, card);
        if (!heading.isEmpty()) {
            label->setTextFormat(Qt::RichText);
            label->heading = heading;
            label->rest = rest;
        }
        label->setWordWrap(true);
        paragraphs->addWidget(label);
    };
    paragraph({}, q("Adds " + app + "\u2019s own activity log from the last 3 days, plus any crash reports from " + app +
                    ". It helps us find and fix problems."));
    paragraph("What\u2019s included:",
              q(" the app version, your macOS version, your type of Mac, the options you\u2019ve chosen in " + app +
                ", and a record of what " + app + " did, such as \u201cexport started\u201d or \u201cexport failed: error 12\u201d."));
    paragraph("What\u2019s never included:", q(" " + config.maker.neverIncluded));
    cardColumn->addLayout(paragraphs);
    // The click only asks the model for a preview. The sheet itself is opened by refresh(), once
    // the model holds the text.
    auto* link = new LinkButton("Show exactly what will be sent", [this] { model_->showPreview(); }, card);
    link->setContentsMargins(20, 0, 0, 0);
    parts_.previewLink = link;
    cardColumn->addWidget(link);
    sections->addWidget(card);

    // Promise.
    auto* promise = new KitLabel(q(replaced(config.maker.reportsPromise, "{app}", app)), 11.5, 400, betaMutedTextColour, body);
    promise->setWordWrap(true);
    sections->addWidget(promise);
    sections->addStretch(1);

    formColumn->addWidget(parts_.scroll, 1);
    formColumn->addWidget(new Divider(formScreen));

    // Bottom row: editing and sending.
    editingRow_ = new QWidget(formScreen);
    auto* editing = new QHBoxLayout(editingRow_);
    editing->setContentsMargins(24, 14, 24, 14);
    editing->setSpacing(10);
    auto* sendingIndicator = new QWidget(editingRow_);
    auto* indicatorRow = new QHBoxLayout(sendingIndicator);
    indicatorRow->setContentsMargins(0, 0, 0, 0);
    indicatorRow->setSpacing(10);
    indicatorRow->addWidget(new Spinner(sendingIndicator));
    indicatorRow->addWidget(new KitLabel("Sending\u2026", 11.5, 400, betaMutedTextColour, sendingIndicator));
    parts_.sendingIndicator = sendingIndicator;
    editing->addWidget(sendingIndicator);
    editing->addStretch(1);
    parts_.cancel = new BetaButton("Cancel", BetaButton::Kind::secondary, editingRow_);
    parts_.cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(parts_.cancel, &QAbstractButton::clicked, this, [this] {
        // The close callback is optional; without one the button does nothing.
        if (close_) close_();
    });
    editing->addWidget(parts_.cancel);
    parts_.send = new BetaButton("Send", BetaButton::Kind::primary, editingRow_);
    parts_.send->setShortcut(QKeySequence(Qt::Key_Return));
    connect(parts_.send, &QAbstractButton::clicked, this, [this] { model_->send(); });
    editing->addWidget(parts_.send);
    formColumn->addWidget(editingRow_);

    // Bottom row: failed.
    failedRow_ = new QWidget(formScreen);
    auto* failed = new QHBoxLayout(failedRow_);
    failed->setContentsMargins(24, 14, 24, 14);
    failed->setSpacing(10);
    parts_.failure = new KitLabel("", 11.5, 400, betaWarningColour, failedRow_);
    parts_.failure->setWordWrap(true);
    // Leaves room for three lines, rounded up so the last isn't shaved: a line spacing of 14.2
    // gives 42.6 and so 43 pixels. The height is worked out once, so a later change of font needs
    // it worked out again.
    parts_.failure->setMaximumHeight(static_cast<int>(std::ceil(QFontMetricsF(parts_.failure->font()).lineSpacing() * 3)));
    failed->addWidget(parts_.failure, 1);
    failed->addSpacing(8);
    parts_.sendByEmail = new BetaButton("Send by email instead", BetaButton::Kind::secondary, failedRow_);
    connect(parts_.sendByEmail, &QAbstractButton::clicked, this, [this] { model_->sendByEmail(); });
    failed->addWidget(parts_.sendByEmail);
    parts_.tryAgain = new BetaButton("Try again", BetaButton::Kind::primary, failedRow_);
    // A retry takes the same path as the first attempt, with the feedback as it stands now, since
    // the form above stays on screen after a failure.
    connect(parts_.tryAgain, &QAbstractButton::clicked, this, [this] { model_->send(); });
    failed->addWidget(parts_.tryAgain);
    formColumn->addWidget(failedRow_);
    screens_->addWidget(formScreen);

    // ---- The thank-you screen ------------------------------------------
    parts_.thankYou = new QWidget;
    auto* thanks = column(parts_.thankYou, 14);
    thanks->addStretch(1);
    thanks->addWidget(new SymbolView("checkmark.circle", betaSuccessColour, 40, parts_.thankYou), 0, Qt::AlignHCenter);
    auto* thankTitle = new KitLabel("Thank you!", 20, 517, betaTextColour, parts_.thankYou);
    thanks->addWidget(thankTitle, 0, Qt::AlignHCenter);
    parts_.thankYouMessage = new KitLabel("", 13, 340, betaMutedTextColour, parts_.thankYou);
    parts_.thankYouMessage->setWordWrap(true);
    parts_.thankYouMessage->setAlignment(Qt::AlignHCenter);
    parts_.thankYouMessage->setFixedWidth(380);
    thanks->addWidget(parts_.thankYouMessage, 0, Qt::AlignHCenter);
    thanks->addStretch(1);
    parts_.closeButton = new BetaButton("Close", BetaButton::Kind::primary, parts_.thankYou);
    // The send button has the same shortcut. They don't clash, because Qt ignores the shortcuts of
    // hidden widgets and the stack shows one screen at a time.
    parts_.closeButton->setShortcut(QKeySequence(Qt::Key_Return));
    connect(parts_.closeButton, &QAbstractButton::clicked, this, [this] {
        if (close_) close_();
    });
    thanks->addWidget(parts_.closeButton, 0, Qt::AlignHCenter);
    thanks->addSpacing(24);
    screens_->addWidget(parts_.thankYou);
}

// Palettes hold finished colours, not the light and dark pair, so this has to run again whenever
// the appearance or a label's colour changes.
void BetaFeedbackView::applyColours() {
    bool dark = drawsDark(this);
    applyKitLabelColours(this, dark);
    applyKitScrollIndicators(parts_.scroll, dark);
    applyKitScrollIndicators(parts_.details, dark);
    // The list names QWidget* outright because the four pointers have different types. Their own
    // backgrounds become transparent, so the box or card behind them stays visible.
    for (QWidget* editor : std::initializer_list<QWidget*>{parts_.summary, parts_.email, parts_.details, parts_.diagnostics}) {
        QPalette palette = editor->palette();
        palette.setColor(QPalette::Text, betaTextColour.resolve(dark));
        palette.setColor(QPalette::WindowText, betaTextColour.resolve(dark));
        palette.setColor(QPalette::Base, Qt::transparent);
        palette.setColor(QPalette::Window, Qt::transparent);
        QColor prompt = betaMutedTextColour.resolve(dark);
        palette.setColor(QPalette::PlaceholderText, prompt);
        editor->setPalette(palette);
    }
    if (auto* link = dynamic_cast<QLabel*>(parts_.previewLink)) {
        QPalette palette = link->palette();
        palette.setColor(QPalette::WindowText, betaAccentColour.resolve(dark));
        link->setPalette(palette);
    }
}

// Rewrites the widgets from the model's present state, whatever has changed, so it can be called
// at any time and repeated without harm. A new widget that depends on the feedback or the stage
// needs its line here.
void BetaFeedbackView::refresh() {
    // Stays set until the last widget has been written. Clearing it earlier would let the details
    // or the check box report the view's own write as an edit.
    refreshing_ = true;
    const BetaFeedback& f = model_->feedback();
    const BetaConfiguration& config = model_->config;
    const auto& stage = model_->stage();
    applyColours();
    // Only a report that has been sent leaves the form; sending and failing both keep it on
    // screen, so the text isn't lost from sight.
    screens_->setCurrentIndex(stage.kind == FeedbackModel::Stage::Kind::sent ? 1 : 0);

    parts_.title->setText(q(f.afterCrash ? config.appName + " quit unexpectedly. What happened?" : "Tell us about " + config.appName));
    for (std::size_t i = 0; i < parts_.kinds.size(); ++i) parts_.kinds[i]->setSelected(allKinds[i] == f.kind);
    parts_.severitySection->setVisible(f.kind == BetaFeedback::Kind::problem);
    for (std::size_t i = 0; i < parts_.severities.size(); ++i)
        parts_.severities[i]->setSelected(f.severity && *f.severity == allSeverities[i]);
    // setText() moves the cursor to the end, so it runs only on a real difference. After typing
    // "b" into "ac" the model already holds "abc", the texts match and the cursor stays put. The
    // details and e-mail below are compared for the same reason.
    if (parts_.summary->text().toStdString() != f.summary) parts_.summary->setText(q(f.summary));
    // Measures the trimmed summary just as canSend() does, so the warning and the disabled button
    // agree: 200 characters and a trailing blank bring no warning, 201 do.
    parts_.summaryLimit->setVisible(characterCount(trimmedSummary(f)) > static_cast<std::size_t>(BetaFeedback::summaryLimit));
    if (parts_.details->toPlainText().toStdString() != f.details) parts_.details->setPlainText(q(f.details));
    parts_.detailsPlaceholder->setText(q(placeholder(f.kind, config.appName)));
    parts_.detailsPlaceholder->setVisible(f.details.empty());
    if (parts_.email->text().toStdString() != f.email) parts_.email->setText(q(f.email));
    bool validEmail = hasValidEmail(f);
    // The cast is unchecked and holds because build() creates this label as a KitLabel; a
    // different type there would make it undefined behaviour.
    auto* message = static_cast<KitLabel*>(parts_.emailMessage);
    // Stores a pointer to a shared colour, not a copy. The new colour reaches the palette with the
    // second applyColours() below.
    message->colour = validEmail ? &betaMutedTextColour : &betaWarningColour;
    message->setText(validEmail ? "Receive news every time there is a beta update. We keep only your email address, just for "
                                  "this. Leave the list any time."
                                : "That doesn\u2019t look like an email address.");
    parts_.diagnostics->setChecked(f.includeDiagnostics);

    bool sending = stage.kind == FeedbackModel::Stage::Kind::sending;
    bool failedStage = stage.kind == FeedbackModel::Stage::Kind::failed;
    editingRow_->setVisible(!failedStage);
    failedRow_->setVisible(failedStage);
    parts_.sendingIndicator->setVisible(sending);
    // Switching the button off while a report is under way prevents a second send. The retry
    // button needs no such test, as its row shows only in the failed stage.
    parts_.send->setEnabled(canSend(f) && !sending);
    parts_.tryAgain->setEnabled(canSend(f));
    // Without an error the label keeps the text it had before.
    if (failedStage && stage.error) parts_.failure->setText(q("Couldn\u2019t send: " + stage.error->message()));

    // Trimmed as in hasValidEmail(), so an address of blanks counts as none and the message
    // promises no e-mail.
    QString email = q(f.email).trimmed();
    parts_.thankYouMessage->setText(email.isEmpty() ? q("Your report has reached " + config.maker.name + ".")
                                                    : q("Your report has reached " + config.maker.name + ". We\u2019ll email ") +
                                                          email + q(" when there\u2019s a new " + config.appName + " beta."));
    // Needed again because the e-mail message may have changed its colour since the first call.
    applyColours();
    refreshing_ = false;
    update();
    // The preview sheet shows while the model holds a preview.
    if (model_->preview() && !sheet_) {
        std::weak_ptr<int> alive = alive_;
        sheet_ = new PreviewSheet(q(*model_->preview()), [this, alive] {
            if (alive.expired()) return;
            // Cleared before the model is told, since dismissPreview() may lead back into
            // refresh(). With the pointer still set, that nested call would dismiss the closing
            // sheet again.
            sheet_ = nullptr;
            model_->dismissPreview();
        }, window());
        sheet_->present();
    } else if (!model_->preview() && sheet_) {
        // The same order for a preview the model has dropped: the member is emptied first, so
        // anything dismiss() sets off finds no sheet left to close.
        PreviewSheet* sheet = sheet_;
        sheet_ = nullptr;
        sheet->dismiss();
    }
}

void BetaFeedbackView::paintEvent(QPaintEvent*) {
    // Paints the one background of the window; the scroll area and its contents are left unfilled
    // and rely on it.
    QPainter(this).fillRect(rect(), betaBackgroundColour.resolve(drawsDark(this)));
}

}  // namespace corvane

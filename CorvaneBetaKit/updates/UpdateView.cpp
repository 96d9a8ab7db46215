/*
 * Draws the update window's content for the model's current stage and turns button presses into
 * model calls. Each stage change calls refresh(), which discards the previous content and builds a
 * new header, body and button row, so no widget is updated in place. The buttons call check(),
 * download() or cancel on the model or its task, and the resulting stage change leads back to
 * refresh(). parts_ points at the widgets of the current content and is valid until the next
 * refresh. The model may outlive the view, so the destructor disconnects the callback.
 */
#include "CorvaneBetaKit/updates/UpdateView.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/BetaWidgets.h"
#include "platform/core/System.h"
#include "platform/workspace/Workspace.h"

namespace corvane {

namespace {

using Kind = UpdateModel::Stage::Kind;

QString q(const std::string& text) { return QString::fromStdString(text); }

// The application's own icon; the kit's gradient tile when it has none.
class AppIcon : public QWidget {
public:
    explicit AppIcon(QWidget* parent) : QWidget(parent) { setFixedSize(48, 48); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QIcon icon = QGuiApplication::windowIcon();
        if (!icon.isNull()) {
            icon.paint(&painter, rect());
            return;
        }
        QPainterPath tile;
        // The inset of 2 on each side leaves a 44 × 44 tile inside the 48-point widget, while the
        // gradient still spans the full widget.
        tile.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 11, 11);
        painter.fillPath(tile, betaBrandGradient(QRectF(rect())));
    }
};

// A 5 × 5 point dot in the accent colour, its bottom edge 3 points above
// the first baseline of the text beside it.
class ChangeDot : public QWidget {
public:
    // Takes the font of the neighbouring text, because the dot is placed by that font's ascent.
    // Both widgets must be aligned at the top for their baselines to match.
    ChangeDot(const QFont& textFont, QWidget* parent) : QWidget(parent) {
        QFontMetricsF metrics(textFont);
        baseline_ = metrics.ascent();
        setFixedSize(5, static_cast<int>(std::ceil(baseline_)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(betaAccentColour.resolve(drawsDark(this)));
        // With an ascent of 12.4 the ellipse starts at 4.4 and ends at 9.4, 3 points above the
        // baseline; the widget's height is rounded up to 13.
        painter.drawEllipse(QRectF(0, baseline_ - 3 - 5, 5, 5));
    }

private:
    double baseline_ = 10;
};

// A linear progress bar tinted in the accent colour.
class ProgressBar : public QWidget {
public:
    // Works out the filled share once: 50 of 200 gives 0.25. A total of zero or less gives an
    // empty bar, and the clamp keeps odd counts between empty and full.
    ProgressBar(std::int64_t value, std::int64_t total, QWidget* parent)
        : QWidget(parent), fraction_(total > 0 ? static_cast<double>(value) / static_cast<double>(total) : 0) {
        setFixedHeight(6);
        fraction_ = std::clamp(fraction_, 0.0, 1.0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        bool dark = drawsDark(this);
        // One point off the top and bottom of the 6-point widget leaves a track 4 points high, so
        // the corner radius of 2 gives fully rounded ends.
        QRectF track = QRectF(rect()).adjusted(0, 1, 0, -1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(betaBorderColour.resolve(dark));
        painter.drawRoundedRect(track, 2, 2);
        painter.setBrush(betaAccentColour.resolve(dark));
        painter.drawRoundedRect(QRectF(track.x(), track.y(), track.width() * fraction_, track.height()), 2, 2);
    }

private:
    double fraction_;
};

// Passing the owner to the constructor installs the layout on it. The owner must not have a layout
// yet, as a Qt widget takes only one.
QVBoxLayout* column(QWidget* owner, int spacing, int margin = 0) {
    auto* layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margin, margin, margin, margin);
    return layout;
}

KitLabel* bodyLabel(const std::string& text, QWidget* parent, const BetaColour& colour = betaMutedTextColour,
                    double weight = 340) {
    auto* label = new KitLabel(q(text), 13, weight, colour, parent);
    label->setWordWrap(true);
    return label;
}

// Opens only web addresses in the user's browser.
void openWebPage(const std::string& address) {
    QUrl url(q(address));
    QString scheme = url.scheme().toLower();
    // Any other scheme, such as a file address, is dropped without a message. The scheme was put
    // in lower case first for this comparison.
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) return;
    // Without a workspace service nothing opens, and the result of openURL is deliberately
    // discarded.
    if (auto* workspace = platform::System::current().find<platform::Workspace>())
        (void)workspace->openURL(url.toString(QUrl::FullyEncoded).toStdString());
}

}  // namespace

// Finds a button by its exact title, or returns null when the current stage has none. The pointer
// is good only until the next refresh, which schedules the buttons for deletion.
BetaButton* UpdateView::Parts::button(const QString& title) const {
    for (BetaButton* b : buttons)
        if (b->text() == title) return b;
    return nullptr;
}

UpdateView::UpdateView(std::shared_ptr<UpdateModel> model, std::function<void()> close, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), close_(std::move(close)) {
    setMinimumSize(460, 200);
    // Must exist before refresh(), which fetches this layout through layout() and casts it to
    // QVBoxLayout.
    auto* outer = column(this, 0);
    outer->setContentsMargins(0, 0, 0, 0);
    refresh();
    // The callback holds a plain pointer to the view. That is valid only because the destructor
    // removes it.
    model_->onStageChange = [this] { refresh(); };
}

UpdateView::~UpdateView() {
    // The model is shared and may live on; without this, its next setStage would call into a
    // destroyed view.
    if (model_->onStageChange) model_->onStageChange = nullptr;
}

QSize UpdateView::sizeHint() const {
    // Uses the same compact test as the model's onResize, so the preferred height and the resize
    // notice agree.
    return {520, model_->stage().isCompact() ? 240 : 520};
}

void UpdateView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), betaBackgroundColour.resolve(drawsDark(this)));
}

void UpdateView::refresh() {
    // Everything below the outer frame follows the stage. The old content
    // goes later: a button of it may be the one whose press changed the stage.
    if (content_) {
        // Hidden at once, since deletion waits for the event loop. Until then the old content
        // would otherwise still show, and its buttons would compete for the same Return and Escape
        // shortcuts.
        content_->hide();
        content_->deleteLater();
    }
    // The old pointers refer to widgets about to be deleted. Resetting them also leaves parts that
    // the new stage doesn't build, such as the spinner, at their defaults.
    parts_ = Parts{};
    content_ = new QWidget(this);
    static_cast<QVBoxLayout*>(layout())->addWidget(content_, 1);
    auto* stack = column(content_, 0);

    auto* top = new QWidget(content_);
    auto* topColumn = column(top, 18, 24);
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    header->addWidget(new AppIcon(top), 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(new KitLabel("BETA UPDATE", 11, 500, betaAccentColour, top, 1.1));
    parts_.title = new KitLabel(q(model_->title()), 20, 517, betaTextColour, top, -0.4);
    titles->addWidget(parts_.title);
    header->addLayout(titles, 1);
    topColumn->addLayout(header);
    auto* body = new QWidget(top);
    buildBody(body);
    topColumn->addWidget(body, 1);
    stack->addWidget(top, 1);

    stack->addWidget(new Divider(content_));
    auto* buttonRow = new QWidget(content_);
    buildButtons(buttonRow);
    stack->addWidget(buttonRow);

    // Runs after the header, body and buttons are built, so the labels made above are already in
    // the widget tree.
    applyKitLabelColours(this, drawsDark(this));
    // A child created under a visible parent starts hidden, so the new content is shown
    // explicitly.
    content_->show();
    update();
}

// Fills the middle of the window for the stage. Cases that need more than one text lay themselves
// out and return; the others set parts_.bodyText and break, and the shared lines at the end place
// it.
void UpdateView::buildBody(QWidget* body) {
    const UpdateModel::Stage& stage = model_->stage();
    const std::string& app = model_->config.appName;
    InstalledVersion installed = installedVersionAndBuild(model_->config);
    auto* layout = column(body, 12);
    switch (stage.kind) {
        case Kind::available: {
            // Relies on the rule that an `available` stage carries a feed, as Stage::available
            // ensures; the optional isn't tested.
            const UpdateFeed& feed = *stage.feed;
            parts_.bodyText = bodyLabel(app + " " + feed.latest.version + " is ready. You have " + installed.version + ".", body);
            layout->addWidget(parts_.bodyText);
            layout->addWidget(bodyLabel("Changes since last update:", body, betaTextColour, 500));
            auto* box = new BetaBox(betaSurfaceColour, 12, body);
            // The margin of 1 keeps the scroll area off the box's outer edge, so its outline isn't
            // covered.
            auto* boxLayout = column(box, 0, 1);
            auto* scroll = new QScrollArea(box);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            // Created without a parent; setWidget below hands it to the scroll area, which then
            // owns it.
            auto* list = new QWidget;
            auto* listLayout = column(list, 16, 14);
            std::vector<UpdateFeed::Release> releases;
            // The list depends on the installed build. When that is unknown it stays empty, though
            // the offer itself still appears.
            if (installed.build) releases = feed.releases(*installed.build);
            for (const auto& release : releases) {
                auto* entry = new QVBoxLayout;
                entry->setSpacing(6);
                entry->addWidget(new KitLabel(q(release.version + " changes:"), 13, 600, betaTextColour, list));
                for (const auto& change : release.changes) {
                    auto* line = new QHBoxLayout;
                    line->setSpacing(8);
                    // The text is created before the dot because the dot needs its font, but it is
                    // added to the row second and so stands to the right.
                    auto* text = bodyLabel(change, list, betaTextColour);
                    line->addWidget(new ChangeDot(text->font(), list), 0, Qt::AlignTop);
                    line->addWidget(text, 1);
                    entry->addLayout(line);
                }
                listLayout->addLayout(entry);
            }
            // Takes up spare height, so a short list stays at the top instead of spreading out.
            listLayout->addStretch(1);
            scroll->setWidget(list);
            // The box draws the surface: the scroll area and its list stay clear.
            for (QWidget* clear : {static_cast<QWidget*>(scroll), scroll->viewport(), list}) {
                clear->setAutoFillBackground(false);
                QPalette palette = clear->palette();
                palette.setColor(QPalette::Window, Qt::transparent);
                palette.setColor(QPalette::Base, Qt::transparent);
                clear->setPalette(palette);
            }
            boxLayout->addWidget(scroll);
            parts_.changes = list;
            layout->addWidget(box, 1);
            return;
        }
        case Kind::upToDate:
            parts_.bodyText = bodyLabel(stage.ahead ? "This build, " + installed.version +
                                                          ", is newer than the latest public beta, " + stage.text + "."
                                                    : app + " " + installed.version + " is the newest beta.",
                                        body);
            break;
        case Kind::tooOld:
            parts_.bodyText = bodyLabel("The newest " + app + " beta needs macOS " + stage.text +
                                            " or later. You can keep using this one.",
                                        body);
            break;
        case Kind::couldNotCheck: parts_.bodyText = bodyLabel(stage.text, body); break;
        case Kind::failed:
            parts_.bodyText = bodyLabel(stage.text + " Your current " + app + " hasn\u2019t changed.", body);
            break;
        case Kind::downloading: {
            layout->setSpacing(8);
            parts_.bodyText =
                bodyLabel("Downloading " + app + "\u2026 " + downloadProgressText(stage.received, stage.total), body);
            layout->addWidget(parts_.bodyText);
            // Received bytes beyond the total still give a full bar, and a total of 0 is passed as
            // 1 so that the bar has a positive divisor.
            parts_.progress = new ProgressBar(std::min(stage.received, stage.total), std::max<std::int64_t>(stage.total, 1), body);
            layout->addWidget(parts_.progress);
            layout->addStretch(1);
            return;
        }
        case Kind::checking: {
            parts_.spinner = new Spinner(body);
            layout->addWidget(parts_.spinner);
            layout->addStretch(1);
            return;
        }
        case Kind::installing: {
            auto* line = new QHBoxLayout;
            line->setSpacing(10);
            parts_.spinner = new Spinner(body);
            line->addWidget(parts_.spinner, 0, Qt::AlignVCenter);
            parts_.bodyText = bodyLabel("Checking the new build and installing it. " + app + " will reopen by itself.", body);
            line->addWidget(parts_.bodyText, 1);
            layout->addLayout(line);
            layout->addStretch(1);
            return;
        }
    }
    // Shared by the four text-only stages: `upToDate`, `tooOld`, `couldNotCheck` and `failed`.
    layout->addWidget(parts_.bodyText);
    layout->addStretch(1);
}

void UpdateView::buildButtons(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setSpacing(10);
    layout->setContentsMargins(24, 14, 24, 14);
    // The leading stretch pushes the buttons to the right; they appear in the order they are
    // added, so the primary one comes last.
    layout->addStretch(1);
    // Actions hold the model weakly and use a copy of close_, so they neither keep the model alive
    // nor reach through the view.
    std::weak_ptr<UpdateModel> weak = model_;
    auto close = close_;
    auto add = [&](const QString& title, bool primary, std::function<void()> action) {
        auto* button = new BetaButton(title, primary ? BetaButton::Kind::primary : BetaButton::Kind::secondary, row);
        // Return and Escape each serve one button at a time, because no stage adds two primary or
        // two secondary buttons. Adding a third button to a stage would make a shortcut ambiguous.
        button->setShortcut(QKeySequence(primary ? Qt::Key_Return : Qt::Key_Escape));
        QObject::connect(button, &QAbstractButton::clicked, button, std::move(action));
        layout->addWidget(button);
        parts_.buttons.push_back(button);
    };
    const UpdateModel::Stage& stage = model_->stage();
    switch (stage.kind) {
        case Kind::available: {
            // Copied into the action: the press itself leads to a new stage, which replaces the
            // feed held by the model's current one.
            UpdateFeed feed = *stage.feed;
            // Only closes the window; the decline isn't recorded by this view.
            add("Not Now", false, close);
            add("Download", true, [weak, feed] {
                if (auto model = weak.lock()) model->download(feed);
            });
            break;
        }
        case Kind::upToDate:
        case Kind::tooOld:
        case Kind::checking: add("Close", true, close); break;
        case Kind::couldNotCheck:
            add("Close", false, close);
            add("Try Again", true, [weak] {
                if (auto model = weak.lock()) model->check();
            });
            break;
        case Kind::downloading:
            add("Cancel", false, [weak] {
                // Asks the task to stop and sets no stage here. A task may not exist yet, hence
                // the second test.
                if (auto model = weak.lock(); model && model->task()) model->task()->cancel();
            });
            break;
        case Kind::failed:
            add("Close", false, close);
            if (stage.feed) {
                // Prefers the release's web page and falls back to its download address. A failure
                // without a feed has no address to offer, so Close is then the only button.
                std::string page = stage.feed->latest.page.value_or(stage.feed->latest.url);
                add("Download from the Website", true, [page, close] {
                    openWebPage(page);
                    close();
                });
            }
            break;
        // No buttons, so the view offers no way to interrupt an installation.
        case Kind::installing: break;
    }
}

}  // namespace corvane

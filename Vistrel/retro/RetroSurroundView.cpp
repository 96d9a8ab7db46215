/*
 * Draws a picture frame or arcade cabinet around a display's picture and fades it out while the
 * pointer is over it. update turns settings into source images and up to eight pieces, layout
 * gives the pieces their places and the opening its shape, and invalidate has picture() paint them
 * into one bitmap for the artwork layer. Stock pictures may be prepared on another queue first,
 * and picturesMade then runs update again. A repeating timer calls updateHover while the frame is
 * shown in a window. All of this state belongs to the main thread.
 */
#include "Vistrel/retro/RetroSurroundView.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Vistrel/retro/RetroFrameCatalogue.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "Vistrel/ui/AppTheme.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/QtImages.h"
#include "platform/windows/Layer.h"

namespace vistrel {
namespace {

using platform::Point;
using platform::Rect;

Rect outward(const Rect& r, double d) { return Rect(r.minX() - d, r.minY() - d, r.width() + 2 * d, r.height() + 2 * d); }
// Rectangles that do not meet give a width or height of 0, not a negative one.
Rect clipped(const Rect& r, const Rect& to) {
    const double x0 = std::max(r.minX(), to.minX()), y0 = std::max(r.minY(), to.minY());
    const double x1 = std::min(r.maxX(), to.maxX()), y1 = std::min(r.maxY(), to.maxY());
    return Rect(x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0));
}
// Whole pixels covering the fractions of a picture.
QRectF cut(const QImage& image, double x0, double x1, double y0, double y1) {
    // Rounding outward makes neighbouring cuts share a pixel instead of leaving a gap: at width
    // 1001, the cut 0 to 0.25 ends at 251 and the cut from 0.25 starts at 250.
    const double left = std::floor(x0 * image.width()), right = std::ceil(x1 * image.width());
    const double top = std::floor(y0 * image.height()), bottom = std::ceil(y1 * image.height());
    return QRectF(left, top, right - left, bottom - top);
}
bool insideRoundedRect(const Rect& r, double radius, Point p) {
    if (!(p.x > r.minX() && p.x < r.maxX() && p.y > r.minY() && p.y < r.maxY())) return false;
    // The nearest centre a corner circle could have: along the straight edges the distance is
    // taken to a point level with `p`, so only the corners are rounded. The radius must be at most
    // half of either side, or the clamp's bounds cross.
    const double cx = std::clamp(p.x, r.minX() + radius, r.maxX() - radius), cy = std::clamp(p.y, r.minY() + radius, r.maxY() - radius);
    return (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) <= radius * radius;
}

}  // namespace

Rect retroPictureRect(RetroFilter filter, const Rect& frame) {
    const bool television = filter == RetroFilter::monochromeTV || filter == RetroFilter::vhs;
    // Televisions sit left of centre: 0.02 of the width on the left, 0.89 for the picture and 0.09
    // on the right. Other styles leave 0.04 on both sides.
    const double scale = television ? 0.89 : 0.92, margin = television ? 0.02 : (1 - 0.92) / 2;
    return Rect(frame.minX() + margin * frame.width(), frame.minY() + frame.height() / 2 - scale * frame.height() / 2,
                scale * frame.width(), scale * frame.height());
}

Rect retroOpeningRect(RetroFilter style, const Rect& b) {
    if (style == RetroFilter::monochromeTV || style == RetroFilter::vhs) {
        // `e` is the height of the largest 4:3 box within 96 % of the bounds. For 1600 x 900 it is
        // min(1152, 864) = 864, so the width is 1152 and x is 224. Of the 36 points left in
        // height, 25.2 go below and 10.8 above, as y runs up.
        const double e = std::max(std::min(0.96 * 0.75 * b.width(), 0.96 * b.height()), 0.0);
        const double w = e * 4 / 3;
        return Rect(b.minX() + (b.width() - w) / 2, b.minY() + 0.7 * (b.height() - e), w, e);
    }
    return retroPictureRect(style, b);
}

RetroSurroundView::RetroSurroundView() : RetroSurroundView(Environment{}) {}

void RetroSurroundView::assertOnMainThread() const {
    if (environment_.runLoop) platform::assertMainThread(*environment_.runLoop);
}

RetroSurroundView::RetroSurroundView(Environment environment)
    : environment_(std::move(environment)), layer_(platform::Layer::make()), artwork_(platform::Layer::make()),
      settings_(RetroFilter::off, true) {
    // With the anchor in the corner, setPosition places the layer's origin and not its centre.
    layer_->setAnchorPoint({0, 0});
    layer_->setMasksToBounds(true);
    artwork_->setAnchorPoint({0, 0});
    layer_->addSublayer(artwork_);
    layer_->setHidden(true);
    if (environment_.notifications) {
        // Callbacks hold only a weak reference to this token and test it before they touch `this`,
        // so one that arrives after destruction does nothing.
        std::weak_ptr<int> alive = lifetime_;
        userFramesObserver_ = std::make_unique<platform::ObserverToken>(
            environment_.notifications->addObserver(userFramesChangedNotification(), [this, alive](const platform::Notification&) {
                if (alive.lock()) userFramesChanged();
            }));
    }
}

RetroSurroundView::~RetroSurroundView() { hideFrame(); }

bool RetroSurroundView::dark() const { return environment_.darkAppearance ? environment_.darkAppearance() : systemAppearanceIsDark(); }

void RetroSurroundView::setFrame(const Rect& frame) {
    assertOnMainThread();
    frame_ = frame;
    layer_->setBounds(frame.size);
    layer_->setPosition(frame.origin);
    artwork_->setBounds(frame.size);
    layout();
}

void RetroSurroundView::setWindow(std::optional<Rect> screenFrame, bool visible) {
    assertOnMainThread();
    // Only the step from no window to a window starts tracking; a move within one just stores the
    // new frame, which the running timer reads.
    const bool entered = screenFrame && !screenFrame_;
    screenFrame_ = screenFrame;
    windowVisible_ = visible;
    if (!screenFrame) stopTimer();
    else if (entered) startHoverTracking();
}

RetroFilter RetroSurroundView::normalisedStyle(const RetroSettings& s) const {
    RetroFilter style = s.frameStyle.value_or(s.filter);
    // The filter, not the chosen frame style, decides an arcade cabinet's orientation: a portrait
    // frame style with any filter but arcadePortrait becomes landscape.
    if (isArcadeFilter(style)) style = s.filter == RetroFilter::arcadePortrait ? RetroFilter::arcadePortrait : RetroFilter::arcadeLandscape;
    return style;
}

void RetroSurroundView::setVisible(bool visible) {
    visible_ = visible;
    layer_->setHidden(!visible);
}

void RetroSurroundView::invalidate() {
    pictureValid_ = false;
    // A hidden or empty view is not painted, only marked stale. That is why update calls
    // setVisible before layout: in the other order the layer would keep its old contents.
    if (!visible_ || frame_.isEmpty()) return;
    const QImage& drawn = picture();
    if (drawn.isNull()) return;
    artwork_->setContents(platform::imaging::pixelBufferFromPicture(drawn));
}

void RetroSurroundView::update(const RetroSettings& n) {
    assertOnMainThread();
    const std::uint64_t call = ++updates_;
    const bool same = visible_ && n.filter == settings_.filter && normalisedStyle(n) == normalisedStyle(settings_) &&
                      n.customFrameID == settings_.customFrameID && n.arcadeFrameArtwork == settings_.arcadeFrameArtwork;
    if (!same) {
        // A new look remembers where the pointer was, so that a frame appearing under a resting
        // pointer does not fade at once; updateHover waits until the pointer moves.
        launchPointer_ = environment_.pointer ? environment_.pointer() : std::nullopt;
        pointerOverFrame_ = false;
        artwork_->removeAnimation("pointerFade");
        artwork_->setOpacity(1);
    }
    // Only the frame's fields are read, and the appearance's values leave them as they are.
    settings_ = n;
    const RetroFilter style = settings_.frameStyle.value_or(settings_.filter);
    // The last test turns away square and upright views, and NaN sizes as well.
    if (!settings_.showFrame || settings_.filter == RetroFilter::off || (!settings_.customFrameID && style == RetroFilter::off) ||
        !(frame_.width() > frame_.height())) {
        hideFrame();
        return;
    }
    if (settings_.customFrameID) {
        auto image = environment_.userFrames ? environment_.userFrames->image(*settings_.customFrameID) : std::nullopt;
        if (!image) {
            hideFrame();
            return;
        }
        if (*settings_.customFrameID != chosenCustom_) {
            alphaPixels_.assign(65536, 0);
            // The map paints straight into alphaPixels_: 128 pixels of 4 bytes make a row of 512,
            // and 128 rows make 65536. The frame is stretched to the square, so updateHover can
            // look it up by fractions of the artwork's size.
            QImage map(alphaPixels_.data(), 128, 128, 512, QImage::Format_RGBA8888_Premultiplied);
            QPainter p(&map);
            p.drawImage(QRectF(0, 0, 128, 128), *image);
        }
        // Must be set before updateNeighbours, because artworkRect reads it. Clearing chosen_
        // makes the next television or plain frame cut its slices again, since the pieces are
        // overwritten below.
        chosenCustom_ = settings_.customFrameID;
        chosen_.reset();
        QImage shown = *image;
        if (isArcadeFilter(settings_.filter) && !dark()) shown = litFrameImage("user:" + *settings_.customFrameID, *image);
        image_ = shown;
        artworkBlack_ = false;
        masked_ = false;
        for (auto& piece : pieces_) piece.hidden = true;
        pieces_[0] = Piece{false, {}, QRectF(0, 0, shown.width(), shown.height()), false, false, 0};
        updateNeighbours();
        rimShown_ = false;
        setVisible(true);
        layout();
        startHoverTracking();
        return;
    }
    // A false result means the pictures are still being made; the frame stays hidden until
    // picturesMade repeats this update.
    if (!picturesAt(n, call)) {
        hideFrame();
        return;
    }
    const RetroFilter s = normalisedStyle(settings_);
    std::optional<QImage> image;
    if (isArcadeFilter(style) && settings_.arcadeFrameArtwork)
        image = arcadeArtworkImage(*settings_.arcadeFrameArtwork, settings_.filter != RetroFilter::arcadePortrait);
    // Also the fallback when the chosen arcade artwork gives no image.
    if (!image) image = retroFrameImage(s);
    if (!image) {
        hideFrame();
        return;
    }
    if (chosenCustom_) {
        chosenCustom_.reset();
        alphaPixels_.clear();
        chosen_.reset();
    }
    artworkBlack_ = true;
    masked_ = true;
    rimShown_ = true;
    // The arcade and custom looks hide pieces they do not use, so all eight are shown again, even
    // when the slices themselves are kept.
    for (auto& piece : pieces_) piece.hidden = false;
    if (!isArcadeFilter(s)) {
        image_ = *image;
        if (chosen_ != s) {
            chosen_ = s;
            const QRectF r = frameSliceRect(s);
            // Nine-slice cuts without the centre, in the order layout places them: three along the
            // top, left and right, three along the bottom. The two loops must keep the same order.
            const double xs[4] = {0, r.left(), r.right(), 1}, ys[4] = {0, r.top(), r.bottom(), 1};
            const bool television = s == RetroFilter::monochromeTV || s == RetroFilter::vhs;
            int j = 0;
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) {
                    if (i == 1 && k == 1) continue;
                    // A television's left column reuses the right column's cut, mirrored when
                    // drawn.
                    const int c = television && k == 0 ? 2 : k;
                    pieces_[j] = Piece{false, pieces_[j].frame, cut(image_, xs[c], xs[c + 1], ys[i], ys[i + 1]), television && k == 0, false, 0};
                    ++j;
                }
        }
        setVisible(true);
        layout();
        startHoverTracking();
        return;
    }
    // Arcade.
    QImage shown = *image;
    if (!dark()) shown = litFrameImage(arcadeLitKey(settings_.filter, settings_.arcadeFrameArtwork), *image);
    image_ = shown;
    chosen_ = s;
    // Each side panel takes the outer fraction `m` of the artwork: with m = 0.3, the left takes 0
    // to 0.3 and the right 0.7 to 1.
    const double m = arcadeSideFraction(settings_.filter == RetroFilter::arcadePortrait, settings_.arcadeFrameArtwork);
    pieces_[0] = Piece{false, {}, cut(image_, 0, m, 0, 1), false, true, 0};
    pieces_[1] = Piece{false, {}, cut(image_, 1 - m, 1, 0, 1), false, true, 0};
    for (int i = 2; i < 8; ++i) pieces_[i].hidden = true;
    updateNeighbours();
    rimShown_ = false;
    const double aspect = settings_.filter == RetroFilter::arcadePortrait ? 0.75 : 4.0 / 3.0;
    // Without room beside the game there is no cabinet. In landscape, 1600 x 1200 is exactly 4:3
    // and hidden, while 1600 x 900 is wider than 1200 and shown.
    setVisible(!(frame_.width() <= aspect * frame_.height() || frame_.width() <= frame_.height()));
    layout();
    startHoverTracking();
}

bool RetroSurroundView::picturesAt(const RetroSettings& requested, std::uint64_t call) {
    // The flag is set while picturesMade repeats the update; without it, a picture that cannot be
    // read would be asked for again and again.
    if (picturesWaitedFor_ || !environment_.preparation || !environment_.runLoop) return true;
    const RetroFilter s = normalisedStyle(settings_);
    const bool arcade = isArcadeFilter(s);
    FramePictures need;
    need.filter = settings_.filter;
    need.style = s;
    if (arcade) need.artwork = settings_.arcadeFrameArtwork;
    need.lit = arcade && !dark();
    need.neighbours = arcade && artworkRect().width() < bounds().width();
    if (framePicturesReady(need)) return true;
    // Stored even when the same pictures are already on their way, so the newest settings are the
    // ones applied when they arrive.
    awaitedSettings_ = requested;
    awaitedCall_ = call;
    if (awaited_ == need) return false;  // already being made
    awaited_ = need;
    std::weak_ptr<int> alive = lifetime_;
    // Only `need` is used on the preparation queue. `this` is first touched in the posted block,
    // back on the run loop and after the token test.
    environment_.preparation->async([this, alive, need, poster = environment_.runLoop->poster()] {
        prepareFramePictures(need);
        poster->post([this, alive, need] {
            if (alive.lock()) picturesMade(need);
        });
    });
    return false;
}

void RetroSurroundView::picturesMade(const FramePictures& need) {
    if (awaited_ != need) return;  // a later look is being made; its own call follows
    awaited_.reset();
    // Each update takes a new number, so a difference means a later update has already dealt with
    // newer settings.
    if (awaitedCall_ != updates_ || !awaitedSettings_) return;  // settings came since
    const RetroSettings settings = *awaitedSettings_;
    awaitedSettings_.reset();
    // Laid out with what was made, even a picture that could not be read.
    picturesWaitedFor_ = true;
    update(settings);
    picturesWaitedFor_ = false;
}

Rect RetroSurroundView::artworkRect() const {
    assertOnMainThread();
    const Rect b = bounds();
    const bool arcade = isArcadeFilter(normalisedStyle(settings_)) || chosenCustom_.has_value();
    // Wider than 16:9, the portrait cabinet keeps a centred 16:9 area: 2520 x 1080 gives 1920 with
    // 300 free on each side for the neighbours. The 0.001 keeps rounding from opening a sliver
    // there.
    if (settings_.filter == RetroFilter::arcadePortrait && arcade && b.height() > 0 && b.width() / b.height() > 16.0 / 9.0 + 0.001) {
        const double w = b.height() * 16 / 9;
        return Rect(b.minX() + (b.width() - w) / 2, b.minY(), w, b.height());
    }
    return b;
}

void RetroSurroundView::updateNeighbours() {
    if (artworkRect().width() < bounds().width()) {
        if (!loadNeighboursImage()) return;
        QImage shown = *neighboursImage();
        if (!dark()) shown = litFrameImage(kNeighboursLitKey, shown);
        neighbours_ = shown;
        const auto& cuts = arcadeNeighbourCuts();
        // Pieces 2 and 3 are the neighbouring cabinets and fill their space without distortion; 4
        // and 5 are the narrow seams and are stretched. Frames are carried over because
        // layoutNeighbours sets them.
        for (int i = 0; i < 4; ++i)
            pieces_[2 + i] = Piece{false, pieces_[2 + i].frame, cut(shown, cuts[i].x, cuts[i].x + cuts[i].width, 0, 1), false, i < 2, 1};
    } else {
        for (int i = 2; i <= 5; ++i) pieces_[i].hidden = true;
    }
}

void RetroSurroundView::layoutNeighbours() {
    updateNeighbours();
    const Rect b = bounds(), art = artworkRect();
    const double gap = std::max(art.minX() - b.minX(), 0.0);
    // The seam is taken out of the gap first: with a height of 1080 and a gap of 300 it is 25.92,
    // leaving 274.08 for the cabinet. A gap narrower than the seam goes wholly to the seam.
    const double seam = std::min(0.024 * b.height(), gap), side = std::max(gap - seam, 0.0);
    pieces_[2].frame = Rect(b.minX(), b.minY(), side, b.height());
    pieces_[3].frame = Rect(art.maxX() + seam, b.minY(), side, b.height());
    pieces_[4].frame = Rect(art.minX() - seam, b.minY(), seam, b.height());
    pieces_[5].frame = Rect(art.maxX(), b.minY(), seam, b.height());
    // Needed after updateNeighbours, which leaves the pieces as they were when the image cannot be
    // loaded.
    if (gap <= 0 || !neighboursImage())
        for (int i = 2; i <= 5; ++i) pieces_[i].hidden = true;
}

void RetroSurroundView::layout() {
    assertOnMainThread();
    const Rect b = bounds();
    if (chosenCustom_) {
        pieces_[0].frame = artworkRect();
        layoutNeighbours();
        opening_.reset();
        // Only has to hold a value here, since updateHover stops without one; a custom frame is
        // tested by its alpha map.
        hoverAperture_ = b;
    } else if (!isArcadeFilter(normalisedStyle(settings_))) {
        const Rect o = retroOpeningRect(normalisedStyle(settings_), b);
        const double cols[4] = {b.minX(), o.minX(), o.maxX(), b.maxX()};
        const double rows[4] = {b.maxY(), o.maxY(), o.minY(), b.minY()};  // top band first
        int j = 0;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) {
                if (i == 1 && k == 1) continue;
                // Half a point of growth on each side makes neighbouring slices overlap by one
                // point, which hides hairlines between their smoothed edges.
                pieces_[j].frame = outward(Rect(cols[k], rows[i + 1], cols[k + 1] - cols[k], rows[i] - rows[i + 1]), 0.5);
                ++j;
            }
        const double radius = 0.075 * std::min(o.width(), o.height());
        const double scale = environment_.backingScale ? environment_.backingScale() : 2;
        // Four device pixels in all, two on each side: at scale 2 the opening shrinks by 2 points,
        // and the frame laps over the picture's edge. The hover test keeps the full opening.
        const double inset = 4 / std::max(scale, 1.0);
        Rect inner = o;
        if (o.width() > inset && o.height() > inset) {
            const double sx = (o.width() - inset) / o.width(), sy = (o.height() - inset) / o.height();
            inner = Rect(o.minX() + o.width() * (1 - sx) / 2, o.minY() + o.height() * (1 - sy) / 2, o.width() * sx, o.height() * sy);
        }
        opening_ = inner;
        openingRadius_ = radius * std::min((o.width() - inset) / o.width(), (o.height() - inset) / o.height());
        hoverAperture_ = o;
        hoverRadius_ = radius;
    } else {
        Rect panelEdge = b, hole = b;
        const double aspect = settings_.filter == RetroFilter::arcadeLandscape ? 4.0 / 3.0 : 3.0 / 4.0;
        if (b.width() > b.height()) {
            const double w = std::min(aspect * b.height(), b.width());
            const Rect game(b.minX() + (b.width() - w) / 2, b.minY(), w, b.height());
            // At 1600 x 900 in landscape the game spans 200 to 1400, the panels stop at 192 and
            // 1408, and the hole runs from 196 to 1404. The 4 points between panel and hole show
            // the black backing.
            panelEdge = clipped(Rect(game.minX() - 8, game.minY(), game.width() + 16, game.height()), b);
            hole = clipped(Rect(game.minX() - 4, game.minY(), game.width() + 8, game.height()), b);
        }
        const Rect art = artworkRect();
        pieces_[0].frame = Rect(art.minX(), b.minY(), panelEdge.minX() - art.minX(), b.height());
        pieces_[1].frame = Rect(panelEdge.maxX(), b.minY(), art.maxX() - panelEdge.maxX(), b.height());
        layoutNeighbours();
        opening_ = hole;
        openingRadius_ = 0;
        hoverAperture_ = hole;
        hoverRadius_ = 0;
        const double side = settings_.filter == RetroFilter::arcadePortrait ? 0.75 : 4.0 / 3.0;
        if (chosen_) setVisible(!(b.width() <= side * b.height() || b.width() <= b.height()));
    }
    // Comes last because it paints from the frames and opening set above.
    invalidate();
}

const QImage& RetroSurroundView::picture() {
    assertOnMainThread();
    if (pictureValid_) return picture_;
    pictureValid_ = true;
    const double scale = environment_.backingScale ? environment_.backingScale() : 2;
    // Rounded up so that a part pixel is still covered, 100.3 points at scale 2 giving 201, and at
    // least 1 so the image is never null for its size.
    const int w = std::max(1, int(std::ceil(frame_.width() * scale))), h = std::max(1, int(std::ceil(frame_.height() * scale)));
    picture_ = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    picture_.fill(Qt::transparent);
    QPainter p(&picture_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // View coordinates have y up; the picture's rows run down.
    p.translate(0, h);
    p.scale(scale, -scale);
    const Rect b = bounds();
    QPainterPath mask;
    mask.addRect(QRectF(b.minX(), b.minY(), b.width(), b.height()));
    if (masked_ && opening_) {
        QPainterPath hole;
        hole.addRoundedRect(QRectF(opening_->minX(), opening_->minY(), opening_->width(), opening_->height()), openingRadius_,
                            openingRadius_);
        mask = mask.subtracted(hole);  // the even-odd cut of the opening
    }
    p.setClipPath(mask);
    if (artworkBlack_) p.fillRect(QRectF(b.minX(), b.minY(), b.width(), b.height()), Qt::black);
    for (const Piece& piece : pieces_) {
        if (piece.hidden || piece.frame.isEmpty()) continue;
        const QImage& source = piece.image == 1 ? neighbours_ : image_;
        if (source.isNull()) continue;
        const QRectF target(piece.frame.minX(), piece.frame.minY(), piece.frame.width(), piece.frame.height());
        p.save();
        // Intersecting keeps the mask's opening in force; replacing the clip would let pieces
        // paint over the hole.
        p.setClipRect(target, Qt::IntersectClip);
        // Undo the y flip for the picture itself, then mirror when asked.
        p.translate(target.left(), target.bottom());
        // With y running up, target.bottom() is the upper edge, so the picture's rows now run down
        // from there. Mirroring makes x run left from the target's left edge, and the shift by the
        // width brings it back over the target.
        p.scale(piece.mirrored ? -1 : 1, -1);
        if (piece.mirrored) p.translate(-target.width(), 0);
        QRectF drawn(0, 0, target.width(), target.height());
        if (piece.aspectFill) {
            // The larger scale covers the target, and the clip trims the rest: a 400 x 800 cut on
            // 270 x 1080 gets 1.35, is drawn 540 wide and loses 135 on each side.
            const double s = std::max(target.width() / piece.source.width(), target.height() / piece.source.height());
            const double dw = piece.source.width() * s, dh = piece.source.height() * s;
            drawn = QRectF((target.width() - dw) / 2, (target.height() - dh) / 2, dw, dh);
        }
        p.drawImage(drawn, source, piece.source);
        p.restore();
    }
    if (rimShown_ && opening_) {
        // The rim is centred on the opening's edge, so its inner half would be lost to the mask.
        p.setClipping(false);
        p.setPen(QPen(QColor::fromRgbF(0.13, 0.13, 0.13, 1), 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(opening_->minX(), opening_->minY(), opening_->width(), opening_->height()), openingRadius_,
                          openingRadius_);
    }
    p.end();
    return picture_;
}

bool RetroSurroundView::hoverTimerRunning() const {
    assertOnMainThread();
    return hoverTimer_ && hoverTimer_->isValid();
}

void RetroSurroundView::startHoverTracking() {
    if (!allowsHoverFade || hoverTimerRunning() || !visible_ || !screenFrame_ || !(presentationAmount_ > 0) || !environment_.runLoop)
        return;
    std::weak_ptr<int> alive = lifetime_;
    hoverTimer_ = environment_.runLoop->scheduleRepeating(platform::Seconds(1.0 / 30), [this, alive] {
        if (alive.lock()) updateHover();
    });
    // Tests at once instead of waiting for the first tick.
    updateHover();
}

void RetroSurroundView::stopTimer() {
    if (hoverTimer_) hoverTimer_->cancel();
    hoverTimer_.reset();
}

void RetroSurroundView::updateHover() {
    assertOnMainThread();
    if (!windowVisible_ || !visible_ || !hoverAperture_ || !screenFrame_) {
        setPointerOverFrame(false);
        return;
    }
    // In this case the frame stays shown wherever the pointer is.
    if (settings_.filter == RetroFilter::arcadePortrait && isArcadeFilter(normalisedStyle(settings_)) && portraitContentDetected &&
        fullscreenSpace && fullscreenSpace()) {
        setPointerOverFrame(false);
        return;
    }
    const std::optional<Point> screen = environment_.pointer ? environment_.pointer() : std::nullopt;
    // An unknown position leaves the fade as it is.
    if (!screen) return;
    if (launchPointer_) {
        // Movement of up to half a point counts as rest; once passed, the start position is
        // dropped and no longer holds back the fade.
        if (std::hypot(screen->x - launchPointer_->x, screen->y - launchPointer_->y) <= 0.5) return;
        launchPointer_.reset();
    }
    Point pt{screen->x - screenFrame_->minX() - frame_.minX(), screen->y - screenFrame_->minY() - frame_.minY()};
    // A pointer inside the window but beyond this view counts as being at the view's nearest edge.
    if (screenFrame_->contains(*screen)) {
        pt.x = std::clamp(pt.x, 0.0, frame_.width());
        pt.y = std::clamp(pt.y, 0.0, frame_.height());
    }
    const Rect b = bounds();
    const bool inBounds = pt.x >= b.minX() && pt.x <= b.maxX() && pt.y >= b.minY() && pt.y <= b.maxY();
    bool over = false;
    if (chosenCustom_) {
        if (inBounds && alphaPixels_.size() == 65536) {
            // Beside the artwork lie the neighbours, which count as frame without an alpha test.
            over = true;
            const Rect art = artworkRect();
            if (art.contains(pt)) {
                const int column = std::clamp(int(std::trunc((pt.x - art.minX()) / std::max(art.width(), 1.0) * 128)), 0, 127);
                // Flipped because the map's first row is the top: a point at three quarters of the
                // height gives row 32. The artwork spans the full height, so the bounds serve
                // here.
                const int row = std::clamp(int(std::trunc((1 - (pt.y - b.minY()) / std::max(b.height(), 1.0)) * 128)), 0, 127);
                over = alphaPixels_[row * 512 + column * 4 + 3] > 24;
            }
        }
    } else {
        over = inBounds && !insideRoundedRect(*hoverAperture_, hoverRadius_, pt);
    }
    setPointerOverFrame(over);
}

void RetroSurroundView::setPointerOverFrame(bool over) {
    if (over == pointerOverFrame_) return;
    pointerOverFrame_ = over;
    // Starting from the opacity on screen lets a fade that turns back midway continue without a
    // jump. It must be read before setOpacity.
    const double from = artwork_->presentation().opacity;
    artwork_->setOpacity(over ? 0 : 1);
    platform::LayerAnimation fade;
    fade.property = platform::AnimatedProperty::opacity;
    fade.from = {from};
    fade.to = {over ? 0.0 : 1.0};
    fade.duration = platform::Seconds{0.3};
    fade.curve = platform::AnimationCurve::easeInEaseOut;
    artwork_->addAnimation("pointerFade", std::move(fade));
}

void RetroSurroundView::setPresentationAmount(double x) {
    assertOnMainThread();
    // NaN is drawn as 0 and, failing the `x > 0` test below, also stops the timer.
    const double opacity = std::isnan(x) ? 0 : std::clamp(x, 0.0, 1.0);
    layer_->setOpacity(opacity);
    presentationAmount_ = x;
    if (x > 0) startHoverTracking();
    else stopTimer();
}

void RetroSurroundView::hideFrame() {
    assertOnMainThread();
    setVisible(false);
    stopTimer();
    pointerOverFrame_ = false;
    artwork_->removeAnimation("pointerFade");
    // Restores full opacity, so a frame hidden while faded out does not come back invisible.
    artwork_->setOpacity(1);
}

void RetroSurroundView::userFramesChanged() {
    assertOnMainThread();
    // The same settings again, to read the user's frame afresh or hide the view if it is gone.
    update(settings_);
}

}  // namespace vistrel

#include "Vistrel/retro/RetroCursorWindow.h"

namespace vistrel {

// Returns a reference to one value for the whole process, empty until a caller assigns it.
std::optional<int>& retroCursorWindowNumber() {
    static std::optional<int> number;
    return number;
}

}  // namespace vistrel

// The section's wallpaper list and selection, the choose-and-apply flow, and
// the import and deletion of the user's own pictures.
#include <algorithm>

#include "Vistrel/displays/DisplayArrangementView.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/wallpaper/AddWallpaperButton.h"
#include "Vistrel/wallpaper/GiantWallpaperView.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperHoverGalleryScroll.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "Vistrel/wallpaper/WallpaperThumbnail.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace giant_wallpaper_library {

constexpr const char* kLastBuiltInKey = "giantWallpaperLastBuiltIn";
constexpr platform::Seconds kPreparationDelay{0.12};

// Text that does not yield a file path is used as it stands, and its last component is returned.
std::string fileNameOf(const std::string& url) {
    return platform::files::lastComponent(wallpaperFilePath(url).value_or(url));
}

}  // namespace giant_wallpaper_library

// ---- Library and selection ------------------------------------------------------------------------

void GiantWallpaperView::refresh(bool visible) {
    platform::assertMainThread(system_.mainRunLoop());
    active = visible;
    preview->setActive(visible);
    // Watching and discovery change only when visibility does, so repeated refreshes do not start
    // them again.
    if (sidecarAdd->visible != visible) {
        sidecarAdd->visible = visible;
        if (visible) {
            sidecarAdd->startWatching();
            sidecarAdd->scheduleDiscovery();
        } else {
            sidecarAdd->cancelScheduledDiscovery();
        }
    }
    updateAddSidecarButton();
    if (visible) {
        // The list is read only while it is empty; later calls keep the entries and thumbnails
        // already built.
        if (assets.empty()) {
            const std::vector<GiantWallpaperAsset> listed = assetsForTest ? *assetsForTest : listFolderImages(builtInFolder_);
            builtInURLs.clear();
            // Whatever the user's library does not contain counts as built in. The set holds
            // standardized URLs, so each lookup must standardize first.
            for (const GiantWallpaperAsset& asset : listed)
                if (!wallpaperLibrary.contains(asset.url)) builtInURLs.insert(standardizedWallpaperURL(asset.url));
            assets = listed;
            if (!assetsForTest)
                for (GiantWallpaperAsset& user : wallpaperLibrary.assets()) assets.push_back(std::move(user));
            for (std::size_t i = 0; i < assets.size(); ++i) addThumbnail(assets[i], i);
        }
        // Forced, so the preview, the chosen marks and the layout are brought up to date even if
        // the selection is the same as before.
        syncSelection(true);
        return;
    }
    pendingDeletion.reset();
    auditionURL.reset();
    scrollPreviewHeld = false;
    wheelPreviewActive = false;
    hoverPointer.reset();
    hoverPresenter_->hide(true);  // a held preview never outlasts the section
    if (cancellation) cancellation->stop();
    if (work) work->cancel();
    // Cancelling cannot recall a result already posted to the main loop; the new number makes
    // preparationFinished drop it.
    ++generation;
    // A preparation abandoned here leaves nothing to wait for.
    if (!applying && !importingWallpaper && status == "Preparing wallpaper…") status.clear();
    setNeedsDisplay();
}

// Callers append the asset first and pass its index, which keeps buttons[i] and assets[i] the same
// picture. buttons holds plain pointers, so a thumbnail must leave that list before it is
// destroyed, as deleteWallpaper does.
void GiantWallpaperView::addThumbnail(const GiantWallpaperAsset& asset, std::size_t index) {
    platform::assertMainThread(system_.mainRunLoop());
    auto* thumbnail = new WallpaperThumbnail();
    thumbnail->artwork = asset.image;
    thumbnail->tag = int(index);
    // The closure may outlive the view; once alive_ is gone the lock fails and `this` is not
    // touched.
    thumbnail->action = [this, thumbnail, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock()) choose(*thumbnail);
    };
    thumbnail->accessibilityLabel = asset.name + " wallpaper";
    thumbnail->accessibilityHelp = asset.name;
    setHoverHelp(asset.name, thumbnail);
    std::weak_ptr<int> alive = alive_;
    // onDelete is set only for library pictures. The hover rule and the choices window also read
    // its presence as "this one has a delete mark".
    if (wallpaperLibrary.contains(asset.url)) {
        thumbnail->onDelete = [this, alive, asset] {
            if (alive.lock()) requestDeletion(asset);
        };
        thumbnail->deleteButton->setHidden(false);
    }
    QPointer<WallpaperThumbnail> weakThumbnail = thumbnail;
    // The asset is captured by value, since references into assets break when the list grows or
    // shrinks.
    thumbnail->onHover = [this, alive, weakThumbnail, asset](bool over) {
        if (alive.lock() && weakThumbnail) thumbnailHover(over, weakThumbnail.data(), asset);
    };
    gallery->addSubview(thumbnail);
    buttons.push_back(thumbnail);
}

void GiantWallpaperView::choose(WallpaperThumbnail& sender) {
    platform::assertMainThread(system_.mainRunLoop());
    // The tag is read at click time, so it must match the current index; deleteWallpaper renumbers
    // the tags for this reason.
    if (sender.tag >= 0) chooseWallpaper(std::size_t(sender.tag));
}

// Finds an entry with the same content under another path. Sizes are compared first, so the full
// comparison runs only for files of equal size; a comparison that fails counts as different, and
// an unreadable source size gives no match.
std::optional<std::size_t> GiantWallpaperView::sameFileEntry(const std::string& source) const {
    const auto sourcePath = wallpaperFilePath(source);
    if (!sourcePath) return std::nullopt;
    const auto size = wallpaperFileSize(*sourcePath);
    if (!size) return std::nullopt;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const auto path = wallpaperFilePath(assets[i].url);
        if (!path || wallpaperFileSize(*path) != size) continue;
        if (wallpaperFilesEqual(*sourcePath, *path).value_or(false)) return i;
    }
    return std::nullopt;
}

// Stores the file name alone, and only for built-in pictures; builtInReplacement looks it up again
// by that name.
void GiantWallpaperView::rememberBuiltIn(const std::string& url) {
    if (builtInURLs.count(standardizedWallpaperURL(url)))
        wallpaperPreferences.set(giant_wallpaper_library::kLastBuiltInKey, giant_wallpaper_library::fileNameOf(url));
}

// Matches the applied wallpaper to an entry of the list, then refreshes preview, marks and layout.
// Without `force` it returns early when neither the selection nor its file has changed.
void GiantWallpaperView::syncSelection(bool force) {
    platform::assertMainThread(system_.mainRunLoop());
    using namespace giant_wallpaper_library;
    const std::optional<GiantWallpaperSelection> s = currentSelection ? currentSelection() : std::nullopt;
    std::optional<double> date;
    // The modification date reveals a file rewritten under the same path, which comparing
    // selections alone would miss.
    if (s)
        if (auto path = wallpaperFilePath(s->source)) date = wallpaperFileModificationDate(*path);
    if (!force && didSyncSelection && s == syncedSelection && date == syncedSourceDate) return;
    didSyncSelection = true;
    syncedSelection = s;
    syncedSourceDate = date;
    selected.reset();
    preview->wallpaperImage.reset();
    preview->setNeedsDisplay();
    if (s) {
        if (s->assetSource) rememberBuiltIn(*s->assetSource);
        // Matching goes from the exact URL, over the recorded asset name, to equal file content,
        // so the costly comparison comes last.
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < assets.size() && !found; ++i)
            if ((s->assetSource && assets[i].url == *s->assetSource) || assets[i].url == s->source) found = i;
        if (!found && s->assetName)
            for (std::size_t i = 0; i < assets.size() && !found; ++i)
                if (fileNameOf(assets[i].url) == *s->assetName) found = i;
        if (!found) found = sameFileEntry(s->source);
        const std::optional<QImage> thumbnail = imageThumbnail(s->source, 1000);
        // A wallpaper that matches nothing but can be read gets an entry of its own. If it cannot
        // be read either, nothing is selected and the preview stays empty.
        if (!found && thumbnail) {
            assets.push_back({"Current wallpaper", s->source, *thumbnail});
            addThumbnail(assets.back(), assets.size() - 1);
            found = assets.size() - 1;
        }
        selected = found;
        if (thumbnail) preview->wallpaperImage = *thumbnail;
        preview->setNeedsDisplay();
        if (selected) rememberBuiltIn(assets[*selected].url);
    }
    // Comes after `selected` is settled and a new thumbnail added, because it also sets the chosen
    // marks.
    setGalleryEnabled(!applying && !importingWallpaper);
    layout();
}

void GiantWallpaperView::setGalleryEnabled(bool enabled) {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // An empty `selected` equals no index, so no thumbnail is marked then.
        buttons[i]->chosen = selected == i;
        buttons[i]->setEnabled(enabled);
        buttons[i]->setNeedsDisplay();
    }
    addWallpaperButton->setEnabled(enabled);
}

void GiantWallpaperView::setDisplays(const std::vector<DisplayInfo>& list) {
    platform::assertMainThread(system_.mainRunLoop());
    // Compared before `displays` is overwritten. The new list is stored in either case, but only a
    // changed topology discards the work in progress.
    const bool same = displayTopologySignature(list) == displayTopologySignature(displays);
    displays = list;
    if (same) return;
    pendingDeletion.reset();
    if (cancellation) cancellation->stop();
    if (work) work->cancel();
    ++generation;
    // The prepared files belong to the old topology. The cache can stay, as its keys contain the
    // signature.
    prepared.reset();
    status.clear();
    setNeedsDisplay();
    preview->reload();
    // While applying, the sync is left to presentationFinished, which does it at the end.
    if (active && !applying) syncSelection(true);
}

bool GiantWallpaperView::mayReloadWallpapers() const {
    platform::assertMainThread(system_.mainRunLoop());
    return active && !applying && !importingWallpaper && !work && (!canChange || canChange());
}

void GiantWallpaperView::setSelectedDisplayKey(const std::optional<std::string>& key) {
    platform::assertMainThread(system_.mainRunLoop());
    selectedDisplayKey = key;
    preview->selectedDisplayKey = key;
    preview->setNeedsDisplay();
}

// ---- Choose and apply -----------------------------------------------------------------------------

void GiantWallpaperView::chooseWallpaper(std::size_t index) {
    platform::assertMainThread(system_.mainRunLoop());
    if (index >= assets.size() || applying || importingWallpaper || (canChange && !canChange())) return;
    const GiantWallpaperAsset asset = assets[index];
    // While a deletion waits, only a built-in picture may be chosen, as the deletion goes ahead
    // only after one has been applied.
    if (pendingDeletion && !builtInURLs.count(standardizedWallpaperURL(asset.url))) return;
    hoverPresenter_->select(asset.url);
    if (cancellation) cancellation->stop();
    if (work) work->cancel();
    // Each choice takes a new number; a result carrying an older one is ignored.
    const int g = ++generation;
    const std::string signature = displayTopologySignature(displays);
    // Path and topology together form the key, so the same picture is prepared again for a
    // different arrangement of displays.
    const std::string key = wallpaperFilePath(asset.url).value_or(asset.url) + signature;
    if (auto cached = cache.find(key); cached != cache.end()) {
        // Prepared files may have vanished since they were cached. If one is missing, the choice
        // falls through to a fresh preparation, which replaces the entry.
        const bool intact = std::all_of(cached->second.files.begin(), cached->second.files.end(),
                                        [](const auto& entry) { return wallpaperFileExists(entry.second); });
        if (intact) {
            prepared = cached->second;
            applyPrepared();
            return;
        }
    }
    prepared.reset();
    status = "Preparing wallpaper…";
    setNeedsDisplay();
    // Without displays there is nothing to prepare for, so a waiting deletion is dropped and the
    // picture stays.
    if (displays.empty()) {
        pendingDeletion.reset();
        hoverPresenter_->selectedSource.reset();
        hoverPresenter_->hide(false);
        status = "Connect a display to select a wallpaper.";
        setNeedsDisplay();
        return;
    }
    // Each preparation gets its own folder, so a cancelled one still running does not share files
    // with its successor.
    const std::string folder =
        platform::files::join(preparationRoot, platform::Uuid::generate().toString());
    cancellation = std::make_shared<WallpaperCancellation>();
    // The job keeps its own token, because the next choice replaces the member while this job may
    // still be running.
    auto token = cancellation;
    const std::vector<DisplayInfo> list = displays;
    const std::uint32_t mainID = mainDisplayID();
    std::weak_ptr<int> alive = alive_;
    platform::RunLoop& main = system_.mainRunLoop();
    // The queue works on copies and does not use `this`; the view is touched only back on the main
    // loop, after the alive check.
    work = std::make_shared<platform::DispatchWorkItem>([this, alive, &main, url = asset.url, list, folder, token, mainID, g, key] {
        auto result = prepareGiantWallpaper(url, list, folder, token, mainID);
        main.post([this, alive, result = std::move(result), g, key]() mutable {
            if (alive.lock()) preparationFinished(std::move(result), g, key);
        });
    });
    // The delay absorbs quick changes of mind: a second choice within 0.12 s cancels the first
    // before its preparation begins.
    queue->asyncAfter(giant_wallpaper_library::kPreparationDelay, work);
}

void GiantWallpaperView::preparationFinished(platform::Result<GiantWallpaperPrepared> result, int forGeneration,
                                             const std::string& key) {
    platform::assertMainThread(system_.mainRunLoop());
    // Outdated results are dropped whole, even successful ones: they are neither cached nor
    // applied, and `work` is left alone since it may belong to a newer choice.
    if (forGeneration != generation || !active) return;
    // Cleared before applying, since requestDeletion and mayReloadWallpapers refuse while `work`
    // is set.
    work.reset();
    if (!result) {
        // Without a replacement on the displays the picture must not be deleted, so the waiting
        // deletion is dropped.
        pendingDeletion.reset();
        hoverPresenter_->selectedSource.reset();
        hoverPresenter_->hide(false);
        status = "Wallpaper unavailable";
        syncSelection(true);
    } else {
        cache[key] = *result;
        prepared = *result;
        applyPrepared();
    }
    setNeedsDisplay();
}

void GiantWallpaperView::applyPrepared() {
    platform::assertMainThread(system_.mainRunLoop());
    if (applying || !prepared) return;
    // Files prepared for another arrangement of displays are not presented.
    if (prepared->signature != displayTopologySignature(displays)) return;
    // From here until presentationFinished, choosing, importing and deleting are refused.
    applying = true;
    updateFolderTintButtons();
    preview->interactionEnabled = false;
    setGalleryEnabled(false);
    status = "Applying wallpaper…";
    setNeedsDisplay();
    std::weak_ptr<int> alive = alive_;
    // A copy, because setDisplays may reset `prepared` before the presentation reports back.
    const GiantWallpaperPrepared applied = *prepared;
    present(applied, [this, alive, applied](std::optional<platform::Error> error) {
        if (alive.lock()) presentationFinished(error, applied);
    });
}

void GiantWallpaperView::presentationFinished(const std::optional<platform::Error>& error, const GiantWallpaperPrepared& applied) {
    platform::assertMainThread(system_.mainRunLoop());
    // Cleared before the syncs below, which enable the gallery only when `applying` is false.
    applying = false;
    updateFolderTintButtons();
    preview->interactionEnabled = true;
    status = error ? "Wallpaper could not be applied" : "";
    setNeedsDisplay();
    if (error) {
        pendingDeletion.reset();
    } else {
        rememberBuiltIn(applied.source);
        if (pendingDeletion) {
            // Only with a built-in picture applied is the old one out of use, so only then is its
            // deletion carried out.
            if (builtInURLs.count(standardizedWallpaperURL(applied.source))) {
                // Copied out, since deleteWallpaper takes a reference and resets pendingDeletion
                // itself.
                const std::string url = *pendingDeletion;
                deleteWallpaper(url);
                // deleteWallpaper syncs only on success; this call covers a failed removal as
                // well.
                syncSelection(true);
                return;
            }
            pendingDeletion.reset();
        }
    }
    syncSelection(true);
}

// ---- Import and delete ----------------------------------------------------------------------------

void GiantWallpaperView::chooseCustomWallpaper() {
    platform::assertMainThread(system_.mainRunLoop());
    if (applying || importingWallpaper) return;
    endHoverAudition();
    hoverPresenter_->dismiss();
    platform::ui::OpenPanel panel;
    panel.allowedContentTypes = {"public.image"};
    panel.allowsMultipleSelection = false;
    panel.canChooseDirectories = false;
    panel.canChooseFiles = true;
    panel.message = kAddWallpaperNote;
    // With a window the panel is a sheet and answers later; without one it blocks. Both ways end
    // in openPanelFinished, the second with a response derived from whether a path came back.
    if (platform::ui::Window* w = window()) {
        std::weak_ptr<int> alive = alive_;
        panel.beginSheetModal(*w, [this, alive](int response, std::optional<std::string> path) {
            if (alive.lock()) openPanelFinished(response, path);
        });
        return;
    }
    const std::optional<std::string> path = panel.runModal();
    openPanelFinished(path ? platform::ui::kModalResponseOK : platform::ui::kModalResponseCancel, path);
}

void GiantWallpaperView::openPanelFinished(int response, const std::optional<std::string>& path) {
    platform::assertMainThread(system_.mainRunLoop());
    if (response == platform::ui::kModalResponseOK && path) addWallpaper(fileURLText(*path));
}

// Returns true once the import has been queued, not when it has succeeded; false means the view
// was busy and nothing was changed.
bool GiantWallpaperView::addWallpaper(const std::string& url) {
    platform::assertMainThread(system_.mainRunLoop());
    if (applying || importingWallpaper) return false;
    endHoverAudition();
    hoverPresenter_->dismiss();
    if (cancellation) cancellation->stop();
    if (work) work->cancel();
    ++generation;
    prepared.reset();
    // Set before syncSelection, which disables the gallery because of it.
    importingWallpaper = true;
    status = "Adding wallpaper…";
    syncSelection(true);
    setNeedsDisplay();
    std::weak_ptr<int> alive = alive_;
    platform::RunLoop& main = system_.mainRunLoop();
    // The library is captured by value, so the queue does not read the view's member.
    queue->async([this, alive, &main, library = wallpaperLibrary, url] {
        auto result = library.importUserWallpaper(url);
        main.post([this, alive, result = std::move(result)]() mutable {
            if (alive.lock()) importFinished(std::move(result));
        });
    });
    return true;
}

void GiantWallpaperView::importFinished(platform::Result<GiantWallpaperAsset> result) {
    platform::assertMainThread(system_.mainRunLoop());
    // Cleared first, so that the syncs below enable the gallery again and chooseWallpaper does not
    // refuse.
    importingWallpaper = false;
    if (!result) {
        status = "Wallpaper could not be added.";
        syncSelection(true);
        setNeedsDisplay();
        if (platform::ui::Window* w = window())
            platform::ui::Alert::forError(result.error()).beginSheetModal(*w, [](int) {});
        return;
    }
    // The size before the append is the new picture's index, used for its thumbnail and for
    // choosing it at the end.
    const std::size_t j = assets.size();
    assets.push_back(*result);
    addThumbnail(assets.back(), j);
    status.clear();
    syncSelection(true);
    layout();
    // The new thumbnail and the add tile in view.
    const QRectF wanted = buttons.back()->frame().united(addWallpaperButton->frame());
    const QRectF visible = scroll->contentView().bounds();
    double top = visible.top();
    // Scrolls no further than needed. With 0 to 200 visible and 180 to 300 wanted, the top becomes
    // 300 - 200 = 100. If the wanted area is taller than the view, the next line lets its upper
    // edge win.
    if (wanted.bottom() > visible.bottom()) top = wanted.bottom() - visible.height();
    if (wanted.top() < top) top = wanted.top();
    if (top != visible.top()) scroll->scrollToPoint(QPointF(0, top));
    // The saved picture is applied at once only if the section is shown and changes are allowed;
    // otherwise it waits in the list.
    if (active && (!canChange || canChange())) {
        chooseWallpaper(j);
    } else {
        status = "Wallpaper saved. Select its thumbnail when your displays are ready.";
        setNeedsDisplay();
    }
}

// Only built-in pictures whose file exists qualify. The last one used is preferred, otherwise the
// first in the list; with none, the active wallpaper cannot be deleted.
std::optional<std::size_t> GiantWallpaperView::builtInReplacement() const {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < assets.size(); ++i)
        if (builtInURLs.count(standardizedWallpaperURL(assets[i].url)) && wallpaperFileExists(assets[i].url))
            candidates.push_back(i);
    if (candidates.empty()) return std::nullopt;
    if (auto last = wallpaperPreferences.string(giant_wallpaper_library::kLastBuiltInKey))
        for (std::size_t i : candidates)
            if (giant_wallpaper_library::fileNameOf(assets[i].url) == *last) return i;
    return candidates.front();
}

void GiantWallpaperView::requestDeletion(const GiantWallpaperAsset& asset) {
    platform::assertMainThread(system_.mainRunLoop());
    if (applying || importingWallpaper || work || (canChange && !canChange()) || !wallpaperLibrary.contains(asset.url)) return;
    // Looked up by URL, because the asset comes from a thumbnail's closure and its index may have
    // shifted since.
    const auto entry = std::find_if(assets.begin(), assets.end(), [&](const GiantWallpaperAsset& a) { return a.url == asset.url; });
    if (entry == assets.end()) return;
    const std::size_t i = std::size_t(entry - assets.begin());
    hoverSuppressedUntilPointerMoves = true;
    endHoverAudition();
    hoverPresenter_->dismiss();
    const std::string url = standardizedWallpaperURL(asset.url);
    const auto s = currentSelection ? currentSelection() : std::nullopt;
    // The selected index covers a wallpaper that syncSelection matched by name or content, where
    // the URLs differ.
    const bool applied = (s && ((s->assetSource && standardizedWallpaperURL(*s->assetSource) == url) ||
                                standardizedWallpaperURL(s->source) == url)) ||
                         selected == i;
    // A picture not in use needs no replacement and is deleted straight away.
    if (!applied) return deleteWallpaper(asset.url);
    const auto replacement = builtInReplacement();
    if (!replacement) {
        status = "A built-in wallpaper must be available before deleting the active wallpaper.";
        setNeedsDisplay();
        return;
    }
    // Must be set before the choice: a cached replacement is applied inside that call, and
    // presentationFinished looks for the waiting deletion.
    pendingDeletion = asset.url;
    chooseWallpaper(*replacement);
    // A choice refused at once leaves nothing pending.
    if (!work && !applying) pendingDeletion.reset();
}

void GiantWallpaperView::deleteWallpaper(const std::string& url) {
    platform::assertMainThread(system_.mainRunLoop());
    // The library removes the picture first; if that fails, the list, cache and thumbnails stay as
    // they were.
    const platform::Status removed = wallpaperLibrary.remove(url);
    if (!removed) {
        status = "Wallpaper could not be deleted.";
        setNeedsDisplay();
    } else {
        const std::string standard = standardizedWallpaperURL(url);
        // Drops the prepared versions for every topology, so a later choice cannot revive the
        // deleted picture from the cache.
        std::erase_if(cache, [&](const auto& entry) { return standardizedWallpaperURL(entry.second.source) == standard; });
        const auto entry = std::find_if(assets.begin(), assets.end(), [&](const GiantWallpaperAsset& a) { return a.url == url; });
        if (entry != assets.end()) {
            const std::size_t i = std::size_t(entry - assets.begin());
            assets.erase(entry);
            // The index is shared with assets, so the thumbnail is fetched from the same position
            // before buttons shrinks.
            WallpaperThumbnail* gone = buttons[i];
            buttons.erase(buttons.begin() + std::ptrdiff_t(i));
            gone->removeFromSuperview();
            // Deferred, because this call may come from the thumbnail's own onDelete, whose
            // closure also holds the URL passed in.
            gone->deleteLater();
            if (selected && *selected == i) selected.reset();
        }
        // Entries after the gap moved down by one. Without new tags, a click on the former index
        // 4, now 3, would choose its neighbour.
        for (std::size_t t = 0; t < buttons.size(); ++t) buttons[t]->tag = int(t);
        status.clear();
        syncSelection(true);
        layout();
        // The choices window holds its own items, so it needs a new set without the deleted
        // picture.
        syncChoicesWindow();
    }
    pendingDeletion.reset();
}

}  // namespace vistrel

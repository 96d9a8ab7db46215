#pragma once
// The capture concern of the simulated world (CaptureWorld.cpp): shareable
// content, capture streams and screenshots of the composited displays, and
// the client's ScreenCapture over them (ClientScreenCapture.cpp).
//
// Streams: "capture.start" {stream, filter, configuration} starts the
// client's stream number `stream`. It ticks at its display's refresh rate
// (60 Hz for a mode without one), at most once per minimum frame interval.
// Each tick takes the picture's scene under the world's lock (what moves with
// time at the refresh it stands for); an unchanged picture gives an idle
// frame without drawing, a changed one is drawn on the
// compositor's queue (never under the lock) into a free buffer of the
// stream's pool (its queue depth), only where it differs from the picture that
// buffer last held, and sent as "capture.frame" {stream, buffer,
// ..., dirtyRects}; the buffer's memory file goes along the first time it is
// used, later frames only name it. `dirtyRects` (buffer pixels, left out when
// unknown: a few rectangles, none empty) hold every pixel where the picture
// differs from the stream's last one. The client gives a buffer back with "capture.release";
// with every buffer held, nothing is drawn. A display (or window) that goes
// ends its streams with "capture.stopped" {stream, code, message}.
//
// Screenshots: "capture.screenshot" {token, filter, configuration} or
// {token, rect} answers at once; the picture follows as
// "capture.screenshot-done" {token, ...} with its memory file, or an error.
// "admin.screenshot" {display, token, capture, gamma} is vistrel-sim's: what
// a person sees (sharing-none windows and the cursor included), through the
// display's gamma table unless `gamma` is false; with `capture` as a capture
// stream sees it: before the table and without click-through windows.
//
// Viewers: "admin.view-start" {stream, display, width, height, interval,
// gamma} streams what a person sees on a display at that size (0: its
// pixels) as "view.frame" {stream, buffer, firstBuffer, width, height,
// bytesPerRow, bytes, screenRect, scaleFactor}, only when the picture
// changes, at most once per interval and refresh; buffers go as capture
// frames' do and come back with "admin.view-release" {stream, buffer}.
// "admin.view-stop" {stream} ends it; a display that goes ends it with
// "view.stopped" {stream, message}. No permission or capture knob applies,
// and `vistrel-sim streams` does not list them.
//
// Knobs, per display ("admin.capture-knob" {display, knob, ...}; vistrel-sim
// capture ...): freeze, stale, blank, suspend, drop, cross, slow-screenshots,
// stop (ends its streams with an error now) and clear; for the world:
// "admin.capture-listing-delay" {seconds} (new windows are listed as
// shareable only that much later) and "admin.capture-pace" {paced}
// (unpaced streams draw a new picture, changed or not, as fast as buffers
// come back: for benchmarks).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/ScreenCapture.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

// The largest capture or screenshot side the world draws and a client accepts.
inline constexpr int kMaxCaptureSide = 16384;


class ClientCore;

// Server side: "capture.*" and its admin words. Needs the display, Spaces,
// cursor and permission concerns.
void installCaptureConcern(World& world, const ScenarioField& scenario);
// Client side: ScreenCapture over `core`.
void installCaptureClientServices(System& system, const std::shared_ptr<ClientCore>& core);
// The compositor's threads (0: every core); in-process worlds draw on the
// calling thread (1) unless told otherwise.
void setCompositorThreads(World& world, unsigned threads);
// Paced display streams draw their next picture a quarter interval before its
// refresh, so that the tick at the refresh sends it at once when the picture
// is still the same (else it draws what differs, as without). Off in-process.
void setCaptureDrawsAhead(World& world, bool ahead);

// vistrel-sim: the words "capture" and "streams" (kCaptureUsage); none for
// other words; throws std::invalid_argument for a bad command line.
extern const char* const kCaptureUsage;
std::optional<Json> captureRequestFor(const std::string& command, const std::vector<std::string>& arguments);

// Wire forms shared by the two sides; the readers throw BadRequest.
Json toJson(const capture::ContentFilter& filter);
capture::ContentFilter contentFilterFromJson(const Json& value);
Json toJson(const capture::StreamConfiguration& configuration);
capture::StreamConfiguration streamConfigurationFromJson(const Json& value);
Json toJson(const capture::ShareableContent& content);
capture::ShareableContent shareableContentFromJson(const Json& value);

}  // namespace platform::sim

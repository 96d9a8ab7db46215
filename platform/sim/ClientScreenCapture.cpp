// The client's ScreenCapture over the simulated window server.
//
// Requests go out on a queue of their own, so starting, stopping and
// updating never hold up the caller; completions come back on the main run
// loop. Frames arrive on the transport's thread (the socket's reader; the
// world's call in-process) and go straight to each output's sample-handler
// queue. A frame's buffer is the server's shared memory, mapped once per
// buffer; the sample holds a lease that gives the buffer back when the last
// copy of it goes.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/capture/ScreenCapture.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SharedMemory.h"
#include "platform/core/System.h"
#include "platform/sim/CaptureWorld.h"
#include "platform/sim/ClientCore.h"

namespace platform::sim {

namespace {

using namespace capture;

// Turns capture calls into requests to the window server, and the server's events into samples and
// completions. ClientScreenCapture hands out streams and takes screenshots over one Shared object,
// which numbers them and routes incoming events back by stream id or token. A stream's frame goes
// from its mapped buffer to the queues of its outputs, while a screenshot's picture completes the
// one call waiting under its token. Shared::mutex guards the routing tables and the request queue,
// a stream's mutex_ guards its own state, and the two are not held together.
constexpr std::size_t kMappingSlack = 1u << 20;  // a memory file may be this much larger than its frame

// Folds two kinds of failure into one Status: an answer without a result becomes internalError,
// and a result with a nonzero "error" keeps the server's code, message and domain. A result
// without "error" counts as success.
Status statusOf(const ClientCore::Answer& answer) {
    if (!answer.ok()) return captureError(CaptureErrorCode::internalError, answer.message);
    std::int64_t code = answer.result->value("error", std::int64_t(0));
    if (code == 0) return Status::success();
    return Error(answer.result->value("message", std::string("The capture failed.")), code,
                 answer.result->value("domain", std::string(kScreenCaptureErrorDomain)));
}

std::optional<Rect> rectMember(const Json& j, const char* key) {
    if (!j.contains(key)) return std::nullopt;
    try {
        return rectFromJson(j[key]);
    } catch (const BadRequest&) {
        return std::nullopt;
    }
}

template <typename T>
std::optional<T> numberMember(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<T>();
}

// The dirty rectangles of a frame `width` x `height`, clipped to it; none
// when absent or not a list of rectangles.
std::optional<std::vector<Rect>> dirtyRectsOf(const Json& frame, int width, int height) {
    auto it = frame.find("dirtyRects");
    if (it == frame.end() || !it->is_array() || it->size() > 64) return std::nullopt;
    std::vector<Rect> rects;
    for (const Json& item : *it) {
        Rect r;
        try {
            r = rectFromJson(item);
        } catch (const BadRequest&) {
            return std::nullopt;
        }
        // Clamping has no meaningful answer for NaN, and a negative size would swap the edges, so
        // one such rectangle rejects the whole list; leaving it out alone would hide a change.
        if (!std::isfinite(r.minX()) || !std::isfinite(r.minY()) || !std::isfinite(r.maxX()) || !std::isfinite(r.maxY()) ||
            r.width() < 0 || r.height() < 0)
            return std::nullopt;
        // Edges are rounded outward so that partly touched pixels stay inside. In a 100 x 100
        // frame, x 10.4, y 20.6, width 5.2, height 3 becomes x 10, y 20, width 6, height 4. A
        // rectangle from x 120 to 130 is clamped to 100 on both sides, has no width left and is
        // dropped; if that leaves nothing, the result is an empty list, not none.
        const double x0 = std::clamp(std::floor(r.minX()), 0.0, double(width)), y0 = std::clamp(std::floor(r.minY()), 0.0, double(height));
        const double x1 = std::clamp(std::ceil(r.maxX()), x0, double(width)), y1 = std::clamp(std::ceil(r.maxY()), y0, double(height));
        if (x1 > x0 && y1 > y0) rects.push_back(Rect(x0, y0, x1 - x0, y1 - y0));
    }
    return rects;
}

// The frame information of an event.
SampleBuffer sampleInfo(const Json& frame) {
    SampleBuffer sample;
    sample.status = numberMember<std::int64_t>(frame, "status");
    sample.displayTime = numberMember<std::uint64_t>(frame, "displayTime");
    sample.screenRect = rectMember(frame, "screenRect");
    sample.contentRect = rectMember(frame, "contentRect");
    sample.contentScale = numberMember<double>(frame, "contentScale");
    sample.scaleFactor = numberMember<double>(frame, "scaleFactor");
    return sample;
}

// The size a frame claims, checked before any memory of it is mapped.
struct Claim {
    int width = 0, height = 0;
    std::size_t bytesPerRow = 0, bytes = 0;
    bool ok = false;
};

// Compares the sides as 64-bit numbers before narrowing them to int, so a huge or negative side is
// refused and not cut down to a plausible one. A row needs at least 4 bytes per pixel and the
// total must cover the rows: 1920 x 1080 needs a bytesPerRow of 7680 or more and, at 7680, bytes
// of 8294400 or more. Callers must test ok, since the other fields may be filled in a refused
// claim too.
Claim claimOf(const Json& frame) {
    Claim c;
    auto w = numberMember<std::int64_t>(frame, "width"), h = numberMember<std::int64_t>(frame, "height");
    auto row = numberMember<std::uint64_t>(frame, "bytesPerRow"), bytes = numberMember<std::uint64_t>(frame, "bytes");
    if (!w || !h || !row || !bytes || *w < 1 || *h < 1 || *w > kMaxCaptureSide || *h > kMaxCaptureSide) return c;
    c.width = int(*w), c.height = int(*h), c.bytesPerRow = std::size_t(*row), c.bytes = std::size_t(*bytes);
    c.ok = c.bytesPerRow >= std::size_t(c.width) * 4 && c.bytesPerRow <= std::size_t(kMaxCaptureSide) * 4 + 64 &&
           c.bytes >= c.bytesPerRow * std::size_t(c.height);
    return c;
}

void setColour(gpu::PixelBuffer& buffer, const std::string& name) {
    gpu::ColourSpace space(name);
    buffer.setAttachment(gpu::PixelBufferAttachment::colourSpace, space);
    buffer.setAttachment(gpu::PixelBufferAttachment::transferFunction,
                         std::string(space.isLinear() ? gpu::attachment::transferLinear : gpu::attachment::transferSRGB));
    buffer.setAttachment(gpu::PixelBufferAttachment::colourPrimaries,
                         std::string(space.isDisplayP3() ? gpu::attachment::primariesP3D65 : gpu::attachment::primariesBT709));
}

// A picture over mapped memory, or none when the memory is too small for it.
std::shared_ptr<gpu::PixelBuffer> pictureOver(const Claim& claim, const std::shared_ptr<SharedMemory>& memory,
                                              std::shared_ptr<const void> owner, const Json& frame) {
    // The claim was checked against the event alone; this compares it with the memory really
    // mapped. That matters when a frame reuses a buffer that was mapped for an earlier frame of
    // another size.
    if (!memory || memory->size() < claim.bytesPerRow * std::size_t(claim.height)) return nullptr;
    auto buffer = gpu::PixelBuffer::wrap(claim.width, claim.height, gpu::PixelBufferFormat::bgra32, claim.bytesPerRow,
                                         memory->data(), memory->size(), std::move(owner));
    if (buffer) setColour(*buffer, frame.value("colourSpace", std::string("sRGB")));
    return buffer;
}

class ClientStream;

// What the service and its streams share: the core, the request queue and
// the routing of events to streams and screenshots.
struct Shared : std::enable_shared_from_this<Shared> {
    std::shared_ptr<ClientCore> core;
    std::shared_ptr<DispatchQueue> requests;
    std::mutex mutex;
    std::map<std::uint64_t, std::weak_ptr<ClientStream>> streams;
    struct Shot {
        std::function<void(Result<SampleBuffer>)> sample;
        std::function<void(Result<std::shared_ptr<gpu::PixelBuffer>>)> image;
    };
    std::map<std::uint64_t, Shot> shots;
    std::uint64_t next = 1;

    void onMain(std::function<void()> block) { core->system().mainRunLoop().post(std::move(block)); }

    // Runs `op` on the request queue and hands its outcome to `done` there;
    // nothing once the service has shut down.
    void request(std::string op, Json fields, std::function<void(const ClientCore::Answer&)> done) {
        std::shared_ptr<DispatchQueue> queue;
        {
            std::lock_guard lock(mutex);
            queue = requests;
        }
        if (!queue) return;
        std::weak_ptr<ClientCore> weak = core;
        queue->async([weak, op = std::move(op), fields = std::move(fields), done = std::move(done)] {
            ClientCore::Answer answer;
            // If the core is gone by then, `done` still runs, with an answer that has no result.
            // statusOf() reports that as internalError, so a waiting completion is not lost.
            if (auto c = weak.lock()) answer = c->call(op, fields);
            else answer.message = "the simulated window server is not reachable";
            done(answer);
        });
    }

    // Lets the requests under way finish and takes no more, so no completion
    // reaches the main run loop after its System has let its services go.
    void shutdown() {
        std::shared_ptr<DispatchQueue> queue;
        {
            std::lock_guard lock(mutex);
            // Moving the pointer out leaves it null, which is what request() tests. The wait comes
            // after the lock is released because a running block may need this mutex itself, as
            // the refusal of a screenshot does.
            queue = std::move(requests);
        }
        queue.reset();  // the last reference: waits for the block that runs now
    }

    // Any thread: gives a buffer back to the server (a notice, sent at once).
    void release(std::uint64_t stream, std::uint64_t buffer) { core->post("capture.release", Json{{"stream", stream}, {"buffer", buffer}}); }

    void frameArrived(const Json& event, Descriptors&& fds);
    void streamStopped(const Json& event);
    void screenshotDone(const Json& event, Descriptors&& fds);
};

// Gives its buffer back when the last sample over it goes.
struct Lease {
    std::shared_ptr<SharedMemory> memory;
    // Weak, so a sample the application keeps does not keep the service's shared state alive; with
    // that gone, no notice is sent.
    std::weak_ptr<Shared> shared;
    std::uint64_t stream = 0, buffer = 0;
    ~Lease() {
        if (auto s = shared.lock()) s->release(stream, buffer);
    }
};

class ClientStream final : public Stream, public std::enable_shared_from_this<ClientStream> {
public:
    ClientStream(std::shared_ptr<Shared> shared, std::uint64_t id, ContentFilter filter, StreamConfiguration configuration,
                 std::weak_ptr<StreamDelegate> delegate)
        : shared_(std::move(shared)), id_(id), filter_(std::move(filter)), configuration_(std::move(configuration)),
          delegate_(std::move(delegate)) {}

    // Takes the stream out of the routing table, then stops it on the server if it was running.
    // The locks sit in blocks of their own because request() locks Shared::mutex again. The
    // reply's handler captures nothing, as there is no stream left to update.
    ~ClientStream() override {
        bool wasRunning;
        {
            std::lock_guard lock(mutex_);
            wasRunning = running_;
        }
        {
            std::lock_guard lock(shared_->mutex);
            shared_->streams.erase(id_);
        }
        if (wasRunning) shared_->request("capture.stop", Json{{"stream", id_}}, [](const ClientCore::Answer&) {});
    }

    Status addStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type,
                           std::shared_ptr<DispatchQueue> sampleHandlerQueue) override {
        if (!output || !sampleHandlerQueue) return captureError(CaptureErrorCode::invalidParameter, "An output needs a queue.");
        std::lock_guard lock(mutex_);
        // New entries are not compared with earlier ones: the same output added twice for the
        // screen gets a frame twice, and one removal takes out both entries. sawPicture starts
        // false, so the first picture given to the entry carries no dirtyRects.
        outputs_.push_back({std::move(output), type, std::move(sampleHandlerQueue)});
        return Status::success();
    }

    Status removeStreamOutput(const std::shared_ptr<StreamOutput>& output, OutputType type) override {
        std::lock_guard lock(mutex_);
        auto before = outputs_.size();
        std::erase_if(outputs_, [&](const Output& o) { return o.output == output && o.type == type; });
        if (outputs_.size() == before) return captureError(CaptureErrorCode::invalidParameter, "The output was not added.");
        return Status::success();
    }

    // Marks the stream running, sends its filter and current configuration, and takes the mark
    // back if the server refuses. The completion is posted to the main run loop for success and
    // refusal alike, including the early refusal of a stream that already runs.
    void startCapture(std::function<void(Status)> completion) override {
        {
            std::lock_guard lock(mutex_);
            if (running_) return finish(std::move(completion), captureError(CaptureErrorCode::attemptToStartStreamState,
                                                                            "The stream is already running."));
            running_ = true;  // frames that come before the reply are delivered
        }
        std::weak_ptr<ClientStream> weak = weak_from_this();
        // currentConfiguration() locks mutex_ itself, so this has to come after the block above.
        Json fields{{"stream", id_}, {"filter", toJson(filter_)}, {"configuration", toJson(currentConfiguration())}};
        shared_->request("capture.start", std::move(fields), [weak, shared = shared_, completion](const ClientCore::Answer& a) {
            Status status = statusOf(a);
            // `self` outlives the lock inside this block. If it is the last reference, the
            // destructor runs once mutex_ is released, which it needs because it locks mutex_ too.
            if (auto self = weak.lock(); self && !status) {
                std::lock_guard lock(self->mutex_);
                self->running_ = false;
            }
            shared->onMain([completion, status] {
                if (completion) completion(status);
            });
        });
    }

    void stopCapture(std::function<void(Status)> completion) override {
        {
            std::lock_guard lock(mutex_);
            if (!running_) return finish(std::move(completion), captureError(CaptureErrorCode::attemptToStopStreamState,
                                                                             "The stream is not running."));
            // Cleared before the request goes out, so frames that arrive until the server has
            // stopped are dropped and their buffers go back. The reply does not set it again.
            running_ = false;
        }
        shared_->request("capture.stop", Json{{"stream", id_}}, [shared = shared_, completion](const ClientCore::Answer& a) {
            Status status = statusOf(a);
            shared->onMain([completion, status] {
                if (completion) completion(status);
            });
        });
    }

    // The new configuration is stored once the server has accepted it, and a later startCapture()
    // then sends it. After a refusal the previous one stays in place.
    void updateConfiguration(const StreamConfiguration& configuration, std::function<void(Status)> completion) override {
        std::weak_ptr<ClientStream> weak = weak_from_this();
        Json fields{{"stream", id_}, {"configuration", toJson(configuration)}};
        shared_->request("capture.update", std::move(fields),
                         [weak, shared = shared_, configuration, completion](const ClientCore::Answer& a) {
                             Status status = statusOf(a);
                             if (auto self = weak.lock(); self && status) {
                                 std::lock_guard lock(self->mutex_);
                                 self->configuration_ = configuration;
                             }
                             shared->onMain([completion, status] {
                                 if (completion) completion(status);
                             });
                         });
    }

    // The transport's thread.
    void frameArrived(const Json& event, Descriptors&& fds) {
        SampleBuffer sample = sampleInfo(event);
        std::vector<Output> outputs;
        {
            std::lock_guard lock(mutex_);
            std::optional<std::uint64_t> buffer = numberMember<std::uint64_t>(event, "buffer");
            if (buffer) {
                // Mappings numbered below "firstBuffer" are dropped: with 3, 4 and 5 mapped and a
                // firstBuffer of 5, 3 and 4 go. Samples still out over those two keep their memory
                // through their lease.
                if (auto first = numberMember<std::uint64_t>(event, "firstBuffer"))
                    std::erase_if(mappings_, [&](const auto& m) { return m.first < *first; });
                Claim claim = claimOf(event);
                if (claim.ok && !fds.empty()) {
                    // Passes the bytes the picture needs and the claimed size plus the slack. For
                    // 1920 x 1080 with rows of 7680 bytes and a claim of 8294400, these are
                    // 8294400 and 8294400 + 1048576 = 9342976.
                    auto adopted = SharedMemory::adopt(std::move(fds.front()), claim.bytesPerRow * std::size_t(claim.height),
                                                       claim.bytes + kMappingSlack);
                    if (adopted) mappings_[*buffer] = *adopted;
                }
                // The lookup serves both cases: a buffer mapped just now, and one mapped for an
                // earlier frame whose new event came without a descriptor.
                auto mapping = mappings_.find(*buffer);
                // Made before the checks so that the early returns below also give the buffer
                // back, through its destructor.
                std::shared_ptr<Lease> lease = std::make_shared<Lease>();
                lease->shared = shared_;
                lease->stream = id_;
                lease->buffer = *buffer;
                // A picture that reaches no output leaves the next one's changes unknown.
                if (!running_ || !claim.ok || mapping == mappings_.end()) return pictureLost();  // the lease gives it back
                lease->memory = mapping->second;
                sample.imageBuffer = pictureOver(claim, mapping->second, lease, event);
                if (!sample.imageBuffer) return pictureLost();
            } else if (!running_) {
                return;
            }
            for (Output& o : outputs_) {
                if (o.type != OutputType::screen) continue;
                // The copy is taken before the flag is set, so it tells whether this output got
                // the previous picture, while the stored entry already counts this one. At the
                // first picture the copy says false and dirtyRects are left out; at the second it
                // says true and they are passed on.
                outputs.push_back(o);
                if (sample.imageBuffer) o.sawPicture = true;
            }
        }
        auto self = shared_from_this();
        const auto dirty = sample.imageBuffer ? dirtyRectsOf(event, sample.imageBuffer->width(), sample.imageBuffer->height()) : std::nullopt;
        for (const Output& o : outputs) {
            SampleBuffer delivered = sample;
            // Changes are against the last picture this output was given.
            if (delivered.imageBuffer && o.sawPicture) delivered.dirtyRects = dirty;
            // The block owns the stream, the output and the sample, so they live until the handler
            // has run, even if the output is removed or the stream let go meanwhile.
            o.queue->async([self, output = o.output, delivered] { output->didOutputSampleBuffer(*self, delivered, OutputType::screen); });
        }
    }

    // The transport's thread: the window server ended the stream.
    void stopped(const Json& event) {
        {
            std::lock_guard lock(mutex_);
            // After stopCapture() the mark is already gone, so the delegate is not told of an end
            // the application asked for itself.
            if (!running_) return;
            running_ = false;
        }
        Error error(event.value("message", std::string("The stream stopped.")), event.value("error", std::int64_t(0)),
                    event.value("domain", std::string(kScreenCaptureErrorDomain)));
        auto self = shared_from_this();
        shared_->onMain([self, error] {
            if (auto delegate = self->delegate_.lock()) delegate->streamDidStopWithError(*self, error);
        });
    }

private:
    struct Output {
        std::shared_ptr<StreamOutput> output;
        OutputType type;
        std::shared_ptr<DispatchQueue> queue;
        bool sawPicture = false;  // it was given the stream's last picture
    };

    // Under mutex_: no output has the picture the next one's changes are against.
    void pictureLost() {
        // If picture 7 is lost, picture 8 describes its changes against 7, so it goes out without
        // dirtyRects. Handing out 8 sets the flag again, and 9 has them.
        for (Output& o : outputs_) o.sawPicture = false;
    }

    StreamConfiguration currentConfiguration() {
        std::lock_guard lock(mutex_);
        return configuration_;
    }
    void finish(std::function<void(Status)> completion, Status status) {
        shared_->onMain([completion = std::move(completion), status] {
            if (completion) completion(status);
        });
    }

    std::shared_ptr<Shared> shared_;
    const std::uint64_t id_;
    const ContentFilter filter_;
    std::mutex mutex_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::vector<Output> outputs_;
    bool running_ = false;
    std::map<std::uint64_t, std::shared_ptr<SharedMemory>> mappings_;  // by buffer number
};

void Shared::frameArrived(const Json& event, Descriptors&& fds) {
    auto id = numberMember<std::uint64_t>(event, "stream");
    if (!id) return;
    // Must outlive the locked block: if this turns out to be the last reference, the stream's
    // destructor runs here and locks the same mutex.
    std::shared_ptr<ClientStream> stream;
    {
        std::lock_guard lock(mutex);
        if (auto it = streams.find(*id); it != streams.end()) stream = it->second.lock();
    }
    if (stream) return stream->frameArrived(event, std::move(fds));
    // With no stream there is no lease either, so the buffer has to be given back here for the
    // server to hear of it.
    if (auto buffer = numberMember<std::uint64_t>(event, "buffer")) release(*id, *buffer);
}

void Shared::streamStopped(const Json& event) {
    auto id = numberMember<std::uint64_t>(event, "stream");
    std::shared_ptr<ClientStream> stream;
    {
        std::lock_guard lock(mutex);
        if (auto it = id ? streams.find(*id) : streams.end(); it != streams.end()) stream = it->second.lock();
    }
    if (stream) stream->stopped(event);
}

void Shared::screenshotDone(const Json& event, Descriptors&& fds) {
    auto token = numberMember<std::uint64_t>(event, "token");
    Shot shot;
    {
        std::lock_guard lock(mutex);
        auto it = token ? shots.find(*token) : shots.end();
        // An unknown token, or one whose refusal has already been handled, is ignored. Taking the
        // entry out under the lock is what keeps the completion from running twice.
        if (it == shots.end()) return;
        shot = std::move(it->second);
        shots.erase(it);
    }
    std::shared_ptr<gpu::PixelBuffer> picture;
    Status status = Status::success();
    if (std::int64_t code = event.value("error", std::int64_t(0)); code != 0) {
        status = Error(event.value("message", std::string("The screenshot failed.")), code, kScreenCaptureErrorDomain);
    } else {
        Claim claim = claimOf(event);
        if (claim.ok && !fds.empty()) {
            auto adopted = SharedMemory::adopt(std::move(fds.front()), claim.bytesPerRow * std::size_t(claim.height),
                                               claim.bytes + kMappingSlack);
            // The mapping is passed as its own owner: a screenshot has no stream buffer to give
            // back, so no lease is made.
            if (adopted) picture = pictureOver(claim, *adopted, *adopted, event);
        }
        if (!picture) status = captureError(CaptureErrorCode::internalError, "The screenshot's picture could not be read.");
    }
    SampleBuffer sample = sampleInfo(event);
    sample.imageBuffer = picture;
    onMain([shot, status, sample, picture] {
        if (shot.sample) shot.sample(status ? Result<SampleBuffer>(sample) : Result<SampleBuffer>(status.error()));
        if (shot.image)
            shot.image(status ? Result<std::shared_ptr<gpu::PixelBuffer>>(picture)
                              : Result<std::shared_ptr<gpu::PixelBuffer>>(status.error()));
    });
}

class ClientScreenCapture final : public ScreenCapture {
public:
    explicit ClientScreenCapture(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~ClientScreenCapture() override { shared_->shutdown(); }

    void getShareableContent(const ShareableContentOptions& options,
                             std::function<void(Result<ShareableContent>)> completion) override {
        Json fields{{"excludeDesktopWindows", options.excludeDesktopWindows}, {"onScreenWindowsOnly", options.onScreenWindowsOnly}};
        shared_->request("capture.content", std::move(fields), [shared = shared_, completion](const ClientCore::Answer& a) {
            Status status = statusOf(a);
            Result<ShareableContent> result = status ? Result<ShareableContent>(ShareableContent{}) : Result<ShareableContent>(status.error());
            if (status) {
                try {
                    result = shareableContentFromJson(*a.result);
                } catch (const BadRequest& bad) {
                    result = captureError(CaptureErrorCode::internalError, bad.what());
                }
            }
            shared->onMain([completion, result] {
                if (completion) completion(result);
            });
        });
    }

    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override {
        std::lock_guard lock(shared_->mutex);
        std::uint64_t id = shared_->next++;
        auto stream = std::make_shared<ClientStream>(shared_, id, filter, configuration, std::move(delegate));
        // The table refers to the stream weakly. The caller owns it, and letting go of a running
        // stream ends the capture through its destructor.
        shared_->streams[id] = stream;
        return stream;
    }

    void captureSampleBuffer(const ContentFilter& filter, const StreamConfiguration& configuration,
                             std::function<void(Result<SampleBuffer>)> completion) override {
        Shared::Shot shot;
        shot.sample = std::move(completion);
        screenshot(Json{{"filter", toJson(filter)}, {"configuration", toJson(configuration)}}, std::move(shot));
    }

    void captureImage(const Rect& rect, std::function<void(Result<std::shared_ptr<gpu::PixelBuffer>>)> completion) override {
        Shared::Shot shot;
        shot.image = std::move(completion);
        screenshot(Json{{"rect", toJson(rect)}}, std::move(shot));
    }

private:
    // The server answers in two parts: the reply says whether the request was accepted, and the
    // picture comes separately as an event with the token. Whichever settles the call takes the
    // entry out of `shots`.
    void screenshot(Json fields, Shared::Shot shot) {
        std::uint64_t token;
        {
            std::lock_guard lock(shared_->mutex);
            token = shared_->next++;
            // Stored before the request goes out, since the event with the picture may arrive
            // before the reply is handled.
            shared_->shots[token] = std::move(shot);
        }
        fields["token"] = token;
        shared_->request("capture.screenshot", std::move(fields), [shared = shared_, token](const ClientCore::Answer& a) {
            Status status = statusOf(a);
            if (status) return;  // the picture follows
            Shared::Shot refused;
            {
                std::lock_guard lock(shared->mutex);
                auto it = shared->shots.find(token);
                // screenshotDone() may have taken the entry already; it then reports the outcome
                // and there is nothing left to refuse.
                if (it == shared->shots.end()) return;
                refused = std::move(it->second);
                shared->shots.erase(it);
            }
            shared->onMain([refused, status] {
                if (refused.sample) refused.sample(status.error());
                if (refused.image) refused.image(status.error());
            });
        });
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace

void installCaptureClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    auto shared = std::make_shared<Shared>();
    shared->core = core;
    shared->requests = system.makeQueue("vistrel-sim.capture-requests");
    // The core keeps its handlers for life and Shared owns the core, so a strong capture would
    // close a cycle. Once the service, its streams and their pending work are gone, the handlers
    // do nothing.
    std::weak_ptr<Shared> weak = shared;
    core->setDirectEventHandler("capture.frame", [weak](const Json& event, Descriptors&& fds) {
        if (auto s = weak.lock()) s->frameArrived(event, std::move(fds));
    });
    core->setDirectEventHandler("capture.stopped", [weak](const Json& event, Descriptors&&) {
        if (auto s = weak.lock()) s->streamStopped(event);
    });
    core->setDirectEventHandler("capture.screenshot-done", [weak](const Json& event, Descriptors&& fds) {
        if (auto s = weak.lock()) s->screenshotDone(event, std::move(fds));
    });
    system.provide<ScreenCapture>(std::make_shared<ClientScreenCapture>(shared));
}

}  // namespace platform::sim

/*
 * Carries the audio of chosen app processes through a pair of denoisers, one per stereo channel,
 * and back out in real time. The audio callback incoming_exchange splits interleaved stereo into
 * frames and pushes them onto an input ring, then pops finished frames from an output ring. A
 * worker thread pops fixed blocks from the input ring, denoises left and right separately and
 * pushes the result onto the output ring. Both sides share one State, whose stop and failed flags
 * end either side and whose fault_reason keeps the first fault only. incoming_tick reconciles the
 * wanted app against the running route on each call, and tv_incoming_processes supplies the
 * process list as JSON.
 */
#include "incoming.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "cf/cf.h"
#include "hal/hal.h"
#include "selectable_denoiser.h"
#include "worker_class.h"

namespace quorvane::incoming {

namespace {

// One millisecond in nanoseconds: how long the worker sleeps when a full block has not yet
// arrived.
constexpr std::uint64_t kWorkerPauseNs = 1'000'000;
// Size of the buffer that receives the error text when tv_incoming_create_many fails.
constexpr std::size_t kMessageBytes = 1024;

}  // namespace

// Gives the text for a fault code shown by status(); any code not listed reads "unknown".
const char* fault_text(std::uint32_t reason) {
    switch (reason) {
        case kNoFault:
            return "none";
        case kInputQueueFull:
            return "input queue full";
        case kOutputBacklog:
            return "output backlog exceeded100ms";
        case kWorkerUnderrun:
            return "worker underrun exceeded100ms";
        case kNotPrimed:
            return "worker did not prime within1s";
        case kLeftDenoiserFailed:
            return "left denoiser failed";
        case kRightDenoiserFailed:
            return "right denoiser failed";
        case kWorkerOutputFull:
            return "worker output queue full";
        default:
            return "unknown";
    }
}

// Keeps only the first fault: the exchange succeeds only while the reason is still kNoFault. If
// the input queue fills and an output backlog follows, faultReason stays kInputQueueFull.
void State::fault(std::uint32_t reason) {
    std::uint32_t expected = kNoFault;
    fault_reason.compare_exchange_strong(expected, reason, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
}

// input and output hold interleaved stereo, left at even and right at odd indices, and frames
// counts stereo pairs. Returning false ends processing for invalid arguments, after stop or
// failure, and on any fault.
bool incoming_exchange(void* context, const float* input, float* output, std::uint32_t frames) {
    auto* c = static_cast<IoContext*>(context);
    if (c == nullptr || input == nullptr || output == nullptr || frames > kIncomingMaxFrames) {
        return false;
    }
    State& s = *c->state;
    if (s.failed.load(std::memory_order_acquire) || s.stop.load(std::memory_order_acquire)) {
        return false;
    }
    // Published for status() before the checks, so a faulting call still reports the queue levels
    // that caused it.
    const std::size_t input_waiting = c->input.occupancy();
    const std::size_t output_waiting = c->output.occupancy();
    s.input_queued.store(input_waiting, std::memory_order_relaxed);
    s.output_queued.store(output_waiting, std::memory_order_relaxed);
    // A block is refused whole rather than pushed in part when the input ring lacks room for every
    // frame.
    if (c->input.capacity() - input_waiting < frames) {
        s.fault(kInputQueueFull);
        return false;
    }
    if (output_waiting > kBacklogFrames) {
        s.fault(kOutputBacklog);
        return false;
    }
    // The same array first carries this call's input into the ring and then receives the frames
    // popped for output.
    std::array<Frame, kIncomingMaxFrames> block;
    for (std::uint32_t i = 0; i < frames; ++i) {
        block[i] = {input[2 * i], input[2 * i + 1]};
    }
    c->input.push_slice(std::span<const Frame>(block.data(), frames));
    // Playback starts only once kPrimeFrames frames were waiting at entry to a call. Until then
    // every output frame is silence and the input still queues up.
    if (!c->primed && output_waiting >= kPrimeFrames) {
        c->primed = true;
    }
    std::size_t ready = 0;
    if (c->primed) {
        ready = c->output.pop_slice(std::span<Frame>(block.data(), frames));
    }
    // Frames the worker has not yet produced are played as silence.
    for (std::uint32_t i = 0; i < frames; ++i) {
        const Frame f = i < ready ? block[i] : Frame{};
        output[2 * i] = f.left;
        output[2 * i + 1] = f.right;
    }
    // missing_frames counts the current run of shortfall. A full call clears it, a partly filled
    // call restarts it at its own shortfall, and an empty call adds to it. With 480-frame calls
    // yielding 0, 0 and then 100 frames, it reads 480, 960 and then 380.
    if (c->primed) {
        if (ready == frames) {
            c->missing_frames = 0;
        } else {
            const std::uint64_t missing = frames - ready;
            c->missing_frames = ready > 0 ? missing : c->missing_frames + missing;
            s.underrun_samples.fetch_add(missing, std::memory_order_relaxed);
        }
    }
    // total_frames counts frames from the first call on, primed or not. It is only compared
    // against kPrimeDeadline.
    c->total_frames += frames;
    if (c->missing_frames >= kUnderrunFrames) {
        s.fault(kWorkerUnderrun);
        return false;
    }
    if (c->total_frames >= kPrimeDeadline && !c->primed) {
        s.fault(kNotPrimed);
        return false;
    }
    return true;
}

namespace {

// The worker's own ends and denoisers (moved into the thread).
struct Worker {
    // The worker's end of the input ring; the callback holds the producer end.
    ring::Consumer<Frame> input;
    // The worker's end of the output ring; the callback holds the consumer end.
    ring::Producer<Frame> output;
    std::shared_ptr<State> state;
    // Shared with the route, whose destructor interrupts it to wake the worker.
    std::shared_ptr<hal::Sleeper> sleeper;
    selectable_denoiser::SelectableDenoiser left;
    selectable_denoiser::SelectableDenoiser right;

    void run() {
        State& s = *state;
        std::array<Frame, kBlockFrames> frames;
        std::array<float, kBlockFrames> l{}, r{}, l_out{}, r_out{};
        std::array<Frame, kBlockFrames> processed;
        // The inference worker's class, with the same care: asked once the denoisers are warm,
        // and naps while it works through a backlog at real-time priority.
        worker_class::Pacing pacing;
        // The priority that pacing.raise reports is stored in State for the workerPriority field
        // of status().
        s.set_worker_priority(pacing.raise(*sleeper));
        while (!s.stop.load(std::memory_order_acquire)) {
            // Waits in 1 ms sleeps until a whole block is queued. A false result from the sleeper
            // ends the thread.
            if (input.occupancy() < kBlockFrames) {
                if (!sleeper->sleep_for(kWorkerPauseNs)) {
                    break;
                }
                pacing.woke(sleeper->now());
                continue;
            }
            if (!pacing.nap_if_due(*sleeper)) {
                break;
            }
            input.pop_slice(std::span<Frame>(frames));
            for (std::size_t i = 0; i < kBlockFrames; ++i) {
                l[i] = frames[i].left;
                r[i] = frames[i].right;
            }
            // Both channels are timed together. On failure compare_exchange_weak reloads longest,
            // so the loop ends once took is stored or is no longer the largest.
            const std::uint64_t started = sleeper->now();
            const auto left_done = left.process(l.data(), l.size(), l_out.data(), l_out.size());
            const auto right_done = right.process(r.data(), r.size(), r_out.data(), r_out.size());
            const std::uint64_t took = sleeper->now() - started;
            std::uint64_t longest = s.max_stereo_inference_ns.load(std::memory_order_relaxed);
            while (took > longest && !s.max_stereo_inference_ns.compare_exchange_weak(
                                         longest, took, std::memory_order_relaxed)) {
            }
            // Left failure takes precedence over right, and both over a full output ring. Free
            // space is checked before pushing, so a block is never pushed in part. Setting failed
            // makes the callback return false on its next call.
            std::uint32_t reason = kNoFault;
            if (!left_done) {
                reason = kLeftDenoiserFailed;
            } else if (!right_done) {
                reason = kRightDenoiserFailed;
            } else if (output.capacity() - output.occupancy() < kBlockFrames) {
                reason = kWorkerOutputFull;
            }
            if (reason != kNoFault) {
                s.fault(reason);
                s.failed.store(true, std::memory_order_release);
                break;
            }
            for (std::size_t i = 0; i < kBlockFrames; ++i) {
                processed[i] = {l_out[i], r_out[i]};
            }
            output.push_slice(std::span<const Frame>(processed));
            s.hops.fetch_add(1, std::memory_order_relaxed);
        }
        // Sleeps no more: out of the lock-step of a virtual-time host.
        sleeper->interrupt();
    }
};

// Loads model variant 0 and runs one block of silence through it, ignoring the result.
// reset_models then clears the streaming state the warm-up left behind.
Result<selectable_denoiser::SelectableDenoiser> warmed_denoiser() {
    auto d = selectable_denoiser::SelectableDenoiser::create(0);
    if (!d) {
        return err(d.error());
    }
    std::array<float, kBlockFrames> zeros{}, out{};
    (void)d->process(zeros.data(), zeros.size(), out.data(), out.size());
    d->reset_models();
    return std::move(*d);
}

// Accepts only a whole number from 0 to 2^32-1. Signed and unsigned JSON numbers are checked
// separately, so -1, 4294967296, 3.0 and "7" all give nullopt.
std::optional<std::uint32_t> element_id(const nlohmann::json& e) {
    const auto id = e.find("id");
    if (id == e.end()) {
        return std::nullopt;
    }
    if (id->is_number_unsigned()) {
        const auto v = id->get<std::uint64_t>();
        return v < (1ull << 32) ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v))
                                : std::nullopt;
    }
    if (id->is_number_integer()) {
        const auto v = id->get<std::int64_t>();
        return v >= 0 && v < (1ll << 32)
                   ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v))
                   : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Keeps only object entries with a string bundleId and playing set to true. The id must match
// exactly or be followed by a dot: "com.a.b" matches "com.a.b.helper" but not "com.a.bc". Entries
// without a usable id are skipped, and a non-array list gives an empty result.
std::vector<std::uint32_t> find_processes_by_bundle_id(const nlohmann::json& list,
                                                       const std::string& bundle_id) {
    std::vector<std::uint32_t> ids;
    if (!list.is_array()) {
        return ids;
    }
    for (const auto& e : list) {
        if (!e.is_object()) {
            continue;
        }
        const auto bundle = e.find("bundleId");
        const auto playing = e.find("playing");
        if (bundle == e.end() || !bundle->is_string() || playing == e.end() ||
            !playing->is_boolean() || !playing->get<bool>()) {
            continue;
        }
        const auto& text = bundle->get_ref<const std::string&>();
        const bool matches =
            text == bundle_id || (text.size() > bundle_id.size() && text.starts_with(bundle_id) &&
                                  text[bundle_id.size()] == '.');
        if (!matches) {
            continue;
        }
        if (const auto id = element_id(e)) {
            ids.push_back(*id);
        }
    }
    return ids;
}

// Two calls: the first asks for the size including the NUL, and the second fills the buffer. A
// larger size on the second call means the list grew in between. The resize drops the trailing NUL
// before parsing.
Result<nlohmann::json> processes() {
    const std::size_t n = tv_incoming_processes(nullptr, 0);
    if (n == 0 || n > kMaxListBytes) {
        return err("Invalid audio process list size");
    }
    std::string text(n, '\0');
    if (tv_incoming_processes(text.data(), n) > n) {
        return err("Audio process list changed; refresh and retry");
    }
    text.resize(n - 1);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return err(e.what());
    }
}

// The "No audio process" wording is what incoming_tick tests to keep retrying, so changing that
// text changes its retry behaviour.
Result<std::unique_ptr<IncomingCleanup>> IncomingCleanup::start_bundle_id(
    const std::string& bundle_id) {
    if (bundle_id.empty()) {
        return err("Select an incoming audio app first");
    }
    auto list = processes();
    if (!list) {
        return err(list.error());
    }
    if (!list->is_array()) {
        return err("Invalid process list");
    }
    const auto ids = find_processes_by_bundle_id(*list, bundle_id);
    if (ids.empty()) {
        return err("No audio process for " + bundle_id + "; launch the app and refresh");
    }
    return start_processes(ids);
}

// Both denoisers are loaded and warmed before any ring or thread exists, so a model failure leaves
// nothing running. The thread's lambda holds its own shared_ptr to the Worker.
Result<std::unique_ptr<IncomingCleanup>> IncomingCleanup::start_processes(
    const std::vector<std::uint32_t>& process_ids) {
    if (process_ids.empty() || process_ids.size() > kIncomingMaxProcesses) {
        return err("Select between 1 and 64 audio processes");
    }
    auto left = warmed_denoiser();
    if (!left) {
        return err(left.error());
    }
    auto right = warmed_denoiser();
    if (!right) {
        return err(right.error());
    }
    auto [input_producer, input_consumer] = ring::make<Frame>(kRingFrames);
    auto [output_producer, output_consumer] = ring::make<Frame>(kRingFrames);
    std::unique_ptr<IncomingCleanup> route(new IncomingCleanup());
    route->process_ids_ = process_ids;
    route->first_process_ = process_ids.front();
    route->state_ = std::make_shared<State>();
    route->sleeper_ = hal::make_sleeper();

    auto worker = std::make_shared<Worker>(
        Worker{std::move(input_consumer), std::move(output_producer), route->state_,
               route->sleeper_, std::move(*left), std::move(*right)});
    auto spawned = sys::Thread::spawn("incoming-cleanup", 0, [worker] { worker->run(); });
    if (!spawned) {
        route->sleeper_->interrupt();
        return err(spawned.error());
    }
    route->worker_ = std::move(*spawned);

    route->context_ = std::make_unique<IoContext>();
    route->context_->input = std::move(input_producer);
    route->context_->output = std::move(output_consumer);
    route->context_->state = route->state_;

    // Zero-filled, so strnlen stays within the buffer even if no message is written.
    std::array<char, kMessageBytes> message{};
    route->route_ =
        tv_incoming_create_many(process_ids.data(), process_ids.size(), &incoming_exchange,
                                route->context_.get(), message.data(), message.size());
    // Returning the error destroys route, and its destructor also runs for this partly built
    // route.
    if (route->route_ == nullptr) {
        // The destructor stops and joins the worker and frees the context.
        const std::string text(message.data(), strnlen(message.data(), message.size()));
        return err(text);
    }
    return route;
}

// The order matters. The stop flag is set first, then the route is destroyed so the callback is no
// longer invoked. The sleeper is interrupted to wake a sleeping worker, the worker is joined, and
// only then is the context the callback used freed.
IncomingCleanup::~IncomingCleanup() {
    if (state_) {
        state_->stop.store(true, std::memory_order_release);
    }
    tv_incoming_destroy(route_);
    route_ = nullptr;
    if (sleeper_) {
        sleeper_->interrupt();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    context_.reset();
}

// Compares the playing process ids as sorted lists, ignoring order. A failed list read returns
// false, which makes incoming_tick rebuild the route.
bool IncomingCleanup::is_current(const std::string& bundle_id) const {
    auto list = processes();
    if (!list) {
        return false;
    }
    auto found = find_processes_by_bundle_id(*list, bundle_id);
    auto mine = process_ids_;
    std::sort(found.begin(), found.end());
    std::sort(mine.begin(), mine.end());
    return found == mine;
}

std::int32_t IncomingCleanup::route_error() const {
    return tv_incoming_error(route_);
}

// Counters are read relaxed and each is a separate snapshot. active is true only when the route
// reports error code 0.
nlohmann::json IncomingCleanup::status() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    const State& s = *state_;
    const std::uint32_t reason = s.fault_reason.load(std::memory_order_acquire);
    const std::int32_t code = route_error();
    nlohmann::json j = nlohmann::json::object();
    j["hops"] = s.hops.load(relaxed);
    j["workerPriority"] = s.worker_priority();
    j["underrunSamples"] = s.underrun_samples.load(relaxed);
    j["inputQueued"] = s.input_queued.load(relaxed);
    j["outputQueued"] = s.output_queued.load(relaxed);
    j["maxStereoInferenceNs"] = s.max_stereo_inference_ns.load(relaxed);
    j["faultReason"] = reason;
    j["fault"] = fault_text(reason);
    j["process"] = first_process_;
    j["active"] = code == 0;
    j["errorCode"] = code;
    j["route"] = "private process tap to physical output";
    j["sampleRate"] = 48000;
    j["stereo"] = true;
    return j;
}

// The route is moved out first, so state.incoming_route is already empty while the destructor
// joins the worker.
void drop_route(IncomingRouteState& state) {
    std::unique_ptr<IncomingCleanup> route = std::move(state.incoming_route);
    route.reset();
}

// A generation change or a disabled input forgets everything. For the same app, a route error
// drops the route but leaves incoming_attempted set, so no retry happens until the app, the
// generation or the enabled flag changes. A changed process set drops the route and retries at
// once. A missing process leaves incoming_attempted false, so every tick retries. Other start
// errors are kept and latch.
void incoming_tick(IncomingRouteState& state, const IncomingTickInputs& in) {
    auto forget = [&] {
        drop_route(state);
        state.incoming_attempted = false;
        state.incoming_error.reset();
        state.incoming_app_seen.reset();
    };
    if (in.incoming_generation != state.incoming_generation_seen) {
        forget();
        state.incoming_generation_seen = in.incoming_generation;
    }
    if (!in.enabled) {
        forget();
        return;
    }
    if (state.incoming_app_seen == in.bundle_id) {
        if (state.incoming_route) {
            if (const std::int32_t code = state.incoming_route->route_error(); code != 0) {
                drop_route(state);
                state.incoming_error = "Original app audio restored (audio status " +
                                       std::to_string(code) +
                                       "). Toggle incoming cleanup off and on to retry.";
                return;
            }
            if (state.incoming_route->is_current(in.bundle_id)) {
                return;
            }
            drop_route(state);
            state.incoming_attempted = false;
        }
    } else {
        drop_route(state);
        state.incoming_attempted = false;
        state.incoming_error.reset();
        state.incoming_app_seen = in.bundle_id;
    }
    if (state.incoming_attempted) {
        return;
    }
    auto route = IncomingCleanup::start_bundle_id(in.bundle_id);
    if (route) {
        state.incoming_route = std::move(*route);
        state.incoming_error.reset();
        state.incoming_attempted = true;
    } else if (route.error().starts_with("No audio process")) {
        state.incoming_error.reset();
        state.incoming_attempted = false;
    } else {
        state.incoming_error = route.error();
        state.incoming_attempted = true;
    }
}

}  // namespace quorvane::incoming

// Lists the system's audio processes as JSON objects with id, pid, bundleId and playing. It skips
// this process and any pid that cannot be read or is below 1. Returns the size needed including
// the NUL, and writes only when dst has room for all of it. An oversized list, a failed query or
// any exception gives "[]".
extern "C" std::size_t tv_incoming_processes(char* dst, std::size_t dst_len) {
    namespace hal = quorvane::hal;
    std::string text = "[]";
    try {
        nlohmann::json list = nlohmann::json::array();
        std::uint32_t size = 0;
        const hal::PropertyAddress address = hal::global(hal::kProcessObjectList);
        if (hal::process_taps_supported() &&
            hal::get_property_data_size(hal::kSystemObject, address, 0, nullptr, &size) ==
                hal::kNoError &&
            size <= quorvane::incoming::kMaxListBytes) {
            std::vector<hal::ObjectID> ids(size / sizeof(hal::ObjectID));
            std::uint32_t read = static_cast<std::uint32_t>(ids.size() * sizeof(hal::ObjectID));
            if (hal::get_property_data(hal::kSystemObject, address, 0, nullptr, &read,
                                       ids.data()) == hal::kNoError) {
                // The second query may return fewer bytes than the first announced; only the ids
                // actually read are kept.
                ids.resize(std::min<std::size_t>(ids.size(), read / sizeof(hal::ObjectID)));
                const auto own = static_cast<std::int32_t>(getpid());
                for (const hal::ObjectID id : ids) {
                    std::int32_t pid = 0;
                    std::uint32_t pid_size = sizeof pid;
                    if (hal::get_property_data(id, hal::global(hal::kProcessPID), 0, nullptr,
                                               &pid_size, &pid) != hal::kNoError ||
                        pid_size != sizeof pid || pid < 1 || pid == own) {
                        continue;
                    }
                    std::uint32_t running = 0;
                    const bool playing =
                        hal::read_u32(id, hal::global(hal::kProcessIsRunningOutput), &running) ==
                            hal::kNoError &&
                        running != 0;
                    std::string bundle;
                    if (hal::read_string(id, hal::global(hal::kProcessBundleID), &bundle) !=
                        hal::kNoError) {
                        bundle.clear();
                    }
                    nlohmann::json e = nlohmann::json::object();
                    e["id"] = id;
                    e["pid"] = pid;
                    e["bundleId"] = bundle;
                    e["playing"] = playing;
                    list.push_back(std::move(e));
                }
            }
        }
        // The replace handler substitutes invalid UTF-8 in bundle ids instead of throwing.
        text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        text = "[]";
    }
    if (dst != nullptr && dst_len >= text.size() + 1) {
        std::memcpy(dst, text.data(), text.size());
        dst[text.size()] = '\0';
    }
    return text.size() + 1;
}

// The simulated host's time: its virtual clock, the sleepers of the engine's threads kept in
// lock-step with it, and advance(), which runs the device cycles and wakes the sleepers event by
// event.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/sim_host_internal.h"

namespace quorvane::sim {

// --- lock-step ---

bool Lockstep::settled() const {
    // An empty participant list counts as settled, since all_of over no elements is true. A
    // sleeper whose deadline is at or before the released time is not settled, because it has been
    // released and must run and either sleep again, be interrupted or be destroyed first. For
    // example, with released at 300, a sleeper with deadline 300 holds advance back, and one with
    // deadline 301 does not.
    return std::all_of(participants.begin(), participants.end(), [this](const Participant* p) {
        return p->interrupted || (p->sleeping && p->deadline > released);
    });
}

void Lockstep::wait_settled() {
    std::unique_lock lock(mu);
    // Sleepers signal settle_cv when they start to sleep, are interrupted or are destroyed, so the
    // predicate is re-checked on each of those. If it is still false after `timeout`, the process
    // is aborted rather than letting the clock run on ahead of a thread that is still working.
    if (!settle_cv.wait_for(lock, timeout, [this] { return settled(); })) {
        std::fprintf(stderr,
                     "SimHost::advance: a thread with a virtual-time sleeper did not go back "
                     "to sleep within %lld ms (it never sleeps again, or it is waiting for "
                     "the thread that advances the clock)\n",
                     static_cast<long long>(timeout.count()));
        std::abort();
    }
}

// Returns the earliest deadline among the sleeping, uninterrupted participants that is at or
// before `limit`, or nothing if there is none. Interrupted participants are skipped because no
// release is needed to wake them.
std::optional<std::uint64_t> Lockstep::next_deadline(std::uint64_t limit) {
    std::lock_guard lock(mu);
    std::optional<std::uint64_t> next;
    for (const auto* p : participants) {
        if (p->sleeping && !p->interrupted && p->deadline <= limit &&
            (!next || p->deadline < *next)) {
            next = p->deadline;
        }
    }
    return next;
}

void Lockstep::release(std::uint64_t time) {
    {
        std::lock_guard lock(mu);
        // Released time only moves forward, so a call with an earlier time cannot make already
        // released deadlines wait again.
        released = std::max(released, time);
    }
    wake_cv.notify_all();
}

namespace {

// A sleeper whose waits follow the host's virtual clock. Its participant is in the lockstep list
// from construction to destruction, and sleep_for blocks until advance releases a time at or past
// its deadline.
class VirtualSleeper final : public hal::Sleeper {
  public:
    VirtualSleeper(std::shared_ptr<Lockstep> lockstep, std::shared_ptr<hal::VirtualClock> clock,
                   bool real_timing)
        : lockstep_(std::move(lockstep)), clock_(std::move(clock)), real_timing_(real_timing) {
        std::lock_guard lock(lockstep_->mu);
        // The list holds the address of the member self_, so the participant stays valid exactly
        // as long as this object exists.
        lockstep_->participants.push_back(&self_);
    }

    ~VirtualSleeper() override {
        {
            std::lock_guard lock(lockstep_->mu);
            auto& list = lockstep_->participants;
            list.erase(std::remove(list.begin(), list.end(), &self_), list.end());
        }
        // Removing a participant can leave the rest settled, so a waiting advance must re-check.
        lockstep_->settle_cv.notify_all();
    }

    // With real_timing, now() reads the monotonic clock, but sleep_for still measures its deadline
    // on the virtual clock.
    std::uint64_t now() override { return real_timing_ ? hal::monotonic_now() : clock_->now(); }

    bool sleep_for(std::uint64_t ns) override {
        std::unique_lock lock(lockstep_->mu);
        // Once interrupted, every later sleep returns false at once without waiting.
        if (self_.interrupted) {
            return false;
        }
        if (ns == 0) {
            return true;
        }
        const std::uint64_t start = clock_->now();
        // The deadline saturates instead of wrapping: start = UINT64_MAX - 5 with ns = 10 gives
        // UINT64_MAX.
        self_.deadline = start > UINT64_MAX - ns ? UINT64_MAX : start + ns;
        self_.sleeping = true;
        // Tells advance that this thread has gone back to sleep, which may complete the settled
        // state it is waiting for.
        lockstep_->settle_cv.notify_all();
        lockstep_->wake_cv.wait(
            lock, [this] { return self_.interrupted || lockstep_->released >= self_.deadline; });
        self_.sleeping = false;
        // True when a release woke it and false when an interrupt did.
        return !self_.interrupted;
    }

    void interrupt() override {
        {
            std::lock_guard lock(lockstep_->mu);
            self_.interrupted = true;
        }
        lockstep_->wake_cv.notify_all();
        // Both waits are woken: the sleeper itself, and advance, which treats an interrupted
        // participant as settled.
        lockstep_->settle_cv.notify_all();
    }

  private:
    std::shared_ptr<Lockstep> lockstep_;
    std::shared_ptr<hal::VirtualClock> clock_;
    const bool real_timing_;
    Lockstep::Participant self_;
};

}  // namespace

// --- time ---

std::size_t SimHost::sleeping_threads() const {
    if (!impl_->lockstep) {
        return 0;
    }
    std::lock_guard lock(impl_->lockstep->mu);
    const auto& all = impl_->lockstep->participants;
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto* p) { return p->sleeping; }));
}

void SimHost::advance(std::chrono::nanoseconds duration) {
    if (!options_.virtual_time) {
        return;
    }
    // Concurrent advance calls run one after another, each starting from the clock value the
    // previous one left.
    std::lock_guard serial(impl_->advance_mu);
    hal::VirtualClock& clock = *impl_->clock;
    Lockstep& lockstep = *impl_->lockstep;
    const std::uint64_t target = clock.now() + static_cast<std::uint64_t>(duration.count());
    // Copies the device handles under the host mutex, so cycles later run without holding that
    // mutex.
    auto devices = [&] {
        std::vector<std::shared_ptr<IO>> ios;
        std::lock_guard lock(impl_->mu);
        for (auto id : impl_->order) {
            ios.push_back(impl_->devices[id].io);
        }
        return ios;
    };
    // The running device whose next cycle is due first, if one is due by `limit`.
    auto next_cycle = [&](std::uint64_t limit) {
        std::pair<std::shared_ptr<IO>, std::uint64_t> best{nullptr, 0};
        for (auto& io : devices()) {
            std::lock_guard lock(io->mu);
            if (io->active) {
                const auto due = io->next_due();
                if (due <= limit && (!best.first || due < best.second)) {
                    best = {io, due};
                }
            }
        }
        return best;
    };
    while (true) {
        lockstep.wait_settled();
        // The next event: a device cycle or a sleeper's deadline.
        auto event = lockstep.next_deadline(target);
        // The search for a cycle only reaches the sleeper deadline, or the target if there is
        // none, so a cycle due earlier becomes the event. For example, with target 1000, a
        // deadline at 300 and a cycle due at 200, the event is 200, and 300 comes in the next
        // round.
        if (auto cycle = next_cycle(event.value_or(target)); cycle.first) {
            event = cycle.second;
        }
        if (!event) {
            break;
        }
        clock.advance_to(*event);
        // Every cycle due by then runs before the sleepers of that instant wake.
        while (true) {
            // Rescans after each cycle, because running a cycle moves that device's next due time,
            // and it may still fall at or before this event.
            auto [io, due] = next_cycle(*event);
            if (!io) {
                break;
            }
            std::unique_lock lock(io->mu);
            io->wait_idle(lock);
            // The device mutex was dropped between the scan and here, so after waiting for it to
            // go idle, the cycle runs only if the device is still active and still due at the
            // scanned time.
            if (io->active && io->next_due() == due) {
                io->cycle(lock);
            }
        }
        // Released only after the cycles, so sleepers woken at this instant see what those cycles
        // did.
        lockstep.release(*event);
    }
    // When no event is left up to the target, the clock and the released time both end at the
    // target.
    clock.advance_to(target);
    lockstep.release(target);
}

std::uint64_t SimHost::host_time_now() {
    return options_.virtual_time ? impl_->clock->now() : hal::real_time_now();
}

std::shared_ptr<hal::VirtualClock> SimHost::virtual_clock() const {
    return impl_->clock;
}

std::unique_ptr<hal::Sleeper> SimHost::make_sleeper() {
    if (!options_.virtual_time) {
        return hal::make_real_sleeper();
    }
    // Every virtual sleeper shares the host's lockstep and clock, which is how advance finds and
    // wakes it.
    return std::make_unique<VirtualSleeper>(impl_->lockstep, impl_->clock, options_.real_timing);
}

}  // namespace quorvane::sim

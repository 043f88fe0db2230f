// A scripted engine for the audio worker's tests: answers like the engine library from texts the
// test sets, records its calls and counts the strings it hands out.
#pragma once

#include <QThread>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "EngineCalls.h"

// Answers like the engine library, from texts the test sets; counts the strings it hands out.
class StubEngine final : public EngineCalls {
  public:
    // Every call is recorded, even a failing one. Successful starts hand out handles 1, 2, ...
    // cast to pointers, so "stop 1" names the first engine.
    Engine* startEx(const char* options, char**) override {
        record("start " + std::string(options));
        // With startError set, even to "", the start fails and the error out-parameter is left
        // untouched.
        if (startError) {
            return nullptr;
        }
        return reinterpret_cast<Engine*>(++handles);
    }
    // Writes the start text through error; the receiver must pass it back to stringFree, or live
    // stays above zero.
    Engine* startExWithError(char** error) {
        *error = give(*startError);
        return nullptr;
    }
    std::int32_t configureEx(Engine*, const char*, char** error) override {
        record("configure");
        // Text is written only when it is non-empty and there is somewhere to put it.
        if (configureError && !configureError->empty() && error != nullptr) {
            *error = give(*configureError);
        }
        // Any configureError, even an empty one, fails with 0; with none set the call returns 1.
        return configureError ? 0 : 1;
    }
    void stop(Engine* engine) override {
        record("stop " + std::to_string(reinterpret_cast<std::uintptr_t>(engine)));
    }
    char* stats(Engine*) override {
        record("stats");
        // Each call hands out a fresh copy counted in live, so an unreleased one shows as a
        // nonzero count.
        return give(statsText);
    }
    char* devices() override {
        record("devices");
        return give(devicesText);
    }
    bool meterLevels(Engine*, float* input, float* output) override {
        record("levels");
        *input = 0.5f;
        *output = 0.25f;
        return true;
    }
    Reader* monitorEnable(Engine*) override {
        record("monitor_enable");
        // Reader handles count from 1 like engine handles; with readersAvailable false the player
        // gets no reader.
        return readersAvailable ? reinterpret_cast<Reader*>(++readers) : nullptr;
    }
    void monitorCancel(Engine*) override { record("monitor_cancel"); }
    void monitorDisable(Reader*) override { record("monitor_disable"); }
    // Test Mode audio: a constant level, without recording the call (it runs on the render
    // thread at every cycle).
    std::uint32_t monitorRead(Reader*, float* destination, std::uint32_t count) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            destination[i] = monitorLevel.load(std::memory_order_relaxed);
        }
        // Atomic because reads come from the render thread while the test thread checks the count.
        monitorReads.fetch_add(1, std::memory_order_relaxed);
        return count;
    }
    bool virtualAvailable() override {
        record("virtual");
        return virtualPresent;
    }
    void stringFree(char* text) override {
        // free matches the malloc-based strdup in give, and the decrement means live returns to 0
        // only when every string handed out has been released.
        std::free(text);
        --live;
    }

    std::vector<std::string> takeCalls() {
        std::lock_guard guard(mutex);
        // Returns the calls so far and leaves the list empty, so the next check sees only new
        // calls.
        return std::exchange(calls, {});
    }

    // A set but empty text makes the start fail without a text.
    std::optional<std::string> startError;  // "" fails without a text
    std::optional<std::string> configureError;
    std::string statsText = "{}";
    std::string devicesText = "[]";
    bool virtualPresent = true;
    bool readersAvailable = true;
    std::atomic<float> monitorLevel{0.5f};
    std::atomic<int> monitorReads{0};
    std::atomic<int> live{0};
    // The thread of the latest recorded call; monitorRead does not record, so render-thread reads
    // do not change it.
    std::atomic<QThread*> callingThread{nullptr};

  private:
    char* give(const std::string& text) {
        ++live;
        return strdup(text.c_str());
    }
    void record(std::string call) {
        // Written outside the mutex, which is sound because it is atomic.
        callingThread = QThread::currentThread();
        std::lock_guard guard(mutex);
        calls.push_back(std::move(call));
    }

    std::uintptr_t handles = 0;
    std::uintptr_t readers = 0;
    std::mutex mutex;
    std::vector<std::string> calls;
};

// The engine writes its start error through the out-parameter only when it fails.
class FailingStart final : public EngineCalls {
  public:
    // Holds a reference, so inner must outlive this wrapper.
    explicit FailingStart(StubEngine& inner) : inner_(inner) {}
    Engine* startEx(const char* options, char** error) override {
        // The inner start runs first, so each start is recorded once and the handle count rises
        // only on success.
        Engine* engine = inner_.startEx(options, error);
        if (engine == nullptr && inner_.startError && !inner_.startError->empty()) {
            // Only a non-empty text is written; with "" the start fails and error is left unset.
            return inner_.startExWithError(error);
        }
        return engine;
    }
    std::int32_t configureEx(Engine* e, const char* o, char** err) override {
        return inner_.configureEx(e, o, err);
    }
    void stop(Engine* e) override { inner_.stop(e); }
    char* stats(Engine* e) override { return inner_.stats(e); }
    char* devices() override { return inner_.devices(); }
    bool meterLevels(Engine* e, float* i, float* o) override { return inner_.meterLevels(e, i, o); }
    Reader* monitorEnable(Engine* e) override { return inner_.monitorEnable(e); }
    void monitorCancel(Engine* e) override { inner_.monitorCancel(e); }
    void monitorDisable(Reader* r) override { inner_.monitorDisable(r); }
    std::uint32_t monitorRead(Reader* r, float* d, std::uint32_t n) override {
        return inner_.monitorRead(r, d, n);
    }
    bool virtualAvailable() override { return inner_.virtualAvailable(); }
    void stringFree(char* t) override { inner_.stringFree(t); }

  private:
    StubEngine& inner_;
};

#pragma once

// The engine functions the audio worker calls, behind an interface so that tests can stand a
// scripted engine in for the library. The library's calls are the only production
// implementation; every signature and ownership rule is the tv_ function's own.

#include <cstdint>

#include "quorvane_engine.h"

class EngineCalls {
  public:
    virtual ~EngineCalls() = default;

    virtual Engine* startEx(const char* options, char** error) = 0;
    virtual std::int32_t configureEx(Engine* engine, const char* options, char** error) = 0;
    virtual void stop(Engine* engine) = 0;
    virtual char* stats(Engine* engine) = 0;
    virtual char* devices() = 0;
    virtual bool meterLevels(Engine* engine, float* input, float* output) = 0;
    virtual Reader* monitorEnable(Engine* engine) = 0;
    virtual void monitorCancel(Engine* engine) = 0;
    virtual void monitorDisable(Reader* reader) = 0;
    // Called on the Test Mode render thread: lock-free in the library.
    virtual std::uint32_t monitorRead(Reader* reader, float* destination, std::uint32_t count) = 0;
    virtual bool virtualAvailable() = 0;
    virtual bool audioSystemAvailable() { return true; }
    virtual void stringFree(char* text) = 0;
};

// The engine library's own functions.
EngineCalls& engineLibrary();

/*
 * Forwards each EngineCalls method directly to the engine library's matching tv_ function.
 * engineLibrary returns one function-local static instance that every caller shares.
 */
#include "EngineCalls.h"

namespace {

// Holds no state; every call is a direct pass-through.
class LibraryCalls final : public EngineCalls {
  public:
    Engine* startEx(const char* options, char** error) override {
        return tv_start_ex(options, error);
    }
    std::int32_t configureEx(Engine* engine, const char* options, char** error) override {
        return tv_configure_ex(engine, options, error);
    }
    void stop(Engine* engine) override { tv_stop(engine); }
    char* stats(Engine* engine) override { return tv_stats(engine); }
    char* devices() override { return tv_devices(); }
    bool meterLevels(Engine* engine, float* input, float* output) override {
        return tv_meter_levels(engine, input, output);
    }
    Reader* monitorEnable(Engine* engine) override { return tv_monitor_enable(engine); }
    void monitorCancel(Engine* engine) override { tv_monitor_cancel(engine); }
    void monitorDisable(Reader* reader) override { tv_monitor_disable(reader); }
    std::uint32_t monitorRead(Reader* reader, float* destination, std::uint32_t count) override {
        return tv_monitor_read(reader, destination, count);
    }
    bool virtualAvailable() override { return tv_virtual_available(); }
    // Overrides the interface default, which always answers true, with the library's own answer.
    bool audioSystemAvailable() override { return tv_audio_system_available(); }
    // Releases strings that stats, devices and the error outputs handed out.
    void stringFree(char* text) override { tv_string_free(text); }
};

}  // namespace

EngineCalls& engineLibrary() {
    // Constructed once, on the first call to engineLibrary, and kept until the program exits.
    static LibraryCalls calls;
    return calls;
}

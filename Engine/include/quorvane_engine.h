/*
 * Quorvane audio engine: the function interface.
 *
 * Every structured value crosses this boundary as NUL-terminated UTF-8 JSON text. Every string
 * the engine returns (results and error texts) is owned by the caller and released exactly once
 * with tv_string_free. Error out-parameters may be null; when given, the slot is cleared at the
 * start of the call and receives a new error text when the call fails.
 */
#ifndef QUORVANE_ENGINE_H
#define QUORVANE_ENGINE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(QUORVANE_ENGINE_BUILDING)
#define TV_API __attribute__((visibility("default")))
#else
#define TV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One running engine: from a successful tv_start_ex to its tv_stop. */
typedef struct Engine Engine;
/* One Test Mode subscription: from a non-null tv_monitor_enable to its tv_monitor_disable. */
typedef struct Reader Reader;

TV_API Engine* tv_start_ex(const char* options_json, char** error);
TV_API int32_t tv_configure_ex(Engine* engine, const char* options_json, char** error);
TV_API void tv_stop(Engine* engine);
TV_API char* tv_stats(Engine* engine);
TV_API char* tv_devices(void);
TV_API bool tv_meter_levels(Engine* engine, float* input, float* output);
TV_API Reader* tv_monitor_enable(Engine* engine);
TV_API uint32_t tv_monitor_read(Reader* reader, float* destination, uint32_t count);
TV_API void tv_monitor_cancel(Engine* engine);
TV_API void tv_monitor_disable(Reader* reader);
TV_API char* tv_echo_file_test(const char* render_path, const char* capture_path,
                               const char* output_dir, const char* options_json);
TV_API char* tv_file_test(const char* input_path, const char* output_dir,
                          const char* options_json);
TV_API void tv_string_free(char* text);
TV_API bool tv_virtual_available(void);
/* False while the audio system is away (its daemon exited and has not come back yet). */
TV_API bool tv_audio_system_available(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_ENGINE_H */

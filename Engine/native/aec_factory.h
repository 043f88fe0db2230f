// The echo-control factory that hands the audio processing instance our tuned AEC3.
#pragma once

#include <memory>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_control.h"

namespace quorvane::aec {

// The AEC3 configuration the factory uses: the library's defaults with longer filters, a weak
// initial echo-path estimate and a suppressor that favours the near-end voice.
webrtc::EchoCanceller3Config tuned_config();

class EchoFactory final : public webrtc::EchoControlFactory {
  public:
    // A new EchoCanceller3 with the tuned configuration, or null when the library would have had
    // to correct that configuration.
    std::unique_ptr<webrtc::EchoControl> Create(int sample_rate_hz, int num_render_channels,
                                                int num_capture_channels) override;
    ~EchoFactory() override {}
};

}  // namespace quorvane::aec

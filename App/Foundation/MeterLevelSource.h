#pragma once

#include <QObject>
#include <functional>

#include "AudioLevels.h"

// What a level meter needs of the audio model: whether its levels are live (the microphone runs
// and the window showing the meters is on screen) and the next sample. The audio model is
// adapted to it where a window places meters; tests use a fake.
class MeterLevelSource : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    ~MeterLevelSource() override = default;

    virtual bool metersLive() const = 0;

    // Asks for the next sample; `done` runs later on the main thread (or at once), with the
    // zero levels whenever none are live. Called on the main thread only.
    virtual void readMeterLevels(std::function<void(const AudioLevels&)> done) = 0;

  signals:
    // metersLive() may have changed.
    void metersLiveChanged();
};

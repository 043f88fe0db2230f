// Runs the application's audio model and worker over the engine library, as the application
// will: supervision on, the settings of a private file, one poll a second. Prints the status line,
// the resolved microphone and the engine's state after every poll, then quits through the model.
// Usage: quorvane-audio-watch [SECONDS [MICROPHONE_UID]] [--diagnostics]
#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "AudioAppModel.h"
#include "AudioWorker.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool diagnostics = args.removeAll(QStringLiteral("--diagnostics")) > 0;
    const int seconds = args.size() > 1 ? std::max(args[1].toInt(), 1) : 5;

    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("audio.ini")), QSettings::IniFormat);
    AudioWorker worker(AudioWorker::Settings::forApplication(diagnostics));
    SystemAudioClock clock;
    LogindSleepWatcher sleepWatcher;
    AudioAppModel::Environment env;
    env.worker = &worker;
    env.settings = &settings;
    env.clock = &clock;
    env.sleepWatcher = &sleepWatcher;
    AudioAppModel model(env, true);

    int polls = 0;
    // The explicit choice, once the devices are listed (the next poll resolves it).
    QObject::connect(&model, &AudioAppModel::microphonesChanged, [&] {
        if (args.size() > 2 && model.microphoneSelectionUID() != args[2]) {
            QTimer::singleShot(0, &model, [&] { model.selectMicrophone(args[2]); });
        }
    });
    QObject::connect(&model, &AudioAppModel::statsChanged, [&] {
        if (model.pollInFlight() || model.busy()) {
            return;  // cleared by a start or a stop, not written by a poll
        }
        const auto& stats = model.stats();
        std::printf("%2d  %s  microphone %-26s  engine %s", ++polls,
                    model.statusText().leftJustified(24).toUtf8().constData(),
                    model.selectedMicrophoneUID().toUtf8().constData(),
                    stats ? stats->state.c_str() : "-");
        if (stats) {
            std::printf(" (%llu hops, input peak %.3f)",
                        static_cast<unsigned long long>(stats->frames), stats->input_peak);
        }
        std::printf("\n");
        std::fflush(stdout);
    });
    model.setDesiredRunning(true);
    model.refresh();
    QTimer::singleShot(seconds * 1000, &model, [&] {
        std::printf("quit: stopping the engine\n");
        model.quit();
    });
    return app.exec();
}

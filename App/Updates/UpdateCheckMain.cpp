// quorvane-update-check: one "Check for updates" with the application's update configuration
// (build values and the loopback test variables), printing each state the model goes through.
// Exit status: 0 up to date or available, 1 failed, 2 not configured.
#include <QCoreApplication>
#include <QMetaEnum>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "ApplicationVersion.h"
#include "FeedUpdateDriver.h"
#include "ReleaseUpdates.h"
#include "UpdateConfiguration.h"

using namespace quorvane::updates;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const UpdateConfiguration configuration = updateConfiguration();
    std::printf("running version %.*s\n", static_cast<int>(quorvane::kApplicationVersion.size()),
                quorvane::kApplicationVersion.data());
    if (!configuration.configured()) {
        std::printf("updates are not configured\n");
        return 2;
    }
    // A settings file of its own, so that this run neither reads nor leaves a throttle time.
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    auto model =
        makeReleaseUpdates(configuration, &settings, nullptr, [](const UserCheckResult& result) {
            std::printf("outcome shown to the user: %s\n",
                        result.state == ReleaseCheckState::available
                            ? "version available, with Open page"
                        : result.state == ReleaseCheckState::upToDate ? "up to date"
                                                                      : "could not check");
        });
    std::printf("source: %s\n", model->hasAutomaticDriver()
                                    ? qPrintable(configuration.feedUrl.toString())
                                    : qPrintable(*configuration.repository));
    int status = 1;
    // Printed once the report is complete (a driver sets the state, then the release).
    QObject::connect(model.get(), &ReleaseUpdates::checkStateChanged, &app, [&] {
        QTimer::singleShot(0, &app, [&, state = model->checkState()] {
            std::printf("state: %s", QMetaEnum::fromType<ReleaseCheckState>().valueToKey(
                                         static_cast<int>(state)));
            if (state == ReleaseCheckState::available) {
                std::printf(" %s %s", qPrintable(model->availableVersion()),
                            qPrintable(model->availablePage().toString()));
            }
            std::printf("\n");
            std::fflush(stdout);
            if (state == ReleaseCheckState::upToDate || state == ReleaseCheckState::available) {
                status = 0;
                app.quit();
            } else if (state == ReleaseCheckState::failed ||
                       state == ReleaseCheckState::unconfigured) {
                app.quit();
            }
        });
    });
    QTimer::singleShot(0, model.get(), [&] { model->checkNow(); });
    app.exec();
    return status;
}

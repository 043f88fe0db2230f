// The desktop window's test fixture: the audio model over a recording worker, the setup model
// over a scripted desktop, the update model over a scripted driver (or none), all on one virtual
// clock, and desktop services that record what the window asks to open.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include "../setup/setup_fakes.h"
#include "../updates/scripted_update_driver.h"
#include "AppLanguage.h"
#include "DesktopPanel.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "L10n.h"
#include "MicrophoneCompatibility.h"
#include "ReleaseUpdates.h"

using quorvane::updates::AutomaticUpdateDriving;
using quorvane::updates::ReleaseUpdates;
using quorvane::updates::ReleaseUpdatesSetup;

// The child of `root` with the identifier `name`.
template <typename T = QWidget>
T* find(const QWidget* root, const char* name) {
    T* child = root->findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// A left click in the middle of `button`, as the user gives it.
inline void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

using FakeUpdateDriver = quorvane::updates::testing::ScriptedUpdateDriver;

class DesktopFixture : public SetupFixture {
  protected:
    DesktopFixture() {
        AppLanguage::shared().set(QStringLiteral("en"));
        makeSetup();
        makeUpdates(true);
    }
    ~DesktopFixture() override { AppLanguage::shared().set(QStringLiteral("en")); }

    // The update model with a scripted driver, or with neither driver nor repository.
    ReleaseUpdates& makeUpdates(bool withDriver, std::optional<QString> repository = {}) {
        ReleaseUpdatesSetup config;
        config.repository = std::move(repository);
        config.currentVersion = QStringLiteral("2.3.1");
        config.defaults = settings.get();
        driver = nullptr;
        if (withDriver) {
            auto owned = std::make_unique<FakeUpdateDriver>();
            owned->canCheck = true;
            owned->automatic = true;
            owned->startSucceeds = true;
            driver = owned.get();
            config.automaticDriver = std::move(owned);
        }
        updates = std::make_unique<ReleaseUpdates>(std::move(config));
        return *updates;
    }

    DesktopServices services() {
        DesktopServices result;
        result.openUrl = [this](const QUrl& url) {
            opened.append(url);
            return true;
        };
        result.makeCompatibility = [] { return std::make_shared<MicrophoneCompatibility>(); };
        result.clock = &clock;
        return result;
    }

    // Lets the model start the engine: wanted, the microphone listed, the start pending.
    void startEngine() {
        audio->setDesiredRunning(true);
        poll();
    }

    std::unique_ptr<ReleaseUpdates> updates;
    FakeUpdateDriver* driver = nullptr;
    QList<QUrl> opened;
};

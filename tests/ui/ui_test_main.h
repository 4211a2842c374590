#pragma once

// The main() of a window test program: gtest on the UI thread of a QApplication under Qt's
// offscreen platform. Each tests/ui/*_test.cpp is its own program and includes this once.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#if defined(__SANITIZE_THREAD__)
    // GLib locks with raw futex calls that ThreadSanitizer cannot follow; Qt's own event
    // dispatcher keeps every thread's event loop on synchronisation it can see.
    qputenv("QT_NO_GLIB", "1");
#endif
    QApplication application(argc, argv);
    // Windows that keep their state between runs keep it here, never in the user's settings.
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

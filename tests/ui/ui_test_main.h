#pragma once

// The main() of a window test program: gtest on the UI thread of a QApplication under Qt's
// offscreen platform. Each tests/ui/*_test.cpp is its own program and includes this once.

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

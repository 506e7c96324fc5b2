/*
 * Checks that one instance holds a channel at a time: later starts on it report a handover and
 * signal the holder, while a leftover file or a destroyed holder does not block a new start.
 */
#include "host/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "tests/support/test_support.h"

using testing_support::waitUntil;

namespace {

// A channel of this test's own, so a running program of the same user is never involved.
QString testChannel(const char* which) {
    // The process id separates concurrent test runs and the suffix separates tests: pid 812 with
    // "stale" gives VelkaroTest.SingleInstance.812.stale.
    return QStringLiteral("VelkaroTest.SingleInstance.%1.%2")
        .arg(QCoreApplication::applicationPid())
        .arg(which);
}

}  // namespace

TEST(SingleInstance, ASecondStartHandsOverToTheFirst) {
    const QString channel = testChannel("second");
    SingleInstance first(channel);
    ASSERT_FALSE(first.handedOver());
    int asked = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&asked] { ++asked; });
    for (int start = 1; start <= 2; ++start) {
        SingleInstance next(channel);
        EXPECT_TRUE(next.handedOver());
        // Equality, not at least: the total must be 1 after the first pass and 2 after the second,
        // so an extra signal can fail the wait.
        EXPECT_TRUE(waitUntil([&] { return asked == start; })) << start;
    }
}

TEST(SingleInstance, WhatACrashedRunLeftBehindDoesNotKeepTheNextOneOut) {
    const QString channel = testChannel("stale");
    // What a crashed run leaves: the channel's file, with nobody listening.
    QFile stale(QDir(QDir::tempPath()).filePath(channel));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    {
        // The inner scope destroys both instances before the channel is tried again below.
        SingleInstance first(channel);
        EXPECT_FALSE(first.handedOver());
        SingleInstance second(channel);
        EXPECT_TRUE(second.handedOver()) << "the first one listens now";
    }
    SingleInstance afterwards(channel);
    EXPECT_FALSE(afterwards.handedOver()) << "the channel went with its instance";
}

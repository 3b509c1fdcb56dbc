// SPDX-License-Identifier: GPL-3.0-or-later
#include "processreply.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

class tst_ProcessReply : public QObject
{
    Q_OBJECT

private slots:
    void finishedInsideTheCreatingCall_data();
    void finishedInsideTheCreatingCall();
};

namespace {

// An operation that is refused at once: its reply is finished before the caller sees it.
ProcessReply *refusedOperation(QObject *owner, bool withError)
{
    auto *reply = new ProcessReply(owner);
    if (withError)
        reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorConfigurationIncomplete);
    else
        reply->finishReply();
    return reply;
}

} // namespace

void tst_ProcessReply::finishedInsideTheCreatingCall_data()
{
    QTest::addColumn<bool>("withError");
    QTest::addColumn<ChargingSessionsManager::ChargingSessionsError>("expected");

    QTest::newRow("no error") << false << ChargingSessionsManager::ChargingSessionsErrorNoError;
    QTest::newRow("error") << true << ChargingSessionsManager::ChargingSessionsErrorConfigurationIncomplete;
}

void tst_ProcessReply::finishedInsideTheCreatingCall()
{
    QFETCH(bool, withError);
    QFETCH(ChargingSessionsManager::ChargingSessionsError, expected);

    QObject owner;
    QPointer<ProcessReply> reply = refusedOperation(&owner, withError);

    // Still readable by the caller: its deletion waits for the event loop.
    QVERIFY(reply);
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->error(), expected);

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(reply.isNull());
}

QTEST_GUILESS_MAIN(tst_ProcessReply)
#include "tst_processreply.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanagerservicefixture.h"

#include "energymanager.h"
#include "energymanagerdbusservice.h"

#include <QAtomicInt>
#include <QDBusConnection>
#include <QMetaObject>
#include <QThread>

namespace {

// Counts across all fixtures in the process, so each one gets its own connection name.
// QDBusConnection keeps named connections per process, so two fixtures with the same name would
// share one connection.
QAtomicInt connectionCounter;

} // namespace

EnergyManagerServiceFixture::EnergyManagerServiceFixture(const QString &busAddress)
    : m_connectionName(QStringLiteral("zolta-energymanager-service-%1").arg(connectionCounter.fetchAndAddRelaxed(1)))
    , m_thread(std::make_unique<QThread>())
    , m_context(new QObject)
{
    m_thread->setObjectName(QStringLiteral("EnergyManagerServiceFixture"));
    // The context is moved before the thread starts. The manager and service, created later as its
    // children, therefore live in the fixture's thread.
    m_context->moveToThread(m_thread.get());
    m_thread->start();

    // BlockingQueuedConnection makes the constructor wait until the connection, manager and
    // service exist. The caller is never the new thread itself, so this cannot wait on itself.
    QMetaObject::invokeMethod(
        m_context,
        [this, busAddress] {
            const QDBusConnection connection = QDBusConnection::connectToBus(busAddress, m_connectionName);
            m_connected = connection.isConnected();
            // Both objects are children of m_context, but the destructor deletes them inside run()
            // before the context goes.
            m_energyManager = new EnergyManager(m_context);
            m_service = new EnergyManagerDbusService(m_energyManager, connection, m_context);
        },
        Qt::BlockingQueuedConnection);
}

EnergyManagerServiceFixture::~EnergyManagerServiceFixture()
{
    // The service leaves the bus from the thread it answers on, so no call is delivered to a deleted object.
    run([this](EnergyManager *energyManager, EnergyManagerDbusService *service) {
        delete service;
        delete energyManager;
        m_service = nullptr;
        m_energyManager = nullptr;
    });
    m_thread->quit();
    m_thread->wait();
    // The thread has finished by now, so the context, with no children left, can be deleted from
    // this thread.
    delete m_context;
    // The named connection is dropped last, once nothing on the fixture's thread can still use it.
    QDBusConnection::disconnectFromBus(m_connectionName);
}

bool EnergyManagerServiceFixture::isConnected() const
{
    return m_connected;
}

bool EnergyManagerServiceFixture::registerService()
{
    bool registered = false;
    run([&registered](EnergyManager *, EnergyManagerDbusService *service) { registered = service->registerService(); });
    return registered;
}

void EnergyManagerServiceFixture::unregisterService()
{
    run([](EnergyManager *, EnergyManagerDbusService *service) { service->unregisterService(); });
}

void EnergyManagerServiceFixture::run(
    const std::function<void(EnergyManager *energyManager, EnergyManagerDbusService *service)> &function)
{
    // function is captured by reference; this holds only because the blocking call returns after
    // the lambda has run.
    QMetaObject::invokeMethod(
        m_context, [this, &function] { function(m_energyManager, m_service); }, Qt::BlockingQueuedConnection);
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonreply.h"

JsonReply::JsonReply(Type type, const QString &method, const QVariantMap &data, QObject *parent)
    : QObject(parent)
    , m_type(type)
    , m_method(method)
    , m_data(data)
    , m_finished(type == TypeSync)
{
    m_timer.setSingleShot(true);
    // Connected first, so the flag is set before anybody else reacts to finished().
    connect(this, &JsonReply::finished, this, &JsonReply::onFinished);
    connect(&m_timer, &QTimer::timeout, this, &JsonReply::onTimeout);
}

void JsonReply::startWait(int timeout)
{
    if (m_finished)
        return;
    m_timer.start(timeout);
}

void JsonReply::onFinished()
{
    m_finished = true;
    m_timer.stop();
}

void JsonReply::onTimeout()
{
    if (m_finished)
        return;
    m_timedOut = true;
    emit timedOut();
}

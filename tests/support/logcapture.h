// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QStringList>

// Collects the messages of one logging category (debug level switched on) while it lives.
class LogCapture
{
public:
    explicit LogCapture(const QString &category = QStringLiteral("ChargingSessions"));
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList messages() const;
    int count(const QString &prefix) const;
    void clear();
};

#endif // LOGCAPTURE_H

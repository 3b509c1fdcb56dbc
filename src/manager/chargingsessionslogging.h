// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSLOGGING_H
#define CHARGINGSESSIONSLOGGING_H

#include <QLoggingCategory>

// Logs info and above by default; debug lines need a logging rule.
Q_DECLARE_LOGGING_CATEGORY(dcChargingSessions)

#endif // CHARGINGSESSIONSLOGGING_H

// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionslogging.h"

#include "loggingcategories.h"

// Debug lines follow sessions and reports with user names, tag hashes and e-mail addresses: they are
// written only where someone switched them on ("ChargingSessions.debug=true" in QT_LOGGING_RULES).
Q_LOGGING_CATEGORY(dcChargingSessions, "ChargingSessions", QtInfoMsg)

namespace {

// Runs when the library is loaded, so the host lists our category before anything logs to it.
struct CategoryRegistration
{
    CategoryRegistration()
    {
        const QString name = QStringLiteral("ChargingSessions");
        if (!zoltaLoggingCategories().contains(name))
            zoltaLoggingCategories().append(name);
    }
};

const CategoryRegistration registration;

} // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionslogging.h"

#include "loggingcategories.h"

Q_LOGGING_CATEGORY(dcChargingSessions, "ChargingSessions")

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

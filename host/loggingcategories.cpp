// SPDX-License-Identifier: GPL-3.0-or-later
#include "loggingcategories.h"

QStringList &zoltaLoggingCategories()
{
    // A function-local static is created on first call, so no static initialisation order applies.
    static QStringList categories;
    return categories;
}

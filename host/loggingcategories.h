// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOGGINGCATEGORIES_H
#define LOGGINGCATEGORIES_H

#include <QStringList>

// The host's list of logging category names; plug-ins add theirs when they load.
QStringList &zoltaLoggingCategories();

#endif // LOGGINGCATEGORIES_H

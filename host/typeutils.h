// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TYPEUTILS_H
#define TYPEUTILS_H

#include <QUuid>

// The host identifies things and their types by UUIDs.
using ThingId = QUuid;
using ThingClassId = QUuid;
using StateTypeId = QUuid;
using ActionTypeId = QUuid;
using ParamTypeId = QUuid;

#endif // TYPEUTILS_H

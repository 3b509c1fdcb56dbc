// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef THINGSFILE_H
#define THINGSFILE_H

#include <QString>
#include <QUuid>

class EnergyManager;
class ThingManager;

// Reads a things file (JSON): the configured things with their classes and initial states, and the
// charging configurations. Nothing is added unless the whole file is valid.
class ThingsFile
{
public:
    // Type ids that a file leaves out are name-based (version 5) UUIDs in this namespace, so they stay
    // the same across restarts.
    static const QUuid typeIdNamespace;

    // Adds the file's things to the thing manager (initial states set without announcing changes) and
    // its charging configurations to the energy manager. On failure returns false with the reason in
    // errorString and adds nothing.
    static bool load(
        const QString &fileName, ThingManager *thingManager, EnergyManager *energyManager, QString *errorString);
    static bool loadData(
        const QByteArray &data, ThingManager *thingManager, EnergyManager *energyManager, QString *errorString);

    static QUuid typeId(const QString &name);
};

#endif // THINGSFILE_H

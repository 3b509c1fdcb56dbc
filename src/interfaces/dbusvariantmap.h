// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DBUSVARIANTMAP_H
#define DBUSVARIANTMAP_H

#include <QDBusArgument>
#include <QMetaType>
#include <QVariantMap>

// One element of an "av" reply read as a string-to-variant map. D-Bus delivers a nested dictionary still
// marshalled, so it is read by hand; anything else (a plain number, say) gives an empty map. Shared by the
// plug-in and the installable client library, so it stays header-only.
inline QVariantMap variantMapFromDBus(const QVariant &element)
{
    if (element.metaType().isValid() && QMetaType::canConvert(element.metaType(), QMetaType::fromType<QVariantMap>()))
        return element.toMap();

    QVariantMap map;
    QDBusArgument readable;
    if (element.canConvert<QDBusArgument>())
        readable = element.value<QDBusArgument>();
    // Reading needs the const overloads: on a non-const argument, beginMapEntry() and friends write.
    const QDBusArgument &argument = readable;
    if (argument.currentType() != QDBusArgument::MapType)
        return map;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString key;
        QVariant value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        map.insert(key, value);
    }
    argument.endMap();
    return map;
}

#endif // DBUSVARIANTMAP_H

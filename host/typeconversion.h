// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TYPECONVERSION_H
#define TYPECONVERSION_H

#include <QMetaType>
#include <QString>
#include <QVariant>

// Converts a JSON value to a state or param type. The JSON type must fit (a number for "double", a
// boolean for "bool", ...), so that e.g. the text "false" never becomes true. Returns false otherwise.
bool convertToType(const QVariant &value, QMetaType::Type type, QVariant *converted);

// Whether the value holds a number of any width (JSON numbers arrive as int, long long or double).
bool isNumber(const QVariant &value);

// The type names used in things files: "bool", "double", "int", "QString"; UnknownType for others.
QMetaType::Type typeFromName(const QString &name);

#endif // TYPECONVERSION_H

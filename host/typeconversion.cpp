// SPDX-License-Identifier: GPL-3.0-or-later
#include "typeconversion.h"

#include <cmath>
#include <limits>

// Only these six numeric kinds count as numbers. A bool, or a string holding digits such as "3",
// gives false, so a double or int target refuses them.
bool isNumber(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

bool convertToType(const QVariant &value, QMetaType::Type type, QVariant *converted)
{
    switch (type) {
    case QMetaType::Bool:
        if (value.metaType().id() != QMetaType::Bool)
            return false;
        *converted = value;
        return true;
    case QMetaType::Double:
        if (!isNumber(value))
            return false;
        *converted = value.toDouble();
        return true;
    // For example, 3.0 becomes 3. The value 3.5 fails because trunc gives 3. The value 3e10 fails
    // the range test. NaN fails both comparisons, so the negated test refuses it.
    case QMetaType::Int: {
        if (!isNumber(value))
            return false;
        const double d = value.toDouble();
        // Checked before the cast: casting a value beyond int (or NaN) is undefined, not a refusal.
        if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) || d != std::trunc(d))
            return false;
        *converted = static_cast<int>(d);
        return true;
    }
    case QMetaType::QString:
        if (value.metaType().id() != QMetaType::QString)
            return false;
        *converted = value;
        return true;
    // A type that typeFromName does not know arrives here, and its value is passed on as it came,
    // whatever its JSON type.
    case QMetaType::UnknownType:
        *converted = value;
        return true;
    // Other types use Qt's own conversion. It does not have the strict JSON-type checks of the
    // cases above.
    default: {
        QVariant result = value;
        if (!result.convert(QMetaType(type)))
            return false;
        *converted = result;
        return true;
    }
    }
}

// Matching is exact and case-sensitive, so "Bool" or "string" gives UnknownType. convertToType
// then accepts any value for that type unchanged.
QMetaType::Type typeFromName(const QString &name)
{
    if (name == QLatin1String("bool"))
        return QMetaType::Bool;
    if (name == QLatin1String("double"))
        return QMetaType::Double;
    if (name == QLatin1String("int"))
        return QMetaType::Int;
    if (name == QLatin1String("QString"))
        return QMetaType::QString;
    return QMetaType::UnknownType;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef THING_H
#define THING_H

#include "param.h"
#include "thingclass.h"

#include <QDebug>
#include <QHash>
#include <QObject>

// A configured device. The thing manager owns it; everybody else borrows the pointer.
class Thing : public QObject
{
    Q_OBJECT
public:
    enum ThingError {
        ThingErrorNoError = 0,
        ThingErrorThingNotFound,
        ThingErrorActionTypeNotFound,
        ThingErrorInvalidParameter,
        ThingErrorHardwareFailure,
    };
    Q_ENUM(ThingError)

    Thing(const ThingId &id, const QString &name, const ThingClass &thingClass, const ParamList &params = ParamList(),
        QObject *parent = nullptr);

    ThingId id() const { return m_id; }
    QString name() const { return m_name; }
    ThingClass thingClass() const { return m_thingClass; }
    ParamList params() const { return m_params; }
    QVariant paramValue(const QString &paramName) const;

    bool hasState(const QString &stateName) const;
    // An invalid QVariant for a state the class does not have.
    QVariant stateValue(const QString &stateName) const;
    QVariant stateValue(const StateTypeId &stateTypeId) const;

    // Sets a state and emits stateValueChanged when the value changes. Returns false for a state the
    // class does not have.
    bool setStateValue(const QString &stateName, const QVariant &value);
    bool setStateValue(const StateTypeId &stateTypeId, const QVariant &value);
    // Sets a state without emitting anything: the initial value of a thing that is being created.
    bool initStateValue(const QString &stateName, const QVariant &value);

signals:
    void stateValueChanged(const StateTypeId &stateTypeId, const QVariant &value, const QVariant &minValue,
        const QVariant &maxValue, const QVariantList &possibleValues);

private:
    ThingId m_id;
    QString m_name;
    ThingClass m_thingClass;
    ParamList m_params;
    QHash<StateTypeId, QVariant> m_states;
};

class Things : public QList<Thing *>
{
public:
    Things() = default;
    Things(const QList<Thing *> &other);

    Things filterByInterface(const QString &interface) const;
    Thing *findById(const ThingId &id) const;
};

QDebug operator<<(QDebug debug, const Thing *thing);

#endif // THING_H

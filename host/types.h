// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TYPES_H
#define TYPES_H

#include "typeutils.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

// A parameter type of a thing class or of an action type.
class ParamType
{
public:
    // The defaults make the type default-constructible. That empty instance, with null id, empty
    // name and UnknownType, is what the find methods return when nothing matches.
    ParamType(const ParamTypeId &id = ParamTypeId(), const QString &name = QString(),
        QMetaType::Type type = QMetaType::UnknownType);

    ParamTypeId id() const { return m_id; }
    QString name() const { return m_name; }
    QMetaType::Type type() const { return m_type; }

private:
    ParamTypeId m_id;
    QString m_name;
    QMetaType::Type m_type;
};

// This is a QList with lookups added, so every list operation applies. Ids and names are not kept
// unique; each lookup returns the first match.
class ParamTypes : public QList<ParamType>
{
public:
    ParamTypes() = default;
    ParamTypes(const QList<ParamType> &other);
    // An unknown id gives an empty type whose name() is empty.
    ParamType findById(const ParamTypeId &id) const;
    // As with findById, an unknown name gives the empty type.
    ParamType findByName(const QString &name) const;
};

class StateType
{
public:
    // With no arguments this gives the empty state type, whose defaultValue() is an invalid
    // QVariant.
    StateType(const StateTypeId &id = StateTypeId(), const QString &name = QString(),
        QMetaType::Type type = QMetaType::UnknownType, const QVariant &defaultValue = QVariant());

    StateTypeId id() const { return m_id; }
    QString name() const { return m_name; }
    QMetaType::Type type() const { return m_type; }
    QVariant defaultValue() const { return m_defaultValue; }

private:
    StateTypeId m_id;
    QString m_name;
    QMetaType::Type m_type;
    // This field may be an invalid QVariant when no default was given.
    QVariant m_defaultValue;
};

class StateTypes : public QList<StateType>
{
public:
    StateTypes() = default;
    StateTypes(const QList<StateType> &other);
    // Both lookups scan the list in order and return the empty StateType on a miss.
    StateType findById(const StateTypeId &id) const;
    StateType findByName(const QString &name) const;
};

class ActionType
{
public:
    // An action without parameters gets an empty ParamTypes.
    ActionType(const ActionTypeId &id = ActionTypeId(), const QString &name = QString(),
        const ParamTypes &paramTypes = ParamTypes());

    ActionTypeId id() const { return m_id; }
    QString name() const { return m_name; }
    ParamTypes paramTypes() const { return m_paramTypes; }

private:
    ActionTypeId m_id;
    QString m_name;
    ParamTypes m_paramTypes;
};

class ActionTypes : public QList<ActionType>
{
public:
    ActionTypes() = default;
    ActionTypes(const QList<ActionType> &other);
    // A miss gives an empty ActionType whose paramTypes() is empty.
    ActionType findById(const ActionTypeId &id) const;
    ActionType findByName(const QString &name) const;
};

#endif // TYPES_H

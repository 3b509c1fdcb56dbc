// SPDX-License-Identifier: GPL-3.0-or-later
#include "types.h"

#include <algorithm>

namespace {

// This is a linear scan, and the first element with the id wins if ids repeat. A miss returns a
// default-constructed element: null id, empty name and UnknownType.
template<typename List>
typename List::value_type findIn(const List &list, const QUuid &id)
{
    const auto it = std::find_if(list.cbegin(), list.cend(), [&](const auto &t) { return t.id() == id; });
    return it == list.cend() ? typename List::value_type() : *it;
}

// Names are compared exactly, with case. A miss also returns the default element, so callers test
// name() or id() for emptiness.
template<typename List>
typename List::value_type findNamedIn(const List &list, const QString &name)
{
    const auto it = std::find_if(list.cbegin(), list.cend(), [&](const auto &t) { return t.name() == name; });
    return it == list.cend() ? typename List::value_type() : *it;
}

} // namespace

ParamType::ParamType(const ParamTypeId &id, const QString &name, QMetaType::Type type)
    : m_id(id)
    , m_name(name)
    , m_type(type)
{
}

// This constructor is not explicit, so a plain QList<ParamType> converts implicitly wherever
// ParamTypes is expected.
ParamTypes::ParamTypes(const QList<ParamType> &other)
    : QList<ParamType>(other)
{
}

ParamType ParamTypes::findById(const ParamTypeId &id) const
{
    return findIn(*this, id);
}

ParamType ParamTypes::findByName(const QString &name) const
{
    return findNamedIn(*this, name);
}

// The default value is stored as given. Nothing here converts it to type or checks it against
// type.
StateType::StateType(const StateTypeId &id, const QString &name, QMetaType::Type type, const QVariant &defaultValue)
    : m_id(id)
    , m_name(name)
    , m_type(type)
    , m_defaultValue(defaultValue)
{
}

StateTypes::StateTypes(const QList<StateType> &other)
    : QList<StateType>(other)
{
}

StateType StateTypes::findById(const StateTypeId &id) const
{
    return findIn(*this, id);
}

StateType StateTypes::findByName(const QString &name) const
{
    return findNamedIn(*this, name);
}

ActionType::ActionType(const ActionTypeId &id, const QString &name, const ParamTypes &paramTypes)
    : m_id(id)
    , m_name(name)
    , m_paramTypes(paramTypes)
{
}

ActionTypes::ActionTypes(const QList<ActionType> &other)
    : QList<ActionType>(other)
{
}

ActionType ActionTypes::findById(const ActionTypeId &id) const
{
    return findIn(*this, id);
}

ActionType ActionTypes::findByName(const QString &name) const
{
    return findNamedIn(*this, name);
}

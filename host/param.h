// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PARAM_H
#define PARAM_H

#include "typeutils.h"

#include <QList>
#include <QVariant>

class Param
{
public:
    // A default Param has a default-constructed type id and an invalid QVariant value.
    Param(const ParamTypeId &paramTypeId = ParamTypeId(), const QVariant &value = QVariant());

    ParamTypeId paramTypeId() const;
    QVariant value() const;
    void setValue(const QVariant &value);

private:
    ParamTypeId m_paramTypeId;
    QVariant m_value;
};

// A list of Param values that is looked up by param type id rather than by position.
class ParamList : public QList<Param>
{
public:
    ParamList() = default;
    // Not explicit, so a plain QList<Param> converts to ParamList wherever one is expected.
    ParamList(const QList<Param> &other);

    bool hasParam(const ParamTypeId &paramTypeId) const;
    QVariant paramValue(const ParamTypeId &paramTypeId) const;
    void setParamValue(const ParamTypeId &paramTypeId, const QVariant &value);
};

#endif // PARAM_H

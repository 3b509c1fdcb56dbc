// SPDX-License-Identifier: GPL-3.0-or-later
#include "emailaddress.h"

#include <QRegularExpression>

bool containsEmailAddress(const QString &text)
{
    // Immutable once built; the compiler guards the one-time initialisation.
    static const QRegularExpression expression(
        QStringLiteral("\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,62}\\b"), QRegularExpression::CaseInsensitiveOption);
    return expression.match(text).hasMatch();
}

bool isEmailAddress(const QString &text)
{
    static const QRegularExpression expression(
        QStringLiteral("^[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,62}$"), QRegularExpression::CaseInsensitiveOption);
    // "$" also matches before a final line break; an address with one would reach the mail headers.
    const QRegularExpressionMatch match = expression.match(text);
    return match.hasMatch() && match.capturedLength() == text.size();
}

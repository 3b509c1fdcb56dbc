// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EMAILADDRESS_H
#define EMAILADDRESS_H

#include <QString>

// True when an address appears anywhere in the text, so "Jane <jane@example.org>" passes.
// Stored global reporter configurations hold such texts, so they must keep passing.
bool containsEmailAddress(const QString &text);

// True when the whole text is one address; report profiles demand this.
bool isEmailAddress(const QString &text);

#endif // EMAILADDRESS_H

// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CSVREPORTWRITER_H
#define CSVREPORTWRITER_H

#include "session.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The CSV form of a report: UTF-8, ";" between fields, never quoted, "\n" after every line.
class CsvReportWriter
{
public:
    static QByteArray headerLine();
    // Row numbers start at 1.
    static QByteArray sessionLine(int rowNumber, const Session &session);

    // Writes a new file (an existing one is never replaced), readable by its owner only. Runs on a pool
    // thread: touches nothing but its arguments and the file. False, after a warning, when the file
    // could not be created or was not written whole.
    static bool writeFile(const QString &filePath, const QList<Session> &sessions);

    // A text made fit for a file name and a mail header parameter: blanks, path separators, quotes,
    // control characters and characters that file systems refuse become "-", and a long text is cut.
    static QString fileNamePart(const QString &text);
};

#endif // CSVREPORTWRITER_H

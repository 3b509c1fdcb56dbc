// SPDX-License-Identifier: GPL-3.0-or-later
#include "plaininiformat.h"

#include <QBuffer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// The plug-in's settings files are written and read by PlainIniFormat, and by QSettings::IniFormat
// wherever people or tools use Qt's own format on them: both must agree on every value the plug-in
// stores, byte for byte in what they write.
class TestPlainIniFormat : public QObject
{
    Q_OBJECT

private slots:
    // Every test gets a fresh temporary directory, and cleanup deletes it with all the files
    // written there.
    void init();
    void cleanup();

    void sameTextAsIniFormat_data();
    void sameTextAsIniFormat();
    void readsHandWrittenText();
    void serializedValuesAreNotDecoded_data();
    void serializedValuesAreNotDecoded();

private:
    QString newFilePath();
    // A new file holding the text; empty when it could not be written.
    QString fileWith(const QByteArray &text);
    // Parses text from memory with PlainIniFormat::read, bypassing QSettings and its file cache. A
    // failed read logs a warning and returns whatever map it holds.
    QSettings::SettingsMap readPlain(const QByteArray &text);

    std::unique_ptr<QTemporaryDir> m_dir;
    // Only ever increases, so no two paths handed out in one directory coincide; the first is
    // settings-1.conf.
    int m_files = 0;
};

void TestPlainIniFormat::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestPlainIniFormat::cleanup()
{
    m_dir.reset();
}

// QSettings caches a parsed file by its path until the file changes: every write and every read
// in these tests gets a path of its own, so each really goes through the format under test.
QString TestPlainIniFormat::newFilePath()
{
    return m_dir->filePath(QStringLiteral("settings-%1.conf").arg(++m_files));
}

QString TestPlainIniFormat::fileWith(const QByteArray &text)
{
    const QString path = newFilePath();
    QFile file(path);
    // An empty path tells the caller the write failed; callers check it with QVERIFY before use.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QString();
    return path;
}

QSettings::SettingsMap TestPlainIniFormat::readPlain(const QByteArray &text)
{
    QBuffer buffer;
    buffer.setData(text);
    // read works on the device, so the buffer must be open before it is passed in.
    buffer.open(QIODevice::ReadOnly);
    QSettings::SettingsMap map;
    // A failed read still returns the map. The key comparisons that follow then fail and show what
    // went missing.
    if (!PlainIniFormat::read(buffer, map))
        qWarning() << "read failed";
    return map;
}

void TestPlainIniFormat::sameTextAsIniFormat_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");

    // Rows whose value is a string. Wrapping it in QVariant here keeps every row's value column of
    // one type.
    const auto text = [](const char *name, const QString &key, const QString &value) {
        QTest::newRow(name) << key << QVariant(value);
    };
    text("plain", QStringLiteral("reporterName"), QStringLiteral("Fleet office"));
    text("empty", QStringLiteral("reporterName"), QString());
    text("separators need quotes", QStringLiteral("name"), QStringLiteral("a;b=c,d"));
    text("outer blanks need quotes", QStringLiteral("name"), QStringLiteral("  two blanks  "));
    text("quote and backslash", QStringLiteral("name"), QStringLiteral("say \"hi\" C:\\temp\\"));
    // The literal is split after \x1f so the following 2 is not taken as a further hex digit of
    // that escape.
    text("control characters", QStringLiteral("name"),
        QStringLiteral("line\nbreak\ttab\r\a\b\f\v\x01x\x1f"
                       "2"));
    // Split for the same reason: "\0" directly followed by "1" would run together into one octal
    // escape. The length is given as 4 (a, NUL, 1, b) because without it fromLatin1 would stop at
    // the NUL.
    text("NUL before a hex digit", QStringLiteral("name"),
        QString::fromLatin1("a\0"
                            "1b",
            4));
    text("non-ASCII", QStringLiteral("name"), QStringLiteral("Jürgen Øst 東京 €"));
    // Characters outside the BMP become surrogate pairs in QString, so both formats must write
    // them as one character, not as two halves.
    text("outside the BMP", QStringLiteral("name"), QString::fromUtf8("car \xF0\x9F\x9A\x97 and \xF0\x9F\x94\x8C"));
    // A value that begins with @ would look like Qt's serialized form. The test shows both formats
    // write it the same way, so it reads back as text.
    text("starts with @", QStringLiteral("name"), QStringLiteral("@Variant(not a value)"));
    text("starts with @@", QStringLiteral("name"), QStringLiteral("@@twice"));
    // A key under a UUID-named group with a time-of-day value, which must stay the plain string
    // "06:30".
    text("time of day", QStringLiteral("reportProfiles/2b0e7c1e-6a43-4c6e-9d1f-0c8f3a1e2b44/sendTime"),
        QStringLiteral("06:30"));
    // The key's blank, percent sign and non-ASCII letters have to be escaped in the key, and both
    // formats must escape them the same way.
    text("key that needs escapes", QStringLiteral("group one/k%y ü€"), QStringLiteral("v"));
    // General is the name IniFormat uses for root keys, so a real group of that name must be
    // written distinctly from the root.
    text("section named General", QStringLiteral("General/key"), QStringLiteral("v"));
    text("nested groups", QStringLiteral("a/b/c/d"), QStringLiteral("v"));

    // Non-string values: a bool, a negative int, an invalid variant, and string lists with none,
    // one, one empty and awkward items.
    QTest::newRow("true") << QStringLiteral("enabled") << QVariant(true);
    QTest::newRow("int") << QStringLiteral("customDayCount") << QVariant(-42);
    QTest::newRow("invalid") << QStringLiteral("absent") << QVariant();
    QTest::newRow("empty list") << QStringLiteral("recipientEmails") << QVariant(QStringList());
    QTest::newRow("one item") << QStringLiteral("recipientEmails") << QVariant(QStringList {QStringLiteral("a@b.org")});
    QTest::newRow("one empty item") << QStringLiteral("recipientEmails") << QVariant(QStringList {QString()});
    QTest::newRow("items with separators")
        << QStringLiteral("recipientEmails")
        << QVariant(QStringList {QStringLiteral("a@b.org"), QStringLiteral(" c,d "), QString(), QStringLiteral("@x")});
}

void TestPlainIniFormat::sameTextAsIniFormat()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    // Another key in the root and one in a group, so that sections are in play.
    const QSettings::SettingsMap map
        = {{key, value}, {QStringLiteral("reporterEmail"), QStringLiteral("office@example.org")},
            {QStringLiteral("reportProfiles/id/name"), QStringLiteral("Monthly")}};

    // The inner braces destroy the QSettings, which writes the file, before the file is opened and
    // read back.
    const auto writeWith = [&](QSettings::Format format) {
        const QString path = newFilePath();
        {
            QSettings settings(path, format);
            for (auto it = map.constBegin(); it != map.constEnd(); ++it)
                settings.setValue(it.key(), it.value());
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        return file.readAll();
    };
    const QByteArray byQt = writeWith(QSettings::IniFormat);
    const QByteArray byPlain = writeWith(PlainIniFormat::format());
    // The core claim: for the same map, PlainIniFormat writes exactly the bytes IniFormat writes.
    QCOMPARE(byPlain, byQt);

    // What each format reads back from that text is what the plug-in's readers make of it.
    const QString path = fileWith(byQt);
    QVERIFY(!path.isEmpty());
    QSettings qt(path, QSettings::IniFormat);
    const QSettings::SettingsMap plain = readPlain(byQt);
    // Both readers must find the same keys, in the same order.
    QCOMPARE(plain.keys(), qt.allKeys());
    for (const QString &k : qt.allKeys()) {
        // Compared through validity, string and list forms, so the same text counts as equal
        // whatever variant type each reader hands back.
        QCOMPARE(plain.value(k).isValid(), qt.value(k).isValid());
        QCOMPARE(plain.value(k).toString(), qt.value(k).toString());
        QCOMPARE(plain.value(k).toStringList(), qt.value(k).toStringList());
    }
    // Finally back to the row's own value: lists compare as lists, everything else through
    // toString, so an invalid value must read back empty.
    if (value.metaType().id() == QMetaType::QStringList)
        QCOMPARE(plain.value(key).toStringList(), value.toStringList());
    else
        QCOMPARE(plain.value(key).toString(), value.toString());
}

void TestPlainIniFormat::readsHandWrittenText()
{
    // Comments, blanks, CR LF, quotes across a line break, a continued line, a BOM, escapes.
    const QByteArray text = "\xef\xbb\xbf; the plug-in's settings\r\n"
                            "[General]\r\n"
                            "reporterName = Fleet office   ; trailing comment\r\n"
                            "reporterEmail=\"office@example.org\"\r\n"
                            "#comment=kept as a key, as QSettings reads it\r\n"
                            "no equals sign here\r\n"
                            "\r\n"
                            "[mailService]\n"
                            "url=\"https://mail.example.org/v3/x;y\"\n"
                            "sender=first\\\n"
                            "second\n"
                            "key=\"multi\n"
                            "line\"\n"
                            "escaped=\\x41\\102\\t\\q end\\ \n"
                            "list=a,b , \"c, d\"\n";
    const QString path = fileWith(text);
    QVERIFY(!path.isEmpty());
    // Full QVariant equality this time: on hand-written text both readers must agree on types too,
    // not only on text.
    QSettings qt(path, QSettings::IniFormat);
    const QSettings::SettingsMap plain = readPlain(text);
    QCOMPARE(plain.keys(), qt.allKeys());
    for (const QString &k : qt.allKeys())
        QCOMPARE(plain.value(k), qt.value(k));
    // Blanks around the value and the trailing comment are dropped, while the blank inside the
    // value is kept.
    QCOMPARE(plain.value(QStringLiteral("reporterName")), QVariant(QStringLiteral("Fleet office")));
    QCOMPARE(
        plain.value(QStringLiteral("mailService/url")), QVariant(QStringLiteral("https://mail.example.org/v3/x;y")));
    // Unquoted commas split the value into a list with blanks trimmed; the quoted item keeps its
    // comma and inner blank.
    QCOMPARE(plain.value(QStringLiteral("mailService/list")).toStringList(),
        (QStringList {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c, d")}));
}

void TestPlainIniFormat::serializedValuesAreNotDecoded_data()
{
    // Raw bytes placed after reporterName= in the file, so they reach the reader exactly as
    // written here.
    QTest::addColumn<QByteArray>("value");

    // A QVariantList whose element count asks QDataStream for about 40 GiB.
    QTest::newRow("huge list") << QByteArray("@Variant(\\0\\0\\0\\t\\x50\\0\\0\\0)");
    // Other serialized type tags must be refused too, not only @Variant.
    QTest::newRow("date-time") << QByteArray("@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0)");
    QTest::newRow("quoted") << QByteArray("\"@Variant(\\0\\0\\0\\t\\x50\\0\\0\\0)\"");
    // The leading at-sign is written as an escape, so it only appears once escapes are resolved.
    // The value must still count as serialized.
    QTest::newRow("at-sign as an escape") << QByteArray("\\x40Variant(\\0\\0\\0\\t\\x50\\0\\0\\0)");
    QTest::newRow("octal at-sign") << QByteArray("\\100Variant(\\0\\0\\0\\t\\x50\\0\\0\\0)");
    // A serialized item later in a list marks the whole value as serialized, including its plain
    // first address.
    QTest::newRow("in a list") << QByteArray("a@example.org, @Variant(\\0\\0\\0\\t\\x50\\0\\0\\0)");
    QTest::newRow("rectangle") << QByteArray("@Rect(1 2 3 4)");
}

void TestPlainIniFormat::serializedValuesAreNotDecoded()
{
    QFETCH(QByteArray, value);
    // A second, ordinary key follows the bad one, to show that refusing one value leaves the rest
    // of the file readable.
    const QString path = fileWith("[General]\nreporterName=" + value + "\nreporterEmail=office@example.org\n");
    QVERIFY(!path.isEmpty());

    // The warning names the key and the file, and must match exactly; the test fails if it is
    // missing.
    QTest::ignoreMessage(QtWarningMsg,
        qPrintable(QStringLiteral("Ignoring reporterName in %1 - values in serialized form (@Variant, @DateTime, ...) "
                                  "are not read")
                       .arg(path)));
    {
        QSettings settings(path, PlainIniFormat::format());
        // Refusing a value is not a format error: the settings object still reports NoError.
        QCOMPARE(settings.status(), QSettings::NoError);
        QVERIFY(!settings.contains(QStringLiteral("reporterName")));
        QCOMPARE(settings.value(QStringLiteral("reporterEmail")), QVariant(QStringLiteral("office@example.org")));

        // Writing keeps the rest, and the file no longer holds the value.
        settings.setValue(QStringLiteral("recipientEmails"), QStringList {QStringLiteral("fleet@example.org")});
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The rewritten file holds only the two usable keys, in sorted order (recipientEmails before
    // reporterEmail). The refused value is gone, and a one-item list is written bare.
    QCOMPARE(
        file.readAll(), QByteArray("[General]\nrecipientEmails=fleet@example.org\nreporterEmail=office@example.org\n"));
}

QTEST_GUILESS_MAIN(TestPlainIniFormat)
#include "tst_plaininiformat.moc"

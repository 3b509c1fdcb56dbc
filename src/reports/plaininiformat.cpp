// SPDX-License-Identifier: GPL-3.0-or-later
#include "plaininiformat.h"

#include "chargingsessionslogging.h"

#include <QFile>
#include <QStringList>

namespace {

bool isHexDigit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Only meaningful after isHexDigit() returned true; any other byte is treated as an upper-case
// letter.
int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return ch - 'A' + 10;
}

bool isOctalDigit(char ch)
{
    return ch >= '0' && ch <= '7';
}

// Used to drop trailing blanks of unquoted values; line breaks never reach it, because they are
// escapes there.
bool isBlank(QChar ch)
{
    return ch == u' ' || ch == u'\t';
}

// Upper-case digits for the "%XX" and "%UXXXX" escapes of keys.
const char hexDigits[] = "0123456789ABCDEF";

// ---- Reading ----

// "%XX" and "%UXXXX" stand for one character, "\" separates groups.
QString unescapedKey(QByteArrayView key)
{
    // Examples: "a\b" gives "a/b", "%20" a blank, "%U00E9" an "é"; "%G1" is no valid escape, so
    // "%" is kept and "G1" read as text.
    QString result;
    qsizetype i = 0;
    while (i < key.size()) {
        const char ch = key.at(i);
        if (ch == '\\') {
            result += u'/';
            ++i;
            continue;
        }
        if (ch == '%') {
            // "%U" needs exactly four hex digits after it, "%" alone exactly two; with too few
            // bytes or a non-hex digit the "%" stays a literal.
            const bool wide = i + 1 < key.size() && key.at(i + 1) == 'U';
            const qsizetype first = i + (wide ? 2 : 1);
            const qsizetype digits = wide ? 4 : 2;
            bool valid = first + digits <= key.size();
            char16_t value = 0;
            for (qsizetype d = first; valid && d < first + digits; ++d) {
                valid = isHexDigit(key.at(d));
                value = char16_t(value * 16 + (valid ? hexValue(key.at(d)) : 0));
            }
            if (valid) {
                result += QChar(value);
                i = first + digits;
                continue;
            }
            result += u'%';
            ++i;
            continue;
        }
        // A run of ordinary bytes is decoded in one piece, so a multi-byte UTF-8 character is
        // never split.
        qsizetype end = i + 1;
        while (end < key.size() && key.at(end) != '\\' && key.at(end) != '%')
            ++end;
        result += QString::fromUtf8(key.sliced(i, end - i));
        i = end;
    }
    return result;
}

// A value's text: quotes, backslash escapes and commas, which make it a list.
struct ValueText
{
    QStringList parts;
    bool isList = false;
};

// Example: the text  a , "b,c"  gives the parts "a" and "b,c" with isList true; a text without
// unquoted commas gives one part.
ValueText unescapedValue(QByteArrayView text)
{
    static const char escapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
        {'v', '\v'}, {'"', '"'}, {'?', '?'}, {'\'', '\''}, {'\\', '\\'}};

    ValueText value;
    QString current;
    bool inQuotes = false;
    bool currentIsQuoted = false;
    // Blanks at the end of an unquoted part are dropped, except those written as escapes.
    qsizetype keepUpTo = 0;
    qsizetype i = 0;
    // Skips blanks and marks the present length of the part, so chopBlanks() never removes what
    // came before.
    const auto skipBlanks = [&] {
        while (i < text.size() && (text.at(i) == ' ' || text.at(i) == '\t'))
            ++i;
        keepUpTo = current.size();
    };
    const auto chopBlanks = [&] {
        // A part that held a quote keeps every blank; only an unquoted part loses its trailing
        // ones.
        if (currentIsQuoted)
            return;
        while (current.size() > keepUpTo && isBlank(current.back()))
            current.chop(1);
    };

    skipBlanks();
    while (i < text.size()) {
        const char ch = text.at(i);
        if (ch == '\\') {
            // A backslash as the very last byte ends the value and is dropped.
            if (++i >= text.size())
                break;
            const char escaped = text.at(i++);
            bool known = false;
            for (const auto &escape : escapes) {
                if (escaped == escape[0]) {
                    current += QLatin1Char(escape[1]);
                    known = true;
                    break;
                }
            }
            if (known) {
            } else if (escaped == 'x' && i < text.size() && isHexDigit(text.at(i))) {
                char16_t code = 0;
                while (i < text.size() && isHexDigit(text.at(i)))
                    code = char16_t((code << 4) + hexValue(text.at(i++)));
                current += QChar(code);
            } else if (isOctalDigit(escaped)) {
                char16_t code = char16_t(escaped - '0');
                while (i < text.size() && isOctalDigit(text.at(i)))
                    code = char16_t((code << 3) + (text.at(i++) - '0'));
                current += QChar(code);
            } else if (escaped == '\n' || escaped == '\r') {
                // A continued line: the break and its partner (CR LF, LF CR) are dropped.
                if (i < text.size() && (text.at(i) == '\n' || text.at(i) == '\r') && text.at(i) != escaped)
                    ++i;
            }
            // Any other escaped character is dropped, as QSettings::IniFormat drops it.
            keepUpTo = current.size();
        } else if (ch == '"') {
            ++i;
            currentIsQuoted = true;
            // Quotes only toggle; escapes still apply inside them, and commas inside them do not
            // split the value.
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipBlanks();
        } else if (ch == ',' && !inQuotes) {
            // An unquoted comma ends the part, which is trimmed on the right before it is kept.
            chopBlanks();
            value.isList = true;
            value.parts.append(current);
            current.clear();
            currentIsQuoted = false;
            ++i;
            skipBlanks();
        } else {
            // Copies ordinary bytes up to the next backslash, quote or comma; inside quotes a
            // comma starts the next such run.
            qsizetype end = i + 1;
            while (end < text.size() && text.at(end) != '\\' && text.at(end) != '"' && text.at(end) != ',')
                ++end;
            current += QString::fromUtf8(text.sliced(i, end - i));
            i = end;
        }
    }
    // The last part is always appended, so an empty value gives one empty text, not an empty list.
    chopBlanks();
    value.parts.append(current);
    return value;
}

enum class PartKind { Text, Invalid, Typed };

// The forms QSettings::IniFormat writes for texts and for values without a type of their own. Every
// other "@Type(...)" form is a serialized Qt value, which is never decoded here.
PartKind plainPart(QString *part)
{
    // Examples: "@@x" gives "@x", "@String(a,b)" gives "a,b", "@home" stays as it is because it
    // does not end in ")".
    if (!part->startsWith(u'@'))
        return PartKind::Text;
    if (part->startsWith(QLatin1String("@@"))) {
        part->remove(0, 1);
        return PartKind::Text;
    }
    if (!part->endsWith(u')'))
        return PartKind::Text;
    if (*part == QLatin1String("@Invalid()"))
        return PartKind::Invalid;
    if (part->startsWith(QLatin1String("@String("))) {
        *part = part->mid(8).chopped(1);
        return PartKind::Text;
    }
    if (part->startsWith(QLatin1String("@ByteArray("))) {
        *part = QString::fromLatin1(part->mid(11).chopped(1).toLatin1());
        return PartKind::Text;
    }
    // Typed values are only recognised so read() can skip the whole key with a warning.
    for (const char *typed : {"@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("}) {
        if (part->startsWith(QLatin1String(typed)))
            return PartKind::Typed;
    }
    return PartKind::Text;
}

// One logical line, as QSettings::IniFormat splits the text: quotes may span line breaks, a
// backslash escapes the next character (a line break too), and ';' outside quotes starts a comment.
struct Line
{
    // Offsets into the whole data, not into the line.
    qsizetype start = 0;
    qsizetype length = 0;
    // Offset of the first "=" outside quotes, or -1 when the line has none.
    qsizetype equals = -1;
};

bool nextLine(QByteArrayView data, qsizetype *position, Line *line)
{
    const auto isSpace
        = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    qsizetype start = *position;
    // Leading blanks and empty lines are skipped before the line starts.
    while (start < data.size() && isSpace(data.at(start)))
        ++start;
    line->start = start;
    line->equals = -1;
    bool inQuotes = false;
    qsizetype i = start;
    while (i < data.size()) {
        const char ch = data.at(i++);
        if (ch == '=') {
            if (!inQuotes && line->equals < 0)
                line->equals = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            if (!inQuotes) {
                --i;
                break;
            }
        } else if (ch == '\\') {
            // The escaped byte is consumed without a check, so an escaped quote, "=" or ";"
            // neither toggles quotes, nor splits the key, nor starts a comment; an escaped CR LF
            // or LF CR is consumed as one break.
            if (i < data.size()) {
                const char escaped = data.at(i++);
                if (i < data.size()) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (ch == ';') {
            // ";" as the first byte of a line marks a comment; the search starts over on the
            // following line.
            if (i == line->start + 1) {
                // A comment line: skip it and start again after it.
                while (i < data.size() && data.at(i) != '\n' && data.at(i) != '\r')
                    ++i;
                while (i < data.size() && isSpace(data.at(i)))
                    ++i;
                line->start = i;
                line->equals = -1;
                inQuotes = false;
            } else if (!inQuotes) {
                // Stops before a ";" that follows a value, so the next call starts at it, takes it
                // as a comment line and skips the rest of that line.
                --i;
                break;
            }
        }
    }
    *position = i;
    line->length = i - line->start;
    // False only once nothing but blanks and comments remains.
    return line->length > 0;
}

QString sectionPrefix(QByteArrayView name)
{
    // "[General]" in any case means no prefix; "[%General]" gives the prefix "General/", as
    // written; any other name is unescaped like a key, so "[mail%20service]" gives "mail
    // service/".
    name = name.trimmed();
    const QString text = QString::fromUtf8(name);
    if (text.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
        return QString();
    if (text.compare(QLatin1String("%general"), Qt::CaseInsensitive) == 0)
        return text.mid(1) + u'/';
    return unescapedKey(name) + u'/';
}

// ---- Writing ----

void appendEscapedKey(QByteArray &out, const QString &key)
{
    // The reverse of unescapedKey(): "a/b c" becomes "a\b%20c", "é" becomes "%E9", "€" becomes
    // "%U20AC".
    for (const QChar ch : key) {
        const char16_t code = ch.unicode();
        if (code == u'/') {
            out += '\\';
        } else if ((code >= u'a' && code <= u'z') || (code >= u'A' && code <= u'Z') || (code >= u'0' && code <= u'9')
            || code == u'_' || code == u'-' || code == u'.') {
            out += char(code);
        } else if (code <= 0xFF) {
            out += '%';
            out += hexDigits[code >> 4];
            out += hexDigits[code & 0xF];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hexDigits[(code >> shift) & 0xF];
        }
    }
}

void appendEscapedString(QByteArray &out, const QString &text)
{
    // Bytes of a @ByteArray are written as they are, or as \x escapes; everything else as UTF-8.
    const bool utf8 = !text.startsWith(QLatin1String("@ByteArray("));
    // Remembered so the quotes can be put around just this value when needed.
    const qsizetype start = out.size();
    bool needsQuotes = false;
    bool escapeNextIfHexDigit = false;

    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t code = text.at(i).unicode();
        if (code == u';' || code == u',' || code == u'=')
            needsQuotes = true;
        // A hex digit right after a \x or \0 escape would be read as part of it.
        if (escapeNextIfHexDigit && code < 0x80 && isHexDigit(char(code))) {
            // The flag stays set, so every hex digit of a run is escaped: NUL followed by "12" is
            // written as "\0\x31\x32".
            out += "\\x";
            out += QByteArray::number(code, 16);
            continue;
        }
        escapeNextIfHexDigit = false;
        switch (code) {
        case u'\0':
            out += "\\0";
            escapeNextIfHexDigit = true;
            break;
        case u'\a':
            out += "\\a";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        case u'\v':
            out += "\\v";
            break;
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        default:
            // Control characters without a letter escape, and in a byte array every byte from 0x7F
            // up, become "\x" escapes in lower-case hex, e.g. ESC as "\x1b".
            if (code <= 0x1F || (code >= 0x7F && !utf8)) {
                out += "\\x";
                out += QByteArray::number(code, 16);
                escapeNextIfHexDigit = true;
            } else if (utf8 && code >= 0x80) {
                // A surrogate pair is encoded together.
                qsizetype length = 1;
                if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                    length = 2;
                out += QStringView(text).sliced(i, length).toUtf8();
                i += length - 1;
            } else {
                out += char(code);
            }
        }
    }

    // Quoted when it holds ";", "," or "=", or when its written form starts or ends with a blank
    // that reading would otherwise drop.
    if (needsQuotes || (start < out.size() && (out.at(start) == ' ' || out.back() == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

QString textOf(const QVariant &value)
{
    // Each form here is one that plainPart() turns back into the same value on reading.
    if (!value.isValid())
        return QStringLiteral("@Invalid()");
    if (value.metaType().id() == QMetaType::QByteArray)
        return QLatin1String("@ByteArray(") + QString::fromLatin1(value.toByteArray()) + u')';
    QString text = value.toString();
    if (text.contains(QChar::Null))
        return QLatin1String("@String(") + text + u')';
    if (text.startsWith(u'@'))
        text.prepend(u'@');
    return text;
}

QByteArray valueLine(const QVariant &value)
{
    QByteArray out;
    const int type = value.metaType().id();
    // String lists and lists of other than one item are written with ", " between items; an empty
    // list becomes "@Invalid()", and a one-item variant list is written as its single value.
    if (type == QMetaType::QStringList || (type == QMetaType::QVariantList && value.toList().size() != 1)) {
        const QVariantList items = value.toList();
        if (items.isEmpty())
            return QByteArrayLiteral("@Invalid()");
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += ", ";
            appendEscapedString(out, textOf(items.at(i)));
        }
        return out;
    }
    if (type == QMetaType::QVariantList)
        appendEscapedString(out, textOf(value.toList().constFirst()));
    else
        appendEscapedString(out, textOf(value));
    return out;
}

} // namespace

QSettings::Format PlainIniFormat::format()
{
    // Qt's format registry is process-wide and cannot unregister; one registration serves every file.
    static const QSettings::Format registered
        = QSettings::registerFormat(QStringLiteral("conf"), &PlainIniFormat::read, &PlainIniFormat::write);
    return registered;
}

bool PlainIniFormat::read(QIODevice &device, QSettings::SettingsMap &map)
{
    const QByteArray content = device.readAll();
    QByteArrayView data(content);
    // A UTF-8 byte order mark is skipped, so it does not become part of the first key.
    if (data.startsWith("\xef\xbb\xbf"))
        data = data.sliced(3);

    const auto *file = qobject_cast<const QFile *>(&device);
    // The name is used only in warnings.
    const QString fileName = file ? file->fileName() : QStringLiteral("the settings");

    QString prefix;
    qsizetype position = 0;
    Line line;
    while (nextLine(data, &position, &line)) {
        const QByteArrayView text = data.sliced(line.start, line.length);
        if (text.startsWith('[')) {
            const qsizetype close = text.indexOf(']');
            // A header without "]" takes the rest of the line as its name.
            prefix = sectionPrefix(close < 0 ? text.sliced(1) : text.sliced(1, close - 1));
            continue;
        }
        // A line without "=" outside quotes is ignored.
        if (line.equals < 0)
            continue;

        const QByteArrayView keyText = data.sliced(line.start, line.equals - line.start).trimmed();
        if (keyText.isEmpty())
            continue;
        // The section prefix is joined to the key, so "url" in [mailService] becomes
        // "mailService/url".
        const QString key = prefix + unescapedKey(keyText);
        ValueText value = unescapedValue(data.sliced(line.equals + 1, line.start + line.length - line.equals - 1));

        bool typed = false;
        bool invalid = false;
        // Each part is checked on its own; one typed part is enough to skip the whole key.
        for (QString &part : value.parts) {
            const PartKind kind = plainPart(&part);
            typed = typed || kind == PartKind::Typed;
            if (kind == PartKind::Invalid) {
                invalid = true;
                part.clear();
            }
        }
        if (typed) {
            qCWarning(dcChargingSessions()).noquote()
                << "Ignoring" << key << "in" << fileName
                << "- values in serialized form (@Variant, @DateTime, ...) are not read";
            // Removes a value an earlier line may have set for the same key, so the key stays
            // unset instead of keeping an older value.
            map.remove(key);
            continue;
        }
        // A list becomes a QStringList, in which "@Invalid()" is an empty text; a lone
        // "@Invalid()" becomes an invalid QVariant. A later line with the same key replaces an
        // earlier one.
        if (value.isList)
            map.insert(key, value.parts);
        else if (invalid)
            map.insert(key, QVariant());
        else
            map.insert(key, value.parts.constFirst());
    }
    // Malformed lines are skipped, never fatal, so reading always succeeds.
    return true;
}

bool PlainIniFormat::write(QIODevice &device, const QSettings::SettingsMap &map)
{
    // Keys without a group go to [General], the others into the section of their first group.
    QMap<QString, QByteArray> sections;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const qsizetype slash = it.key().indexOf(u'/');
        QString section;
        QString key = it.key();
        // Only the first group becomes the section: "a/b/c" goes to [a] as key "b\c"; a key that
        // starts with "/" stays in [General].
        if (slash > 0) {
            section = key.left(slash);
            key = key.mid(slash + 1);
        }
        QByteArray &lines = sections[section];
        appendEscapedKey(lines, key);
        lines += '=';
        lines += valueLine(it.value());
        lines += '\n';
    }

    QByteArray out;
    // The map keeps sections sorted, so [General], with its empty name, always comes first, and a
    // blank line separates sections.
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it) {
        if (!out.isEmpty())
            out += '\n';
        if (it.key().isEmpty()) {
            out += "[General]\n";
        } else if (it.key().compare(QLatin1String("general"), Qt::CaseInsensitive) == 0) {
            // A group actually named "general" is written as "[%general]", which sectionPrefix()
            // reads back as that group instead of as keys without a group.
            out += "[%" + it.key().toUtf8() + "]\n";
        } else {
            out += '[';
            appendEscapedKey(out, it.key());
            out += "]\n";
        }
        out += it.value();
    }
    // True only when every byte reached the device.
    return device.write(out) == out.size();
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonhandler.h"

#include <QJsonDocument>
#include <QTest>

// Every property type the plug-in's records use.
class Sample
{
    // A gadget with one property for each kind the JSON handler converts. lastSent has only a READ
    // accessor, and note is flagged USER; pack and unpack treat both specially.
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QStringList emails MEMBER emails)
    Q_PROPERTY(Kind kind MEMBER kind)
    Q_PROPERTY(QDate date MEMBER date)
    Q_PROPERTY(QTime time MEMBER time)
    Q_PROPERTY(QDateTime dateTime MEMBER dateTime)
    Q_PROPERTY(QList<QUuid> thingIds MEMBER thingIds)
    Q_PROPERTY(bool enabled MEMBER enabled)
    Q_PROPERTY(int days MEMBER days)
    Q_PROPERTY(QDateTime lastSent READ getLastSent)
    Q_PROPERTY(QString note MEMBER note USER true)

public:
    // Declared out of value order: published in value order.
    enum Kind { KindWeekly = 0, KindCustom = 3, KindMonthly = 1 };
    // Q_ENUM makes the value names available, so Kind can be packed and read back by name or by
    // number.
    Q_ENUM(Kind)

    QDateTime getLastSent() const { return lastSent; }

    QUuid id;
    QString name;
    QStringList emails;
    // unpackInput's refused rows expect this default back, together with days at 0 and a null id.
    Kind kind = KindWeekly;
    QDate date;
    QTime time;
    QDateTime dateTime;
    QList<QUuid> thingIds;
    bool enabled = false;
    int days = 0;
    QDateTime lastSent;
    QString note;
};

// A list of Sample that exposes its size, item reading and appending through the meta-object. Code
// holding only Samples::staticMetaObject can therefore walk and fill it.
class Samples : public QList<Sample>
{
    Q_GADGET
    Q_PROPERTY(int count READ count)

public:
    int count() const { return static_cast<int>(size()); }
    Q_INVOKABLE QVariant get(int index) const { return QVariant::fromValue(at(index)); }
    // value<Sample>() gives a default Sample when the variant holds something else.
    Q_INVOKABLE void put(const QVariant &item) { append(item.value<Sample>()); }
};

// Lets QVariant hold both types; initTestCase also registers them at run time.
Q_DECLARE_METATYPE(Sample)
Q_DECLARE_METATYPE(Samples)

class SampleHandler : public JsonHandler
{
    Q_OBJECT
public:
    // Registering Kind and Sample with Samples fills the jsonEnums and jsonObjects that the
    // registration test reads. listRoundTrip builds a handler only for this side effect.
    SampleHandler()
    {
        registerEnum<Sample::Kind>();
        registerObject<Sample, Samples>();
    }
    QString name() const override { return QStringLiteral("Sample"); }
};

class TestJsonHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void packWritesTheWireForms();
    void packUnpackRoundTrip();
    void unpackInput_data();
    void unpackInput();
    void listRoundTrip();
    void registration();

private:
    static Sample fullSample();
    // What a client sends: the packed value serialised and parsed again, as on the wire.
    static QVariant overTheWire(const QVariant &packed);
};

// Runs once before all tests, so Sample and Samples are registered before any variant of them is
// made.
void TestJsonHandler::initTestCase()
{
    qRegisterMetaType<Sample>();
    qRegisterMetaType<Samples>();
}

// Gives every property a non-default value. The name holds a non-ASCII letter and quotes to
// exercise escaping across the wire. thingIds ends with a null QUuid, which must survive the round
// trip as well.
Sample TestJsonHandler::fullSample()
{
    Sample sample;
    sample.id = QUuid::fromString(u"{8f6c1a2e-3b4d-4e5f-9a0b-1c2d3e4f5a6b}");
    sample.name = QStringLiteral("Müller \"quoted\"");
    sample.emails = {QStringLiteral("a@example.org"), QStringLiteral("b@example.org")};
    sample.kind = Sample::KindCustom;
    sample.date = QDate(2024, 3, 31);
    sample.time = QTime(2, 30);
    sample.dateTime = QDateTime(QDate(2024, 3, 31), QTime(3, 30));
    sample.thingIds = {QUuid::fromString(u"{11111111-2222-3333-4444-555555555555}"), QUuid()};
    sample.enabled = true;
    sample.days = 14;
    sample.lastSent = QDateTime(QDate(2024, 1, 1), QTime(8, 0));
    sample.note = QStringLiteral("n");
    return sample;
}

// JSON has no UUID, date or enum types, so the round trip leaves only strings, numbers, bools,
// lists and maps for unpack to work from.
QVariant TestJsonHandler::overTheWire(const QVariant &packed)
{
    const QByteArray json = QJsonDocument::fromVariant(packed).toJson(QJsonDocument::Compact);
    return QJsonDocument::fromJson(json).toVariant();
}

// Checks the text forms pack writes: braced UUIDs, enum names, ISO dates, times without seconds
// when they are zero, and date-times with their UTC offset.
void TestJsonHandler::packWritesTheWireForms()
{
    const Sample sample = fullSample();
    const QVariantMap packed = JsonHandler::pack(Sample::staticMetaObject, &sample).toMap();

    QCOMPARE(packed.value("id").toString(), QStringLiteral("{8f6c1a2e-3b4d-4e5f-9a0b-1c2d3e4f5a6b}"));
    QCOMPARE(packed.value("kind").toString(), QStringLiteral("KindCustom"));
    QCOMPARE(packed.value("date").toString(), QStringLiteral("2024-03-31"));
    QCOMPARE(packed.value("time").toString(), QStringLiteral("02:30"));
    // Local time in Europe/Berlin, just after the change to summer time.
    QCOMPARE(packed.value("dateTime").toString(), QStringLiteral("2024-03-31T03:30:00+02:00"));
    // In January the same zone is at +01:00, so the offset follows the date and is not fixed.
    QCOMPARE(packed.value("lastSent").toString(), QStringLiteral("2024-01-01T08:00:00+01:00"));
    QCOMPARE(packed.value("thingIds").toList(),
        QVariantList({QStringLiteral("{11111111-2222-3333-4444-555555555555}"),
            QStringLiteral("{00000000-0000-0000-0000-000000000000}")}));
    QCOMPARE(packed.value("emails").toStringList(), sample.emails);
    QCOMPARE(packed.value("enabled"), QVariant(true));
    QCOMPARE(packed.value("days").toInt(), 14);
    QCOMPARE(packed.value("note").toString(), QStringLiteral("n"));

    // An optional ("user") property is left out while it has no value; others are always written.
    const Sample empty;
    const QVariantMap packedEmpty = JsonHandler::pack(Sample::staticMetaObject, &empty).toMap();
    QVERIFY(!packedEmpty.contains("note"));
    QCOMPARE(packedEmpty.value("kind").toString(), QStringLiteral("KindWeekly"));
    // An invalid QDate packs as an empty string, but the key is still written.
    QCOMPARE(packedEmpty.value("date").toString(), QString());
    // The read-only property is written even when its value is invalid.
    QVERIFY(packedEmpty.contains("lastSent"));
}

void TestJsonHandler::packUnpackRoundTrip()
{
    const Sample sample = fullSample();
    const Sample back = JsonHandler::unpack<Sample>(overTheWire(JsonHandler::pack(Sample::staticMetaObject, &sample)));

    QCOMPARE(back.id, sample.id);
    QCOMPARE(back.name, sample.name);
    QCOMPARE(back.emails, sample.emails);
    QCOMPARE(back.kind, sample.kind);
    QCOMPARE(back.date, sample.date);
    QCOMPARE(back.time, sample.time);
    QCOMPARE(back.dateTime, sample.dateTime);
    // 7200 seconds is the +02:00 written on output, kept through the wire.
    QCOMPARE(back.dateTime.offsetFromUtc(), 7200);
    QCOMPARE(back.thingIds, sample.thingIds);
    QCOMPARE(back.enabled, sample.enabled);
    QCOMPARE(back.days, sample.days);
    QCOMPARE(back.note, sample.note);
    // Read-only: written on output, never taken from input.
    QVERIFY(!back.lastSent.isValid());
}

// Accepted rows name the property to check and its expected value. Refused rows leave the name
// empty and include "days": 5 to show that nothing from them is kept.
void TestJsonHandler::unpackInput_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("expected");

    const QUuid id = QUuid::fromString(u"{8f6c1a2e-3b4d-4e5f-9a0b-1c2d3e4f5a6b}");
    QTest::newRow("uuid with braces") << QByteArray(R"({"id": "{8f6c1a2e-3b4d-4e5f-9a0b-1c2d3e4f5a6b}"})") << true
                                      << "id" << QVariant(id);
    QTest::newRow("uuid without braces") << QByteArray(R"({"id": "8f6c1a2e-3b4d-4e5f-9a0b-1c2d3e4f5a6b"})") << true
                                         << "id" << QVariant(id);
    // A string that is no UUID is taken as a null id, whereas a number in the "uuid as number" row
    // refuses the whole input.
    QTest::newRow("malformed uuid is a null id")
        << QByteArray(R"({"id": "nope"})") << true << "id" << QVariant(QUuid());
    QTest::newRow("enum by name") << QByteArray(R"({"kind": "KindMonthly"})") << true << "kind"
                                  << QVariant(int(Sample::KindMonthly));
    // 3 is KindCustom's value, although KindCustom is declared second.
    QTest::newRow("enum by number") << QByteArray(R"({"kind": 3})") << true << "kind"
                                    << QVariant(int(Sample::KindCustom));
    QTest::newRow("time with seconds") << QByteArray(R"({"time": "07:45:00"})") << true << "time"
                                       << QVariant(QTime(7, 45));
    // The result compares as local time: 10:00 UTC is 12:00 at the +02:00 offset in force on 1
    // June.
    QTest::newRow("date-time in UTC") << QByteArray(R"({"dateTime": "2024-06-01T10:00:00Z"})") << true << "dateTime"
                                      << QVariant(QDateTime(QDate(2024, 6, 1), QTime(12, 0)));
    // A null member is skipped rather than refused, and the rest is still read.
    QTest::newRow("null leaves the default")
        << QByteArray(R"({"name": null, "days": 2})") << true << "days" << QVariant(2);
    QTest::newRow("read-only ignored") << QByteArray(R"({"lastSent": "2024-01-01T08:00:00+01:00", "days": 5})") << true
                                       << "lastSent" << QVariant(QDateTime());
    QTest::newRow("unknown members ignored")
        << QByteArray(R"({"other": 1, "days": 5})") << true << "days" << QVariant(5);

    QTest::newRow("unknown enum name") << QByteArray(R"({"kind": "KindYearly", "days": 5})") << false << ""
                                       << QVariant();
    // 2 lies between the declared values but belongs to none of 0, 1 and 3.
    QTest::newRow("enum number out of range") << QByteArray(R"({"kind": 2, "days": 5})") << false << "" << QVariant();
    QTest::newRow("uuid as number") << QByteArray(R"({"id": 7, "days": 5})") << false << "" << QVariant();
    QTest::newRow("bad date") << QByteArray(R"({"date": "31.03.2024", "days": 5})") << false << "" << QVariant();
    QTest::newRow("bad date-time") << QByteArray(R"({"dateTime": "yesterday", "days": 5})") << false << ""
                                   << QVariant();
    QTest::newRow("string list holding a number")
        << QByteArray(R"({"emails": ["a@b.c", 1], "days": 5})") << false << "" << QVariant();
    QTest::newRow("list of uuids as a string")
        << QByteArray(R"({"thingIds": "x", "days": 5})") << false << "" << QVariant();
    QTest::newRow("bool as string") << QByteArray(R"({"enabled": "true", "days": 5})") << false << "" << QVariant();
    // 5.5 has a fraction, so it cannot be the int days.
    QTest::newRow("fractional int") << QByteArray(R"({"days": 5.5})") << false << "" << QVariant();
    QTest::newRow("not an object") << QByteArray(R"(["days", 5])") << false << "" << QVariant();
}

void TestJsonHandler::unpackInput()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, accepted);
    QFETCH(QString, property);
    QFETCH(QVariant, expected);

    const QVariant input = QJsonDocument::fromJson(json).toVariant();
    // Every row is valid JSON, so a refusal here can only come from unpack.
    QVERIFY(input.isValid());
    const Sample sample = JsonHandler::unpack<Sample>(input);
    if (!accepted) {
        // Nothing half-read: the default record.
        QCOMPARE(sample.days, 0);
        QCOMPARE(sample.kind, Sample::KindWeekly);
        QVERIFY(sample.id.isNull());
        return;
    }
    // Finds the property by the row's name. Enum properties read back as Sample::Kind, so they are
    // turned into int to match the rows' expected values.
    const QMetaProperty metaProperty
        = Sample::staticMetaObject.property(Sample::staticMetaObject.indexOfProperty(property.toLatin1()));
    QVariant actual = metaProperty.readOnGadget(&sample);
    if (metaProperty.isEnumType())
        actual = actual.toInt();
    QCOMPARE(actual, expected);
}

// A Samples packs to a JSON array with one map per Sample, and unpacks from such an array after
// the round trip.
void TestJsonHandler::listRoundTrip()
{
    SampleHandler handler; // registers Samples as the list of Sample
    Samples samples;
    samples.append(fullSample());
    Sample second;
    second.name = QStringLiteral("second");
    second.kind = Sample::KindMonthly;
    samples.append(second);

    const QVariant packed = JsonHandler::pack(Samples::staticMetaObject, &samples);
    const QVariantList list = packed.toList();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(1).toMap().value("kind").toString(), QStringLiteral("KindMonthly"));
    QCOMPARE(list.at(0).toMap().value("id").toString(), QStringLiteral("{8f6c1a2e-3b4d-4e5f-9a0b-1c2d3e4f5a6b}"));

    const Samples back = JsonHandler::unpack<Samples>(overTheWire(packed));
    QCOMPARE(back.size(), 2);
    QCOMPARE(back.at(0).thingIds, samples.at(0).thingIds);
    QCOMPARE(back.at(0).dateTime, samples.at(0).dateTime);
    QCOMPARE(back.at(1).name, QStringLiteral("second"));
    QCOMPARE(back.at(1).kind, Sample::KindMonthly);

    // A bad item spoils the list as a whole.
    QVariantList bad = overTheWire(packed).toList();
    QVariantMap item = bad.at(1).toMap();
    item.insert("kind", "KindNever");
    bad[1] = item;
    QCOMPARE(JsonHandler::unpack<Samples>(bad).size(), 0);
}

// Checks the schema the handler publishes. Enum names are listed in value order, so KindCustom
// with value 3 comes last. Object properties map to basic type names or "$ref:" names, a list
// property to a one-item list of its item type, a read-only one gets an "r:" prefix and a USER one
// an "o:" prefix.
void TestJsonHandler::registration()
{
    SampleHandler handler;
    QCOMPARE(int(JsonHandler::Uuid), 30);
    QCOMPARE(JsonHandler::basicTypeName(JsonHandler::Uuid), QStringLiteral("Uuid"));
    QCOMPARE(JsonHandler::enumRef<Sample::Kind>(), QStringLiteral("$ref:Kind"));
    QCOMPARE(JsonHandler::objectRef<Sample>(), QStringLiteral("$ref:Sample"));
    QCOMPARE(JsonHandler::enumValueName(Sample::KindCustom), QStringLiteral("KindCustom"));

    QCOMPARE(
        handler.jsonEnums().value("Kind").toStringList(), QStringList({"KindWeekly", "KindMonthly", "KindCustom"}));

    const QVariantMap sample = handler.jsonObjects().value("Sample").toMap();
    QCOMPARE(sample.value("id").toString(), QStringLiteral("Uuid"));
    QCOMPARE(sample.value("kind").toString(), QStringLiteral("$ref:Kind"));
    QCOMPARE(sample.value("emails").toString(), QStringLiteral("StringList"));
    QCOMPARE(sample.value("date").toString(), QStringLiteral("Date"));
    QCOMPARE(sample.value("time").toString(), QStringLiteral("Time"));
    QCOMPARE(sample.value("dateTime").toString(), QStringLiteral("DateTime"));
    QCOMPARE(sample.value("thingIds").toList(), QVariantList {QStringLiteral("Uuid")});
    QCOMPARE(sample.value("r:lastSent").toString(), QStringLiteral("DateTime"));
    QCOMPARE(sample.value("o:note").toString(), QStringLiteral("String"));
    // The registered list type is described as a one-item list naming its item type.
    QCOMPARE(handler.jsonObjects().value("Samples").toList(), QVariantList {QStringLiteral("$ref:Sample")});
}

QTEST_GUILESS_MAIN(TestJsonHandler)
#include "tst_jsonhandler.moc"

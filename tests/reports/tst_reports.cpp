// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsconfiguration.h"
#include "chargingsessionsmanager.h"
#include "emailaddress.h"
#include "energymanager.h"
#include "reportprofile.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <memory>

using Manager = ChargingSessionsManager;

namespace {

// A wall-clock time in the process's own zone, which main sets to Berlin.
QDateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

// Used where the expected instant is plainer in UTC, mostly across daylight-saving changes.
QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

// A valid profile. Tests change only the fields they exercise, so an empty change map passes
// validation. With m_now at 20 March, its cursor is 1 March and its first send is 1 April 06:00.
ReportProfile monthlyProfile()
{
    ReportProfile profile;
    profile.setName(QStringLiteral("Fleet monthly"));
    profile.setEnabled(true);
    profile.setReporterName(QStringLiteral("Fleet office"));
    profile.setRecipientEmails({QStringLiteral("fleet@example.org")});
    profile.setReportPeriod(ReportProfile::ReportPeriodMonthly);
    profile.setSendTime(QTime(6, 0));
    return profile;
}

// dayCount and anchor only affect custom-day profiles in these rows; the defaults (1 and a null
// date) leave other periods valid.
ReportProfile periodProfile(
    ReportProfile::ReportPeriod period, const QTime &sendTime, uint dayCount = 1, const QDate &anchor = QDate())
{
    ReportProfile profile = monthlyProfile();
    profile.setReportPeriod(period);
    profile.setSendTime(sendTime);
    profile.setCustomDayCount(dayCount);
    profile.setCustomAnchorDate(anchor);
    return profile;
}

// The profile as the store keeps it: the next send time is only filled in for callers.
ReportProfile withoutNextSend(ReportProfile profile)
{
    profile.setNextAutomaticSendTimestamp(QDateTime());
    return profile;
}

// The manager's settings file under the temporary directory. Tests read it with
// QSettings::IniFormat to check what was really stored.
QString settingsFile(const QTemporaryDir &dir)
{
    return dir.path() + QStringLiteral("/chargingsessions.conf");
}

} // namespace

// Drives ChargingSessionsManager with a fake clock and temporary settings. Covers validation,
// range and schedule arithmetic in Berlin time, persistence and the signals around each change.
class TestReports : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emailExpressions_data();
    void emailExpressions();

    void setConfiguration_data();
    void setConfiguration();
    void configurationSignalOnlyOnChange();
    void configurationLoadedUnchecked();
    void serializedValuesNotLoaded_data();
    void serializedValuesNotLoaded();

    void validateReportProfile_data();
    void validateReportProfile();

    void latestCompletedRange_data();
    void latestCompletedRange();

    void nextAutomaticSendTimestamp_data();
    void nextAutomaticSendTimestamp();

    void addReportProfile();
    void updateReportProfile();
    void updateSchedule_data();
    void updateSchedule();
    void removeReportProfile();
    void persistenceRoundTrip();
    void loadSkipsUnusableGroups();
    void unwritableSettingsChangeNothing();

    void profileGadget();

private:
    // Each call builds a new manager on the same settings and storage, so a second call in one
    // test shows what was persisted.
    std::unique_ptr<Manager> createManager();

    std::unique_ptr<QTemporaryDir> m_dir;
    // Made per test in init and deleted in cleanup, so no manager state carries over between
    // tests.
    ThingManager *m_thingManager = nullptr;
    EnergyManager *m_energyManager = nullptr;
    // The clock every manager made here reads. Tests assign it before the call that should see the
    // new time.
    QDateTime m_now;
};

void TestReports::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Settings and storage both point into the temporary directory, so no test reads or writes the
    // real files.
    ZoltaSettings::setSettingsPath(m_dir->path());
    ZoltaSettings::setStoragePath(m_dir->path());
    m_thingManager = new ThingManager(this);
    m_energyManager = new EnergyManager(this);
    // Many expectations follow from this instant. For a monthly profile it gives a cursor of 1
    // March and a first send of 1 April 06:00.
    m_now = local(2026, 3, 20, 12, 0);
}

void TestReports::cleanup()
{
    delete m_thingManager;
    delete m_energyManager;
    // Resetting the pointer deletes the directory, together with the settings file written during
    // the test.
    m_dir.reset();
}

std::unique_ptr<Manager> TestReports::createManager()
{
    // The lambda reads m_now when the manager asks for the time, not when the manager is built, so
    // later assignments move its clock.
    return std::make_unique<Manager>(m_energyManager, m_thingManager, nullptr, [this] { return m_now; });
}

void TestReports::emailExpressions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("contains");
    QTest::addColumn<bool>("whole");

    // The rows around these two strings show where the top-level part is cut off: 2 and 62 letters
    // pass, 1 and 63 do not.
    const QString letters62(62, QLatin1Char('x'));
    const QString letters63(63, QLatin1Char('x'));

    // contains asks whether an address appears anywhere in the text; whole asks whether the text
    // is nothing but one address.
    QTest::newRow("plain") << "jane@example.org" << true << true;
    QTest::newRow("upper case") << "JANE.DOE@EXAMPLE.ORG" << true << true;
    QTest::newRow("mixed case, plus, subdomain") << "Jane.Doe+ev@Mail.Example.De" << true << true;
    QTest::newRow("two letters after the dot") << "a@b.cd" << true << true;
    QTest::newRow("one letter after the dot") << "a@b.c" << false << false;
    QTest::newRow("62 letters after the dot") << QStringLiteral("a@b.") + letters62 << true << true;
    QTest::newRow("63 letters after the dot") << QStringLiteral("a@b.") + letters63 << false << false;
    // The display name, leading blank, second address and line break pass "contains" but fail
    // "whole".
    QTest::newRow("display name") << "Jane Doe <jane@example.org>" << true << false;
    QTest::newRow("leading blank") << " jane@example.org" << true << false;
    QTest::newRow("two addresses") << "jane@example.org, bob@example.org" << true << false;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("no top-level domain") << "jane@example" << false << false;
    QTest::newRow("no at sign") << "jane.example.org" << false << false;
    QTest::newRow("double at sign") << "jane@@example.org" << false << false;
    // A pattern anchored only with $ can also match before a final newline, so this row shows the
    // whole-text check rejects the line break.
    QTest::newRow("trailing line break") << "jane@example.org\n" << true << false;
}

void TestReports::emailExpressions()
{
    QFETCH(QString, text);
    QFETCH(bool, contains);
    QFETCH(bool, whole);

    QCOMPARE(containsEmailAddress(text), contains);
    QCOMPARE(isEmailAddress(text), whole);
}

void TestReports::setConfiguration_data()
{
    QTest::addColumn<QString>("reporterEmail");
    QTest::addColumn<QStringList>("recipients");
    QTest::addColumn<Manager::ChargingSessionsError>("error");
    QTest::addColumn<QString>("warning");

    // Configuration recipients may carry a display name and upper-case domain; profile recipients
    // may not (see the validation rows).
    QTest::newRow("valid") << "office@example.org" << QStringList {"jane@example.org", "Bob <bob@Example.COM>"}
                           << Manager::ChargingSessionsErrorNoError << QString();
    // Empty values count as unset, not invalid.
    QTest::newRow("empty reporter address and no recipients")
        << "" << QStringList() << Manager::ChargingSessionsErrorNoError << QString();
    // The warning never repeats the address itself; it points to the debug log instead.
    QTest::newRow("invalid reporter address")
        << "office(at)example.org" << QStringList {"jane@example.org"} << Manager::ChargingSessionsErrorInvalidEmail
        << "The configuration contains an invalid reporter email address: (shown in the debug log)";
    // Entries are counted from 1: the empty string is entry 2 of 2.
    QTest::newRow("empty recipient")
        << "office@example.org" << QStringList {"jane@example.org", ""} << Manager::ChargingSessionsErrorInvalidEmail
        << "The configuration contains an invalid recipient email address: entry 2 of 2 (shown in the debug log)";
    // Only the first bad entry is reported, even though the third is also bad.
    QTest::newRow("only the first bad recipient is named")
        << "office@example.org" << QStringList {"first-bad", "jane@example.org", "second-bad"}
        << Manager::ChargingSessionsErrorInvalidEmail
        << "The configuration contains an invalid recipient email address: entry 1 of 3 (shown in the debug log)";
}

void TestReports::setConfiguration()
{
    QFETCH(QString, reporterEmail);
    QFETCH(QStringList, recipients);
    QFETCH(Manager::ChargingSessionsError, error);
    QFETCH(QString, warning);

    auto manager = createManager();
    QSignalSpy changed(manager.get(), &Manager::configurationChanged);

    ChargingSessionsConfiguration configuration;
    configuration.setReporterName(QStringLiteral("Fleet office"));
    configuration.setReporterEmail(reporterEmail);
    configuration.setRecipientEmails(recipients);

    // Any warning not expected below fails the row, so valid configurations must save without a
    // warning.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(manager->setConfiguration(configuration), error);

    QSettings file(settingsFile(*m_dir), QSettings::IniFormat);
    // A rejected configuration changes nothing: no signal, the default configuration stays, and
    // the file gets no reporterName.
    if (error != Manager::ChargingSessionsErrorNoError) {
        QCOMPARE(changed.count(), 0);
        QCOMPARE(manager->configuration(), ChargingSessionsConfiguration());
        QVERIFY(!file.contains(QStringLiteral("reporterName")));
        return;
    }
    QCOMPARE(changed.count(), 1);
    QCOMPARE(manager->configuration(), configuration);
    QCOMPARE(file.value(QStringLiteral("reporterName")).toString(), QStringLiteral("Fleet office"));
    QCOMPARE(file.value(QStringLiteral("reporterEmail")).toString(), reporterEmail);
    QCOMPARE(file.value(QStringLiteral("recipientEmails")).toStringList(), recipients);

    // The first manager is gone; a new one must load the same configuration from the file alone.
    manager.reset();
    // This binary runs without a system bus, which the manager reports.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("DBus system bus not connected"));
    QCOMPARE(createManager()->configuration(), configuration);
}

void TestReports::configurationSignalOnlyOnChange()
{
    auto manager = createManager();
    QSignalSpy changed(manager.get(), &Manager::configurationChanged);

    ChargingSessionsConfiguration configuration;
    configuration.setReporterName(QStringLiteral("Fleet office"));
    configuration.setRecipientEmails({QStringLiteral("jane@example.org")});
    QCOMPARE(manager->setConfiguration(configuration), Manager::ChargingSessionsErrorNoError);
    QCOMPARE(changed.count(), 1);

    // Saving an identical configuration is accepted but emits no second signal.
    QCOMPARE(manager->setConfiguration(configuration), Manager::ChargingSessionsErrorNoError);
    QCOMPARE(changed.count(), 1);

    // The recipient list is compared in order and case-sensitively.
    configuration.setRecipientEmails({QStringLiteral("Jane@example.org")});
    QCOMPARE(manager->setConfiguration(configuration), Manager::ChargingSessionsErrorNoError);
    QCOMPARE(changed.count(), 2);
}

void TestReports::configurationLoadedUnchecked()
{
    {
        // The file is written through QSettings and flushed when the block ends, before the
        // manager reads it.
        QSettings file(settingsFile(*m_dir), QSettings::IniFormat);
        file.setValue(QStringLiteral("reporterName"), QStringLiteral("Office"));
        file.setValue(QStringLiteral("reporterEmail"), QStringLiteral("not an address"));
        file.setValue(QStringLiteral("recipientEmails"), QStringList {QStringLiteral("nobody"), QString()});
    }
    auto manager = createManager();
    // Values from the file are taken as they stand: loading does not apply the address checks that
    // setConfiguration does.
    QCOMPARE(manager->configuration().reporterName(), QStringLiteral("Office"));
    QCOMPARE(manager->configuration().reporterEmail(), QStringLiteral("not an address"));
    QCOMPARE(manager->configuration().recipientEmails(), (QStringList {QStringLiteral("nobody"), QString()}));
}

void TestReports::serializedValuesNotLoaded_data()
{
    QTest::addColumn<QByteArray>("value");
    // Qt's serialized form of the text "x", and a list whose element count asks for about 40 GiB.
    QTest::newRow("text") << QByteArray(R"(@Variant(\0\0\0\n\0\0\0\x2\0x))");
    QTest::newRow("huge list") << QByteArray(R"(@Variant(\0\0\0\t\x50\0\0\0))");
}

// The settings file is the plug-in's, but a damaged or hand-edited one must not make it decode
// serialized Qt values at start: such a value is left out and everything else loads.
void TestReports::serializedValuesNotLoaded()
{
    QFETCH(QByteArray, value);
    {
        // Raw bytes go straight into the file, because QSettings would escape a leading @ and the
        // value would no longer look serialized.
        QFile file(settingsFile(*m_dir));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\nreporterName=" + value
            + "\nreporterEmail=office@example.org\nrecipientEmails=fleet@example.org, car@example.org\n");
    }
    // The warning names the key and the file; ignoreMessage also fails the row if the warning is
    // missing.
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^Ignoring reporterName in .*chargingsessions.conf")));
    auto manager = createManager();
    // Only the serialized value is dropped; the address and the two-item list still load.
    QCOMPARE(manager->configuration().reporterName(), QString());
    QCOMPARE(manager->configuration().reporterEmail(), QStringLiteral("office@example.org"));
    QCOMPARE(manager->configuration().recipientEmails(),
        (QStringList {QStringLiteral("fleet@example.org"), QStringLiteral("car@example.org")}));
}

void TestReports::validateReportProfile_data()
{
    // Each entry is written to a copy of monthlyProfile through the gadget's property of that
    // name.
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<Manager::ChargingSessionsError>("error");

    const auto invalid = Manager::ChargingSessionsErrorInvalidReportProfile;
    const auto invalidThing = Manager::ChargingSessionsErrorInvalidThingId;
    const auto ok = Manager::ChargingSessionsErrorNoError;
    const QVariant custom = QVariant::fromValue(ReportProfile::ReportPeriodCustomDays);
    const QVariant cars = QVariant::fromValue(ReportProfile::ReportSelectionTypeCars);
    const QVariant all = QVariant::fromValue(ReportProfile::ReportSelectionTypeAll);
    const QVariant anchor = QDate(2026, 1, 5);
    const ThingId car = ThingId::createUuid();
    // Wraps a list of ids in a QVariant so it can go through the property system.
    const auto ids = [](const QList<ThingId> &list) { return QVariant::fromValue(list); };

    QTest::newRow("valid") << QVariantMap() << ok;
    QTest::newRow("name of blanks") << QVariantMap {{"name", " \t "}} << invalid;
    // Only a name made entirely of blanks is rejected; surrounding blanks are kept and allowed.
    QTest::newRow("name with surrounding blanks") << QVariantMap {{"name", "  Fleet  "}} << ok;
    QTest::newRow("reporter name of blanks") << QVariantMap {{"reporterName", "  "}} << invalid;
    QTest::newRow("no recipients") << QVariantMap {{"recipientEmails", QStringList()}} << invalid;
    // A null time counts as no send time.
    QTest::newRow("no send time") << QVariantMap {{"sendTime", QTime()}} << invalid;
    // Enum values just past the last one and below zero must be rejected, not taken as some
    // period.
    QTest::newRow("period 4") << QVariantMap {{"reportPeriod", QVariant::fromValue(ReportProfile::ReportPeriod(4))}}
                              << invalid;
    QTest::newRow("negative period") << QVariantMap {{"reportPeriod",
        QVariant::fromValue(ReportProfile::ReportPeriod(-1))}}
                                     << invalid;
    // Same bounds check for the selection type.
    QTest::newRow("selection 3") << QVariantMap {{"selectionType",
        QVariant::fromValue(ReportProfile::ReportSelectionType(3))}}
                                 << invalid;
    QTest::newRow("negative selection") << QVariantMap {{"selectionType",
        QVariant::fromValue(ReportProfile::ReportSelectionType(-1))}}
                                        << invalid;
    // Profile recipients must each be a bare address on its own, so display names and blanks fail.
    QTest::newRow("recipient with display name")
        << QVariantMap {{"recipientEmails", QStringList {"Jane <jane@example.org>"}}} << invalid;
    QTest::newRow("recipient with a blank")
        << QVariantMap {{"recipientEmails", QStringList {"jane@example.org", " bob@example.org"}}} << invalid;
    // For custom periods, the day count must be from 1 to 365 and an anchor date is required.
    QTest::newRow("custom 0 days") << QVariantMap {{"reportPeriod", custom}, {"customDayCount", 0u},
        {"customAnchorDate", anchor}}
                                   << invalid;
    QTest::newRow("custom 1 day") << QVariantMap {{"reportPeriod", custom}, {"customDayCount", 1u},
        {"customAnchorDate", anchor}}
                                  << ok;
    QTest::newRow("custom 365 days") << QVariantMap {{"reportPeriod", custom}, {"customDayCount", 365u},
        {"customAnchorDate", anchor}} << ok;
    QTest::newRow("custom 366 days") << QVariantMap {{"reportPeriod", custom}, {"customDayCount", 366u},
        {"customAnchorDate", anchor}} << invalid;
    QTest::newRow("custom without anchor") << QVariantMap {{"reportPeriod", custom}, {"customDayCount", 7u}} << invalid;
    // Outside custom periods, the custom fields are not checked at all: a day count of 0 passes.
    QTest::newRow("weekly ignores custom fields") << QVariantMap {
        {"reportPeriod", QVariant::fromValue(ReportProfile::ReportPeriodWeekly)},
        {"customDayCount", 0u}} << ok;
    // A car selection needs at least one id, and the all selection takes none.
    QTest::newRow("cars without ids") << QVariantMap {{"selectionType", cars}} << invalid;
    QTest::newRow("all with an id") << QVariantMap {{"selectedThingIds", ids({car})}} << invalid;
    // Null or repeated ids give the thing-id error, not the general profile error.
    QTest::newRow("cars with a null id") << QVariantMap {{"selectionType", cars},
        {"selectedThingIds", ids({ThingId()})}}
                                         << invalidThing;
    QTest::newRow("cars with a repeated id")
        << QVariantMap {{"selectionType", cars}, {"selectedThingIds", ids({car, ThingId::createUuid(), car})}}
        << invalidThing;
    // These ids do not match any thing registered in this test, yet the profile passes: charger
    // ids are not looked up here.
    QTest::newRow("chargers with unknown ids")
        << QVariantMap {{"selectionType", QVariant::fromValue(ReportProfile::ReportSelectionTypeChargers)},
               {"selectedThingIds", ids({ThingId::createUuid(), ThingId::createUuid()})}}
        << ok;
    // Earlier rules decide before the thing ids are walked.
    QTest::newRow("blank name before repeated id")
        << QVariantMap {{"name", ""}, {"selectionType", cars}, {"selectedThingIds", ids({car, car})}} << invalid;
    QTest::newRow("bad recipient before repeated id") << QVariantMap {{"recipientEmails", QStringList {"jane"}},
        {"selectionType", cars}, {"selectedThingIds", ids({car, car})}}
                                                      << invalid;
    // Here the rule that the all selection takes no ids decides first, so the answer is the
    // general error, not the thing-id error.
    QTest::newRow("all with a null id") << QVariantMap {{"selectionType", all}, {"selectedThingIds", ids({ThingId()})}}
                                        << invalid;
}

void TestReports::validateReportProfile()
{
    QFETCH(QVariantMap, changes);
    QFETCH(Manager::ChargingSessionsError, error);

    ReportProfile profile = monthlyProfile();
    const QMetaObject &metaObject = ReportProfile::staticMetaObject;
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        // An unknown property name gives index -1 and an invalid property. writeOnGadget then
        // fails, and the message names the key that did not match.
        const QMetaProperty property = metaObject.property(metaObject.indexOfProperty(qPrintable(it.key())));
        QVERIFY2(property.writeOnGadget(&profile, it.value()), qPrintable(it.key()));
    }

    auto manager = createManager();
    QCOMPARE(manager->validateReportProfile(profile), error);
}

void TestReports::latestCompletedRange_data()
{
    QTest::addColumn<ReportProfile>("profile");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QDateTime>("end");

    const ReportProfile weekly = periodProfile(ReportProfile::ReportPeriodWeekly, QTime(8, 0));
    const ReportProfile monthly = periodProfile(ReportProfile::ReportPeriodMonthly, QTime(6, 0));
    const ReportProfile quarterly = periodProfile(ReportProfile::ReportPeriodQuarterly, QTime(1, 0));
    const ReportProfile tenDays
        = periodProfile(ReportProfile::ReportPeriodCustomDays, QTime(8, 0), 10, QDate(2026, 1, 5));

    // 16 March 2026 is a Monday.
    QTest::newRow("weekly, Monday before the send time")
        << weekly << local(2026, 3, 16, 7, 59, 59) << local(2026, 3, 2) << local(2026, 3, 9);
    // At 08:00 the week ending Monday 16 March counts as complete.
    QTest::newRow("weekly, Monday at the send time")
        << weekly << local(2026, 3, 16, 8, 0) << local(2026, 3, 9) << local(2026, 3, 16);
    // Late Sunday is still inside the week that began 16 March, so 9 to 16 March stays the latest.
    QTest::newRow("weekly, Sunday evening")
        << weekly << local(2026, 3, 22, 23, 0) << local(2026, 3, 9) << local(2026, 3, 16);
    // The week of the spring change is an hour short: 23 March 00:00 CET to 30 March 00:00 CEST.
    QTest::newRow("weekly over the spring change")
        << weekly << local(2026, 4, 1, 12, 0) << utc(2026, 3, 22, 23, 0) << utc(2026, 3, 29, 22, 0);
    // At 05:59 on 1 March, February is not yet complete; at 06:00 it is.
    QTest::newRow("monthly, before the send time")
        << monthly << local(2026, 3, 1, 5, 59) << local(2026, 1, 1) << local(2026, 2, 1);
    QTest::newRow("monthly, at the send time")
        << monthly << local(2026, 3, 1, 6, 0) << local(2026, 2, 1) << local(2026, 3, 1);
    // 22:30 UTC on 31 March is 00:30 on 1 April in Berlin: the local date decides.
    QTest::newRow("monthly, instant labelled UTC on the previous day")
        << periodProfile(ReportProfile::ReportPeriodMonthly, QTime(0, 0)) << utc(2026, 3, 31, 22, 30)
        << local(2026, 3, 1) << local(2026, 4, 1);
    // 1 October 00:00 CEST is 30 September 22:00 UTC, and 1 November 00:00 CET is 31 October 23:00
    // UTC, so this October is an hour longer.
    QTest::newRow("monthly over the autumn change")
        << monthly << local(2026, 11, 2, 10, 0) << utc(2026, 9, 30, 22, 0) << utc(2026, 10, 31, 23, 0);
    // Mid May lies in April to June, so January to March is the latest complete quarter.
    QTest::newRow("quarterly, mid May") << quarterly << local(2026, 5, 15, 12, 0) << local(2026, 1, 1)
                                        << local(2026, 4, 1);
    // At 00:30 on 1 January the 01:00 send has not come, so October to December is not counted yet
    // and the answer is July to September.
    QTest::newRow("quarterly, new year before the send time")
        << quarterly << local(2026, 1, 1, 0, 30) << local(2025, 7, 1) << local(2025, 10, 1);
    // Periods run from the anchor in steps of ten days: 5 to 15 and 15 to 25 January. On 20
    // January, 5 to 15 January is the latest complete one.
    QTest::newRow("custom, after the anchor")
        << tenDays << local(2026, 1, 20, 12, 0) << local(2026, 1, 5) << local(2026, 1, 15);
    // Just before the send time on the anchor day, the period ending on the anchor is not
    // complete, so the answer goes back to 16 to 26 December.
    QTest::newRow("custom, anchor day before the send time")
        << tenDays << local(2026, 1, 5, 7, 59, 59) << local(2025, 12, 16) << local(2025, 12, 26);
    QTest::newRow("custom, anchor day at the send time")
        << tenDays << local(2026, 1, 5, 8, 0) << local(2025, 12, 26) << local(2026, 1, 5);
    // The ten-day steps also run backwards from the anchor: 3 January falls in 26 December to 5
    // January, so 16 to 26 December is complete.
    QTest::newRow("custom, before the anchor rounds down")
        << tenDays << local(2026, 1, 3, 12, 0) << local(2025, 12, 16) << local(2025, 12, 26);
    // On 26 December at 12:00 the 08:00 send has passed, so the period ending that morning counts.
    QTest::newRow("custom, whole periods before the anchor")
        << tenDays << local(2025, 12, 26, 12, 0) << local(2025, 12, 16) << local(2025, 12, 26);

    // Weekly periods starting on the Sundays of the changes, sent at 02:30. In spring 02:30 is skipped
    // and counts as 03:30 CEST (01:30 UTC); in autumn it happens twice and the first one (CEST) counts.
    const ReportProfile spring
        = periodProfile(ReportProfile::ReportPeriodCustomDays, QTime(2, 30), 7, QDate(2026, 3, 22));
    // The skipped 02:30 counts as 01:30 UTC (03:30 CEST). One second earlier, the week ending 29
    // March is not complete.
    QTest::newRow("spring change, just before the skipped send time")
        << spring << utc(2026, 3, 29, 1, 29, 59) << local(2026, 3, 15) << local(2026, 3, 22);
    // The range ends at 29 March 00:00 CET, which is 28 March 23:00 UTC.
    QTest::newRow("spring change, at the skipped send time")
        << spring << utc(2026, 3, 29, 1, 30) << local(2026, 3, 22) << utc(2026, 3, 28, 23, 0);
    const ReportProfile autumn
        = periodProfile(ReportProfile::ReportPeriodCustomDays, QTime(2, 30), 7, QDate(2026, 10, 18));
    // The first 02:30 of 25 October is CEST, so 00:30 UTC. One second earlier, the week ending
    // that day is not yet complete.
    QTest::newRow("autumn change, just before the repeated send time")
        << autumn << utc(2026, 10, 25, 0, 29, 59) << local(2026, 10, 11) << local(2026, 10, 18);
    // The range ends at 25 October 00:00 CEST, which is 24 October 22:00 UTC.
    QTest::newRow("autumn change, at the first of the repeated send times")
        << autumn << utc(2026, 10, 25, 0, 30) << local(2026, 10, 18) << utc(2026, 10, 24, 22, 0);
}

void TestReports::latestCompletedRange()
{
    QFETCH(ReportProfile, profile);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, start);
    QFETCH(QDateTime, end);

    auto manager = createManager();
    const Manager::ReportRange range = manager->latestCompletedRange(profile, now);
    // Compared as instants in UTC, so expectations built with local() or utc() match however the
    // manager labels its result.
    QCOMPARE(range.start.toUTC(), start.toUTC());
    QCOMPARE(range.end.toUTC(), end.toUTC());
    // The baseline is the midnight that starts the period running now.
    const QDateTime baseline = manager->schedulingBaseline(profile, now);
    // For the weekly 07:59:59 row: the baseline is 16 March 00:00, at or before now, at midnight,
    // and not before the range's end of 9 March.
    QVERIFY(baseline <= now);
    QCOMPARE(baseline.time(), QTime(0, 0));
    QVERIFY(baseline >= range.end);
}

void TestReports::nextAutomaticSendTimestamp_data()
{
    QTest::addColumn<ReportProfile>("profile");
    QTest::addColumn<QDateTime>("created");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("retry");
    // retry is the time given to setRetryTime; a null QDateTime means no retry is pending.
    QTest::addColumn<QDateTime>("expected");

    const ReportProfile monthly = periodProfile(ReportProfile::ReportPeriodMonthly, QTime(6, 0));
    ReportProfile disabled = monthly;
    disabled.setEnabled(false);
    const QDateTime march20 = local(2026, 3, 20, 12, 0);
    const QDateTime overdue = local(2026, 4, 2, 10, 0);

    // A disabled profile has no next send, whatever the clock or a pending retry says.
    QTest::newRow("disabled") << disabled << march20 << overdue << QDateTime() << QDateTime();
    // Created on 20 March, a monthly profile's cursor is 1 March, so its first send is when March
    // completes: 1 April 06:00.
    QTest::newRow("waiting for the first report")
        << monthly << march20 << local(2026, 3, 25) << QDateTime() << local(2026, 4, 1, 6, 0);
    QTest::newRow("just before the send time")
        << monthly << march20 << local(2026, 4, 1, 5, 59, 59) << QDateTime() << local(2026, 4, 1, 6, 0);
    QTest::newRow("due at the send time")
        << monthly << march20 << local(2026, 4, 1, 6, 0) << QDateTime() << local(2026, 4, 1, 6, 0);
    // Past the send time with nothing sent, the next send is now.
    QTest::newRow("overdue") << monthly << march20 << overdue << QDateTime() << overdue;
    // A pending retry later than now replaces now; a retry already passed is ignored.
    QTest::newRow("overdue with a retry ahead")
        << monthly << march20 << overdue << overdue.addSecs(900) << overdue.addSecs(900);
    QTest::newRow("overdue with a retry passed") << monthly << march20 << overdue << overdue.addSecs(-60) << overdue;
    QTest::newRow("disabled with a retry ahead")
        << disabled << march20 << overdue << overdue.addSecs(900) << QDateTime();
    // Created Wednesday 25 March, the week ends Monday 30 March, and 08:00 CEST that day is 06:00
    // UTC.
    QTest::newRow("weekly over the spring change")
        << periodProfile(ReportProfile::ReportPeriodWeekly, QTime(8, 0)) << local(2026, 3, 25, 12, 0)
        << local(2026, 3, 26) << QDateTime() << utc(2026, 3, 30, 6, 0);
    // 06:00 CET on 1 November is 05:00 UTC.
    QTest::newRow("monthly over the autumn change")
        << monthly << local(2026, 10, 20) << local(2026, 10, 30) << QDateTime() << utc(2026, 11, 1, 5, 0);
    // Created 20 January, inside 15 to 25 January, so the next send is 25 January 07:30.
    QTest::newRow("custom days") << periodProfile(ReportProfile::ReportPeriodCustomDays, QTime(7, 30), 10,
        QDate(2026, 1, 5)) << local(2026, 1, 20, 12, 0)
                                 << local(2026, 1, 21) << QDateTime() << local(2026, 1, 25, 7, 30);
}

void TestReports::nextAutomaticSendTimestamp()
{
    QFETCH(ReportProfile, profile);
    QFETCH(QDateTime, created);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, retry);
    QFETCH(QDateTime, expected);

    // The creation time fixes the schedule cursor when the profile is added.
    m_now = created;
    auto manager = createManager();
    ReportProfile stored;
    QCOMPARE(manager->addReportProfile(profile, &stored), Manager::ChargingSessionsErrorNoError);

    // Only then does the clock move, so the cursor comes from creation while the answer comes from
    // now.
    m_now = now;
    manager->setRetryTime(stored.reportProfileId(), retry);
    // The list the API returns and the direct call must agree on the next send time.
    const ReportProfile api = manager->reportProfiles().constFirst();
    QCOMPARE(api.nextAutomaticSendTimestamp().toUTC(), expected.toUTC());
    QCOMPARE(manager->nextAutomaticSendTimestamp(stored).toUTC(), expected.toUTC());
}

void TestReports::addReportProfile()
{
    auto manager = createManager();
    QSignalSpy added(manager.get(), &Manager::reportProfileAdded);

    ReportProfile invalid = monthlyProfile();
    invalid.setName(QString());
    QCOMPARE(manager->addReportProfile(invalid), Manager::ChargingSessionsErrorInvalidReportProfile);
    QCOMPARE(added.count(), 0);
    QVERIFY(manager->reportProfiles().isEmpty());

    ReportProfile input = monthlyProfile();
    const QUuid givenId = QUuid::createUuid();
    // The caller's id and last-sent time are both ignored: the manager makes a new id and clears
    // the timestamp.
    input.setReportProfileId(givenId);
    input.setLastAutomaticSentTimestamp(utc(2026, 3, 1, 5, 0));

    ReportProfile created;
    QCOMPARE(manager->addReportProfile(input, &created), Manager::ChargingSessionsErrorNoError);
    QVERIFY(!created.reportProfileId().isNull());
    QVERIFY(created.reportProfileId() != givenId);
    QVERIFY(!created.lastAutomaticSentTimestamp().isValid());
    QCOMPARE(created.nextAutomaticSendTimestamp(), local(2026, 4, 1, 6, 0));
    // The cursor is the baseline at creation: with m_now at 20 March, that is 1 March 00:00.
    QCOMPARE(manager->scheduleCursor(created.reportProfileId()), local(2026, 3, 1));

    // Listeners get the profile as stored, callers the API form.
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.constFirst().constFirst().value<ReportProfile>(), withoutNextSend(created));
    QCOMPARE(manager->reportProfiles(), ReportProfiles({created}));
    QCOMPARE(manager->reportProfileIndex(created.reportProfileId()), 0);
    // The id the caller supplied is unknown to the manager.
    QCOMPARE(manager->reportProfileIndex(givenId), -1);
}

void TestReports::updateReportProfile()
{
    auto manager = createManager();
    ReportProfile stored;
    QCOMPARE(manager->addReportProfile(monthlyProfile(), &stored), Manager::ChargingSessionsErrorNoError);
    QSignalSpy changed(manager.get(), &Manager::reportProfileChanged);

    // An unknown id is reported before the profile is looked at.
    ReportProfile unknown;
    // Every other field of this profile is default and would fail validation, so "not found" shows
    // the id is looked up first.
    unknown.setReportProfileId(QUuid::createUuid());
    QCOMPARE(manager->updateReportProfile(unknown), Manager::ChargingSessionsErrorReportProfileNotFound);

    ReportProfile invalid = stored;
    invalid.setRecipientEmails({QStringLiteral("Jane <jane@example.org>")});
    // A rejected update keeps the stored profile and emits nothing.
    QCOMPARE(manager->updateReportProfile(invalid), Manager::ChargingSessionsErrorInvalidReportProfile);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(manager->reportProfiles(), ReportProfiles({stored}));

    ReportProfile input = stored;
    input.setName(QStringLiteral(" Renamed "));
    // A last-sent time in the input is ignored; the stored, still-invalid one stays.
    input.setLastAutomaticSentTimestamp(utc(2026, 3, 1, 5, 0));
    ReportProfile updated;
    QCOMPARE(manager->updateReportProfile(input, &updated), Manager::ChargingSessionsErrorNoError);
    QCOMPARE(updated.name(), QStringLiteral(" Renamed "));
    QVERIFY(!updated.lastAutomaticSentTimestamp().isValid());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.constFirst().constFirst().value<ReportProfile>(), withoutNextSend(updated));
    QCOMPARE(manager->reportProfiles(), ReportProfiles({updated}));

    // Disabling drops a pending retry and the due mark.
    manager->setRetryTime(stored.reportProfileId(), m_now.addSecs(900));
    manager->setReportProfileDue(stored.reportProfileId(), true);
    input.setEnabled(false);
    QCOMPARE(manager->updateReportProfile(input, &updated), Manager::ChargingSessionsErrorNoError);
    QVERIFY(!manager->retryTime(stored.reportProfileId()).isValid());
    QVERIFY(!manager->isReportProfileDue(stored.reportProfileId()));
    QVERIFY(!updated.nextAutomaticSendTimestamp().isValid());
    QCOMPARE(changed.count(), 2);
}

void TestReports::updateSchedule_data()
{
    QTest::addColumn<bool>("storedEnabled");
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<bool>("rebaselined");

    // rebaselined says whether the update moves the cursor to the baseline of the new clock or
    // keeps the old one.
    const QVariant weekly = QVariant::fromValue(ReportProfile::ReportPeriodWeekly);
    // Send time and recipients do not touch the cursor.
    QTest::newRow("send time only") << true << QVariantMap {{"sendTime", QTime(9, 15)}} << false;
    QTest::newRow("recipients only") << true << QVariantMap {{"recipientEmails", QStringList {"bob@example.org"}}}
                                     << false;
    // Enabling a disabled profile starts over from the current period; disabling keeps the cursor.
    QTest::newRow("enabled again") << false << QVariantMap {{"enabled", true}} << true;
    QTest::newRow("disabled") << true << QVariantMap {{"enabled", false}} << false;
    // A new period rebaselines even while the profile is disabled.
    QTest::newRow("new period") << true << QVariantMap {{"reportPeriod", weekly}} << true;
    QTest::newRow("new period while disabled") << false << QVariantMap {{"reportPeriod", weekly}} << true;
    // Custom fields rebaseline even on a monthly profile, although validation ignores them there.
    QTest::newRow("custom day count on a monthly profile") << true << QVariantMap {{"customDayCount", 9u}} << true;
    QTest::newRow("anchor on a monthly profile")
        << true << QVariantMap {{"customAnchorDate", QDate(2026, 5, 5)}} << true;
}

void TestReports::updateSchedule()
{
    QFETCH(bool, storedEnabled);
    QFETCH(QVariantMap, changes);
    QFETCH(bool, rebaselined);

    ReportProfile profile = monthlyProfile();
    profile.setEnabled(storedEnabled);
    auto manager = createManager();
    ReportProfile stored;
    QCOMPARE(manager->addReportProfile(profile, &stored), Manager::ChargingSessionsErrorNoError);
    const QDateTime cursor = manager->scheduleCursor(stored.reportProfileId());
    QCOMPARE(cursor, local(2026, 3, 1));

    // Two months on, a new baseline is told apart from the old cursor.
    m_now = local(2026, 5, 20, 12, 0);
    ReportProfile input = withoutNextSend(stored);
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        const int index = ReportProfile::staticMetaObject.indexOfProperty(qPrintable(it.key()));
        QVERIFY(ReportProfile::staticMetaObject.property(index).writeOnGadget(&input, it.value()));
    }
    QCOMPARE(manager->updateReportProfile(input), Manager::ChargingSessionsErrorNoError);

    // The expected baseline is computed from the updated profile at the new clock, with the
    // manager's own arithmetic.
    const QDateTime expected = rebaselined ? manager->schedulingBaseline(input, m_now) : cursor;
    QCOMPARE(manager->scheduleCursor(stored.reportProfileId()), expected);
    QSettings file(settingsFile(*m_dir), QSettings::IniFormat);
    // The cursor is stored per profile under its id without braces; the file must hold what memory
    // holds, as an ISO string.
    const QString key = QStringLiteral("reportProfiles/%1/scheduleCursor")
                            .arg(stored.reportProfileId().toString(QUuid::WithoutBraces));
    QCOMPARE(QDateTime::fromString(file.value(key).toString(), Qt::ISODate), expected);
}

void TestReports::removeReportProfile()
{
    auto manager = createManager();
    ReportProfile first;
    ReportProfile second;
    QCOMPARE(manager->addReportProfile(monthlyProfile(), &first), Manager::ChargingSessionsErrorNoError);
    QCOMPARE(manager->addReportProfile(monthlyProfile(), &second), Manager::ChargingSessionsErrorNoError);
    // A retry and a due mark are set before removal, so removal can be shown to drop them with the
    // profile.
    manager->setRetryTime(first.reportProfileId(), m_now.addSecs(900));
    manager->setReportProfileDue(first.reportProfileId(), true);
    QSignalSpy removed(manager.get(), &Manager::reportProfileRemoved);

    // Removing an unknown id changes nothing and emits no signal.
    QCOMPARE(manager->removeReportProfile(QUuid::createUuid()), Manager::ChargingSessionsErrorReportProfileNotFound);
    QCOMPARE(removed.count(), 0);

    QCOMPARE(manager->removeReportProfile(first.reportProfileId()), Manager::ChargingSessionsErrorNoError);
    QCOMPARE(removed.count(), 1);
    // The signal carries the removed profile's id.
    QCOMPARE(removed.constFirst().constFirst().toUuid(), first.reportProfileId());
    QCOMPARE(manager->reportProfiles(), ReportProfiles({second}));
    QVERIFY(!manager->scheduleCursor(first.reportProfileId()).isValid());
    QVERIFY(!manager->retryTime(first.reportProfileId()).isValid());
    QVERIFY(!manager->isReportProfileDue(first.reportProfileId()));

    QSettings file(settingsFile(*m_dir), QSettings::IniFormat);
    file.beginGroup(QStringLiteral("reportProfiles"));
    // Only the second profile's group is left in the file.
    QCOMPARE(file.childGroups(), QStringList {second.reportProfileId().toString(QUuid::WithoutBraces)});

    // A second removal of the same id finds nothing.
    QCOMPARE(
        manager->removeReportProfile(first.reportProfileId()), Manager::ChargingSessionsErrorReportProfileNotFound);
    QCOMPARE(removed.count(), 1);
}

void TestReports::persistenceRoundTrip()
{
    const ThingId carA = ThingId::createUuid();
    const ThingId carB = ThingId::createUuid();
    // Seconds are not kept in the file, so the store does not keep them in memory either.
    ReportProfile custom
        = periodProfile(ReportProfile::ReportPeriodCustomDays, QTime(7, 45, 30), 14, QDate(2026, 2, 2));
    custom.setName(QStringLiteral("Two cars, fortnightly"));
    custom.setReporterName(QStringLiteral("Jane Doe"));
    custom.setRecipientEmails({QStringLiteral("jane@example.org"), QStringLiteral("BOB@example.com")});
    custom.setSelectionType(ReportProfile::ReportSelectionTypeCars);
    custom.setSelectedThingIds({carA, carB});
    ReportProfile weekly = periodProfile(ReportProfile::ReportPeriodWeekly, QTime(23, 59));
    // A disabled profile is stored alongside the enabled one, to show the flag survives a reload.
    weekly.setEnabled(false);

    ReportProfiles before;
    QHash<QUuid, QDateTime> cursors;
    {
        auto manager = createManager();
        ReportProfile stored;
        QCOMPARE(manager->addReportProfile(custom, &stored), Manager::ChargingSessionsErrorNoError);
        QCOMPARE(manager->addReportProfile(weekly), Manager::ChargingSessionsErrorNoError);
        before = manager->reportProfiles();
        // Cursors recorded now must come back unchanged after the reload.
        for (const ReportProfile &profile : before)
            cursors.insert(profile.reportProfileId(), manager->scheduleCursor(profile.reportProfileId()));

        const QString group
            = QStringLiteral("reportProfiles/") + stored.reportProfileId().toString(QUuid::WithoutBraces);
        QSettings file(settingsFile(*m_dir), QSettings::IniFormat);
        file.beginGroup(group);
        QCOMPARE(file.value(QStringLiteral("name")).toString(), custom.name());
        QCOMPARE(file.value(QStringLiteral("enabled")).toBool(), true);
        QCOMPARE(file.value(QStringLiteral("reporterName")).toString(), QStringLiteral("Jane Doe"));
        QCOMPARE(file.value(QStringLiteral("recipientEmails")).toStringList(), custom.recipientEmails());
        // Selection and period are stored as integers: 2 for cars, 3 for custom days.
        QCOMPARE(file.value(QStringLiteral("selectionType")).toInt(), 2);
        QCOMPARE(file.value(QStringLiteral("selectedThingIds")).toStringList(),
            (QStringList {carA.toString(QUuid::WithoutBraces), carB.toString(QUuid::WithoutBraces)}));
        QCOMPARE(file.value(QStringLiteral("reportPeriod")).toInt(), 3);
        QCOMPARE(file.value(QStringLiteral("customDayCount")).toUInt(), 14u);
        QCOMPARE(file.value(QStringLiteral("customAnchorDate")).toString(), QStringLiteral("2026-02-02"));
        // The 30 seconds of the send time are gone in the file.
        QCOMPARE(file.value(QStringLiteral("sendTime")).toString(), QStringLiteral("07:45"));
        QCOMPARE(file.value(QStringLiteral("lastAutomaticSentTimestamp")).toString(), QString());
        // From the anchor of 2 February in 14-day steps: 2 Feb, 16 Feb, 2 Mar, 16 Mar, 30 Mar. 20
        // March falls in the period that starts 16 March.
        QCOMPARE(file.value(QStringLiteral("scheduleCursor")).toString(), QStringLiteral("2026-03-16T00:00:00"));
        // The next send time is computed, never stored.
        QVERIFY(!file.contains(QStringLiteral("nextAutomaticSendTimestamp")));

        // A reporter address left in a profile group by hand goes with the next save; a delivery
        // time written in another offset comes back as the same instant in UTC.
        file.setValue(QStringLiteral("reporterEmail"), QStringLiteral("old@example.org"));
        file.setValue(QStringLiteral("lastAutomaticSentTimestamp"), QStringLiteral("2026-03-02T07:45:10+01:00"));
        // sync writes the hand edits to disk now, before the block ends and the first manager is
        // destroyed.
        file.sync();
    }

    // Two months later: loaded cursors are kept, not moved to the new baseline.
    m_now = local(2026, 5, 20, 12, 0);
    auto manager = createManager();
    const ReportProfiles after = manager->reportProfiles();
    QCOMPARE(after.count(), 2);
    for (const ReportProfile &profile : after) {
        const QUuid id = profile.reportProfileId();
        QVERIFY(cursors.contains(id));
        // Cursors from the file are kept as stored, even two months later.
        QCOMPARE(manager->scheduleCursor(id), cursors.value(id));
        ReportProfile expected;
        for (const ReportProfile &saved : before) {
            if (saved.reportProfileId() == id)
                expected = withoutNextSend(saved);
        }
        if (id == before.constFirst().reportProfileId()) {
            // 07:45:10 at +01:00 is 06:45:10 UTC.
            QCOMPARE(profile.lastAutomaticSentTimestamp(), utc(2026, 3, 2, 6, 45, 10));
            QCOMPARE(profile.lastAutomaticSentTimestamp().timeSpec(), Qt::UTC);
            // The custom profile is overdue: its cursor still stands in March.
            QCOMPARE(profile.nextAutomaticSendTimestamp(), m_now);
            expected.setLastAutomaticSentTimestamp(profile.lastAutomaticSentTimestamp());
        }
        QCOMPARE(withoutNextSend(profile), expected);
    }

    const ReportProfile custom2
        = withoutNextSend(after.at(manager->reportProfileIndex(before.constFirst().reportProfileId())));
    // Saving the unchanged profile rewrites its whole group.
    QCOMPARE(manager->updateReportProfile(custom2), Manager::ChargingSessionsErrorNoError);
    QSettings file(settingsFile(*m_dir), QSettings::IniFormat);
    file.beginGroup(QStringLiteral("reportProfiles/") + custom2.reportProfileId().toString(QUuid::WithoutBraces));
    // The hand-added reporterEmail is gone, and the delivery time is rewritten in UTC with a Z.
    QVERIFY(!file.contains(QStringLiteral("reporterEmail")));
    QCOMPARE(
        file.value(QStringLiteral("lastAutomaticSentTimestamp")).toString(), QStringLiteral("2026-03-02T06:45:10Z"));
}

void TestReports::loadSkipsUnusableGroups()
{
    const QUuid good = QUuid::createUuid();
    const QUuid badThing = QUuid::createUuid();
    {
        QSettings file(settingsFile(*m_dir), QSettings::IniFormat);
        // Each group gets the same complete car profile; only the group name and the car id vary.
        // Period and day count are left out, so their defaults apply on load.
        const auto writeProfile = [&file](const QString &group, const QString &thingId) {
            file.beginGroup(QStringLiteral("reportProfiles/") + group);
            file.setValue(QStringLiteral("name"), QStringLiteral("Cars"));
            file.setValue(QStringLiteral("enabled"), true);
            file.setValue(QStringLiteral("reporterName"), QStringLiteral("Office"));
            file.setValue(QStringLiteral("recipientEmails"), QStringList {QStringLiteral("office@example.org")});
            file.setValue(QStringLiteral("selectionType"), 2);
            file.setValue(QStringLiteral("selectedThingIds"), QStringList {thingId});
            file.setValue(QStringLiteral("sendTime"), QStringLiteral("06:30"));
            file.endGroup();
        };
        const QString car = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The group names are: not a UUID, the null UUID, a valid UUID whose car id is not a UUID,
        // and a good one.
        writeProfile(QStringLiteral("not-a-uuid"), car);
        writeProfile(QUuid().toString(QUuid::WithoutBraces), car);
        writeProfile(badThing.toString(QUuid::WithoutBraces), QStringLiteral("car-one"));
        writeProfile(good.toString(QUuid::WithoutBraces), car);
    }

    // Any warning not expected below fails the test. The groups without a usable id are therefore
    // skipped without any warning.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    // Only the group whose car id is bad is reported, by its id in braces.
    QTest::ignoreMessage(QtWarningMsg,
        qPrintable(QStringLiteral("Ignoring invalid persisted report profile \"%1\"").arg(badThing.toString())));
    // This binary runs without a system bus, which the manager reports.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("DBus system bus not connected"));
    auto manager = createManager();

    const ReportProfiles profiles = manager->reportProfiles();
    QCOMPARE(profiles.count(), 1);
    QCOMPARE(profiles.constFirst().reportProfileId(), good);
    // With no period and no day count stored, a loaded profile is monthly with a day count of 1.
    QCOMPARE(profiles.constFirst().reportPeriod(), ReportProfile::ReportPeriodMonthly);
    QCOMPARE(profiles.constFirst().customDayCount(), 1u);
    // No stored cursor: the baseline of the load time, and nothing written back.
    QCOMPARE(manager->scheduleCursor(good), local(2026, 3, 1));

    QSettings file(settingsFile(*m_dir), QSettings::IniFormat);
    file.beginGroup(QStringLiteral("reportProfiles"));
    // Loading leaves all four groups in the file; unusable ones are skipped, not deleted.
    QCOMPARE(file.childGroups().count(), 4);
    QVERIFY(!file.contains(good.toString(QUuid::WithoutBraces) + QStringLiteral("/scheduleCursor")));
}

void TestReports::unwritableSettingsChangeNothing()
{
    // A directory where the file belongs makes every write fail.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("chargingsessions.conf")));
    auto manager = createManager();
    QSignalSpy configurationChanged(manager.get(), &Manager::configurationChanged);
    QSignalSpy added(manager.get(), &Manager::reportProfileAdded);

    ChargingSessionsConfiguration configuration;
    configuration.setReporterName(QStringLiteral("Office"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to save the configuration to")));
    // A failed save is reported as an internal error, and the configuration in memory stays the
    // default.
    QCOMPARE(manager->setConfiguration(configuration), Manager::ChargingSessionsErrorInternalError);
    QCOMPARE(manager->configuration(), ChargingSessionsConfiguration());
    QCOMPARE(configurationChanged.count(), 0);

    // Adding a profile fails the same way, leaving no profile and no signal.
    QCOMPARE(manager->addReportProfile(monthlyProfile()), Manager::ChargingSessionsErrorInternalError);
    QVERIFY(manager->reportProfiles().isEmpty());
    QCOMPARE(added.count(), 0);
}

void TestReports::profileGadget()
{
    // The host's JSON layer builds its object types from these properties and flags.
    const QMetaObject &metaObject = ReportProfile::staticMetaObject;
    const QStringList names {"reportProfileId", "name", "enabled", "reporterName", "recipientEmails", "selectionType",
        "selectedThingIds", "reportPeriod", "customDayCount", "customAnchorDate", "sendTime",
        "lastAutomaticSentTimestamp", "nextAutomaticSendTimestamp"};
    // Only the gadget's own properties are counted, past the offset of inherited ones; there must
    // be exactly these 13, in this order.
    QCOMPARE(metaObject.propertyCount() - metaObject.propertyOffset(), names.count());
    for (int i = 0; i < names.count(); ++i) {
        const QMetaProperty property = metaObject.property(metaObject.propertyOffset() + i);
        QCOMPARE(QString::fromLatin1(property.name()), names.at(i));
        // The first 11 are writable; the last two, last-sent and next-send times, are read-only.
        QCOMPARE(property.isWritable(), i < 11);
        // Only the id is marked USER.
        QCOMPARE(property.isUser(), i == 0);
    }
    // Value 3 of the period enum is the custom-days period, the same number the settings file
    // stores.
    QCOMPARE(QMetaEnum::fromType<ReportProfile::ReportPeriod>().valueToKey(3), "ReportPeriodCustomDays");

    ReportProfiles profiles;
    profiles.put(QVariant::fromValue(monthlyProfile()));
    // A variant that holds no profile still adds an entry, which reads back as a default
    // ReportProfile.
    profiles.put(QVariant(42));
    QCOMPARE(profiles.count(), 2);
    QCOMPARE(profiles.get(0).value<ReportProfile>(), monthlyProfile());
    QCOMPARE(profiles.at(1), ReportProfile());
}

int main(int argc, char *argv[])
{
    // Local-time and daylight-saving cases are written for Berlin; set it before Qt reads the zone.
    qputenv("TZ", "Europe/Berlin");
    // tzset makes the C library apply the new TZ before any time is converted.
    tzset();
    // The managers made here create an energy-manager client; no report test needs a bus, and the machine's
    // own must never be the one it reaches.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zolta-test-no-system-bus");
    QCoreApplication app(argc, argv);
    TestReports test;
    // main is written by hand because the zone and bus address must be set before QCoreApplication
    // exists.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_reports.moc"

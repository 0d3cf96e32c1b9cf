// Settings: where a value comes from, how it is checked and converted, and the directories.
#include "coretest.h"

#include "core/apperror.h"
#include "core/inifile.h"

#include <QMap>

namespace {

// The tree (both roots already combined) and the [Common] section as two maps.
class FakeSource : public SettingsSource {
public:
    QMap<QString, QString> tree; // "\SLEEPTIME", "\Каталоги\LOGSDIR"
    QMap<QString, QString> ini;  // key of [Common]
    QString setupValue(const QString &path) override { return tree.value(path); }
    std::optional<QString> iniValue(const QString &key) override {
        if (!ini.contains(key))
            return std::nullopt;
        return ini.value(key);
    }
};

class SettingsTest : public CoreTest {
protected:
    FakeSource src;
};

TEST_F(SettingsTest, TreeWinsOverIniWhichWinsOverDefault) {
    src.tree["\\SLEEPTIME"] = "30";
    src.ini["SLEEPTIME"] = "60";
    src.ini["PERIODCACHCLEARING"] = "5";
    src.ini["MAX_THREADS"] = "abc"; // not an integer in the file: the default, silently
    src.ini["LOGREPCOUNT"] = "abc";
    src.ini["MODULENAME"] = "АРМ";
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_EQ(SLEEPTIME, 30);
    EXPECT_EQ(PERIODCACHCLEARING, 5);
    EXPECT_EQ(MAX_THREADS, 20);
    EXPECT_EQ(LOGREPCOUNT, 10);
    EXPECT_EQ(MODULENAME, "АРМ");
    EXPECT_EQ(IPREADTIMEOUT, 60);
    EXPECT_EQ(MAX_SEANS_RECS, 1000);
    EXPECT_EQ(SEANSREPDELAY, 1800);
    EXPECT_EQ(FIELDVERSION, "VERSIONREC");
    EXPECT_TRUE(NOINTERNALRECODING); // absent everywhere: the system conversions
    EXPECT_TRUE(boxes.empty());

    src.tree.clear();
    src.ini.clear();
    src.tree["\\NOINTERNALRECODING"] = "0";
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_EQ(SLEEPTIME, 0);
    EXPECT_FALSE(NOINTERNALRECODING);
}

TEST_F(SettingsTest, ConversionsOfKnownExamples) {
    struct Case {
        const char *key, *value;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"\\Сервер IP\\HOSTPORT", "70000", [] { EXPECT_EQ(HOSTPORT, 4464); }},
        {"\\ARMS", "1,,x,0,3",
         [] {
             EXPECT_EQ(ARMSList, QList<int>({1, 3}));
             EXPECT_EQ(ARMS, "1,,x,0,3");
         }},
        {"\\KAVCODEPAGE", "866", [] { EXPECT_TRUE(KAVCODEPAGE); }},
        {"\\KAVCODEPAGE", " 866", [] { EXPECT_FALSE(KAVCODEPAGE); }},
        {"\\KAVCODEPAGE", "0866", [] { EXPECT_FALSE(KAVCODEPAGE); }},
        {"\\CRYPTONAME", "c_zero", [] { EXPECT_EQ(CRYPTONAME, "C_ZERO"); }},
        {"\\CRYPTONAME", "ключ", [] { EXPECT_EQ(CRYPTONAME, "КЛЮЧ"); }},
        {"\\Протоколирование\\EXCEPTBATCH", "  emerg  ", [] { EXPECT_EQ(EXCEPTBATCH, "emerg"); }},
        {"\\Протоколирование\\DISABLEAUDIT", " 1 ", [] { EXPECT_EQ(DISABLEAUDIT, "1"); }},
        {"\\SLEEPTIME", "-5", [] { EXPECT_EQ(SLEEPTIME, -5); }},
        {"\\NEEDCHKSGN", "2", [] { EXPECT_TRUE(NEEDCHKSGN); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        src.tree.clear();
        src.tree[QString::fromUtf8(c.key)] = QString::fromUtf8(c.value);
        ASSERT_TRUE(LoadSettings(src));
        c.check();
    }
}

TEST_F(SettingsTest, EmptyArmsKeepsTheEarlierList) {
    src.tree["\\ARMS"] = "7,8";
    ASSERT_TRUE(LoadSettings(src));
    src.tree.clear();
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_EQ(ARMSList, QList<int>({7, 8}));
}

TEST_F(SettingsTest, NonIntegerDatabaseValueStopsReadingWithTheMessage) {
    MODULENAME = "old";
    SLEEPTIME = 1;
    src.tree["\\SLEEPTIME"] = "30";
    src.tree["\\CRYPTONAME"] = "x";
    src.tree["\\OWNNODE"] = "abc";
    src.tree["\\MODULENAME"] = "new";
    EXPECT_FALSE(LoadSettings(src));
    EXPECT_EQ(SLEEPTIME, 30);
    EXPECT_EQ(CRYPTONAME, "X");
    EXPECT_EQ(MODULENAME, "old");
    // The caller says it (the start names the setting in its refusal): no box of its own.
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(SettingsRefusal(), "Значение для настройки OWNNODE должно быть целым числом");
    src.tree["\\OWNNODE"] = "7";
    EXPECT_TRUE(LoadSettings(src));
    EXPECT_TRUE(SettingsRefusal().isEmpty());
}

TEST_F(SettingsTest, UncheckedIntegerKeysRaiseTheConversionError) {
    for (const char *key : {"\\NEEDCHKKEY", "\\SYSINPUT"}) {
        src.tree.clear();
        src.tree[key] = "abc";
        EXPECT_THROW(LoadSettings(src), AppError) << key;
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsTest, ValidateSettingInTheHeadlessRunLogs) {
    HeadlessMode = true;
    EXPECT_FALSE(ValidateSetting("hostport", "12a"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(readAll(LogFileName()).contains("hostport"));
    EXPECT_TRUE(ValidateSetting("PRINTER", "abc"));
}

TEST_F(SettingsTest, DirectoriesAreCheckedNormalisedAndEndInASlash) {
    QDir(tmp.path()).mkpath("plug/in");
    QDir(tmp.path()).mkpath("logs");
    src.tree["\\Каталоги\\PLUGINDIR"] = "plug\\in";
    src.ini["LOGSDIR"] = "logs";
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_EQ(PLUGINDIR, tmp.path() + "/plug/in/");
    EXPECT_EQ(LOGSDIR, tmp.path() + "/logs/");
    EXPECT_EQ(QDir::currentPath(), tmp.path());

    // With the log in the database the log directories are not checked.
    src.tree["\\Протоколирование\\DBLOGS"] = "1";
    src.ini["LOGSDIR"] = "nowhere\\logs";
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_EQ(LOGSDIR, "nowhere/logs");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsTest, MissingDirectoryIsAskedForCountedOrCreated) {
    src.tree["\\Каталоги\\TEMPDIR"] = "tmpdir";
    answers = {AnswerNo};
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_EQ(TEMPDIR, "tmpdir/");
    EXPECT_EQ(MissingDirCount, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Не найден каталог <tmpdir>! Создать?");

    answers = {AnswerYes};
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_EQ(TEMPDIR, tmp.path() + "/tmpdir/");
    EXPECT_TRUE(QFileInfo(tmp.path() + "/tmpdir").isDir());
    EXPECT_EQ(MissingDirCount, 1);

    // Only the last level is made.
    boxes.clear();
    src.tree["\\Каталоги\\TEMPDIR"] = "a/b";
    answers = {AnswerYes};
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_EQ(TEMPDIR, "a/b/");
    EXPECT_EQ(MissingDirCount, 2);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Не могу создать каталог!");
    EXPECT_EQ(boxes[1].flags, 16);

    HeadlessMode = true;
    try {
        LoadSettings(src);
        FAIL() << "no error in the headless run";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), "Не найден каталог <a/b>!");
    }
}

TEST_F(SettingsTest, TerminalWorkstationForcesItsSwitches) {
    TerminalWorkstation = true;
    src.tree["\\АБС\\NOFERROWIN"] = "0";
    src.tree["\\АБС\\FRNABS"] = "1";
    ASSERT_TRUE(LoadSettings(src));
    EXPECT_TRUE(NOFERROWIN);
    EXPECT_FALSE(FRNABS);
}

TEST(SettingToIntTest, OneConversionForEveryUse) {
    EXPECT_EQ(SettingToInt("42"), 42);
    EXPECT_EQ(SettingToInt(" -7 "), -7);
    EXPECT_EQ(SettingToInt("+3"), 3);
    for (const char *bad : {"", " ", "-", "1a", "0x10", "1 2", "99999999999"})
        EXPECT_FALSE(SettingToInt(bad).has_value()) << bad;
}

TEST_F(SettingsTest, IniFileKeepsBackslashesAndCommasAndIgnoresCase) {
    writeAll(dir + "tarvolt.ini",
             "; comment\r\n[common]\r\nLogsDir = C:\\temp\\logs\r\nARMS=1,2,3\r\n"
             "NAME=\"quoted\"\r\n[Other]\r\nSLEEPTIME=9\r\n");
    IniFile ini(dir + "tarvolt.ini");
    EXPECT_EQ(ini.value("Common", "LOGSDIR"), "C:\\temp\\logs");
    EXPECT_EQ(ini.value("COMMON", "arms"), "1,2,3");
    EXPECT_EQ(ini.value("Common", "NAME"), "quoted");
    EXPECT_FALSE(ini.value("Common", "SLEEPTIME").has_value());
    EXPECT_FALSE(IniFile(dir + "missing.ini").value("Common", "ARMS").has_value());

    // single quotes as well; a file of the Windows workstations in code page 1251
    writeAll(dir + "cp1251.ini", QByteArray("[Common]\r\nPW='a b'\r\nHALF=\"x'\r\n"
                                            "MODULENAME=\xCE\xEF\xE5\xF0\xE0\xF6\xE8\xE8\r\n"));
    IniFile cp1251(dir + "cp1251.ini");
    EXPECT_EQ(cp1251.value("Common", "PW"), "a b");
    EXPECT_EQ(cp1251.value("Common", "HALF"), "\"x'");
    EXPECT_EQ(cp1251.value("Common", "MODULENAME"), QStringLiteral("Операции"));
}

} // namespace

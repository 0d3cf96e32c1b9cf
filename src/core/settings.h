// The settings: one process-wide value per key, filled by LoadSettings.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace db {
class Session;
}

// Root keys.
extern int SLEEPTIME;           // seconds between background cycles; 0: none
extern bool KAVCODEPAGE;        // value "866": texts to the macro engine are recoded
extern bool NOINTERNALRECODING; // code pages through the system (Qt) codecs, not our tables
extern int PERIODCACHCLEARING;  // hours between drops of all macro contexts; 0: never
extern QString CRYPTONAME;      // upper case: the crypto plug-in to make active
extern QString ARMS;            // workstation numbers as read
extern QList<int> ARMSList;     // its non-zero numbers in order
extern int OWNNODE;
extern QString MODULENAME;
extern QString OWNNAME;
extern bool NEEDCHKSGN;
extern bool NEEDCHKKEY;
extern int SYSINPUT; // 0 dialog, 1 login by system user name, 2 by SID
// Каталоги: once checked they end in '/'.
extern QString LOGSDIR;
extern QString EMGLOGSDIR;
extern QString DAILYDIR;
extern QString PLUGINDIR;
extern QString MACRODIR;
extern QString TEMPDIR;
extern QString ARCHDIR;
extern QString ERRORHDIR;
// АБС
extern bool NOFERROWIN;
extern bool FRNABS;
// Протоколирование
extern int LOGREPCOUNT;
extern int LOGREPDELAY;
extern bool DAILY;
extern bool DBLOGS;
extern bool FULLTRACE;
extern QString EXCEPTBATCH;  // trimmed; TForm1.ExceptBatch
extern QString DISABLEAUDIT; // trimmed
// Печать
extern QString PRINTER;
extern bool PLAINPRINT;
extern QString NOPLAINFONT;
// Макросы
extern QString MACROBEFOREARM;
extern QString MACRODURINGARM;
extern QString MACROAFTERARM;
extern QString MACRODAYOPEN;
extern QString MACRODAYCLOSE;
// Сервер IP, Обмен с узлами
extern quint16 HOSTPORT;
extern int IPREADTIMEOUT;
extern int MAX_THREADS;
extern int MAX_SEANS_RECS;
extern int SEANSREPDELAY;    // seconds before the file gate asks again for a session it misses
extern QString FIELDVERSION; // empty until the first LoadSettings
// Seconds a program of the installation counts as at work after its last sign of life (the list
// of the programs at work on a SQLite installation).
extern int ALIVETIMEOUT;

// Directories that CheckSettingDir found missing and did not create; only grows.
extern int MissingDirCount;

// The default root of the settings tree.
inline const QString DefaultSettingsRoot = QStringLiteral("Настройки инициализации");

// Where LoadSettings finds a value: the settings tree (both roots, already combined) and the
// configuration file's section [Common].
class SettingsSource {
public:
    virtual ~SettingsSource() = default;
    // The path after the root: "\SLEEPTIME", "\Каталоги\LOGSDIR". Empty when neither root has it.
    virtual QString setupValue(const QString &path) = 0;
    // The key of [Common]; nothing when the file or the key is missing.
    virtual std::optional<QString> iniValue(const QString &key) = 0;
    // Before each pass over the keys: what the source kept from a pass before is read anew.
    virtual void refresh() {}
};

// Reads every key in its fixed order. False when a database value of an integer-checked key
// is not an integer (reading stops there; SettingsRefusal names the setting, and the caller
// says it). Errors of the sources pass through.
bool LoadSettings(SettingsSource &source);
// Why the last LoadSettings answered false, naming the setting; empty after a whole reading.
const QString &SettingsRefusal();
// The same over the shared session and ".\tarvolt.ini".
bool LoadSettings();

// The settings tree under SettingsRoot and the default root, and [Common] of an ini file. The
// tree is read in one query at the first look-up of a pass and walked as QVT_SETUP.GET_VALUE
// walks it.
class TreeSettingsSource : public SettingsSource {
public:
    TreeSettingsSource(db::Session &session, const QString &iniFile);
    QString setupValue(const QString &path) override;
    std::optional<QString> iniValue(const QString &key) override;
    void refresh() override;

private:
    struct Element {
        qint64 id = 0;
        QString value;
    };
    // Per owner (none for the roots), the first element of each name by key.
    struct Tree {
        QHash<QString, Element> roots;
        QHash<qint64, QHash<QString, Element>> children;
    };
    QString treeValue(const QString &fullPath);

    db::Session &session_;
    QString iniFile_;
    std::optional<Tree> tree_;
};

// The check of one value by its key; shows its message itself.
bool ValidateSetting(const QString &key, const QString &value);
// The checked directory ending in '/'; asks, counts, or raises in the headless run.
QString CheckSettingDir(const QString &path);

// The one integer conversion of settings: optional blanks around, optional sign, decimal
// digits, 32 bits.
std::optional<int> SettingToInt(const QString &text);
// Paths in the tree and the ini may use backslashes.
QString NormalizeSettingPath(const QString &path);

// The installation directory: TARVOLTINE_HOME when set, else the directory of the program
// file. It holds tarvolt.ini and becomes the current directory at start-up.
QString ProgramDirectory();

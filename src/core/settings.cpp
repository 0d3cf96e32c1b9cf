// The settings: one process-wide value per key, their checks and the order LoadSettings reads.
#include "settings.h"

#include "apperror.h"
#include "globals.h"
#include "messages.h"
#include "ownerfiles.h"

#include "db/dialect.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

// Each setting is a plain global that holds its starting value until LoadSettings walks the key
// table. For each row the settings tree is asked first, then the configuration file, and the row's
// default comes last; the row's store function converts the text and writes the global. Steps that
// depend on several settings run after the walk: the check of the log directories and the
// overrides for a terminal workstation. ValidateSetting checks one value by the same rules without
// storing it.
int SLEEPTIME = 0;
bool KAVCODEPAGE = false;
// Starts false, but a load that finds no value makes it true, since the default in the key table
// is 1.
bool NOINTERNALRECODING = false;
int PERIODCACHCLEARING = 23;
QString CRYPTONAME;
QString ARMS;
QList<int> ARMSList;
int OWNNODE = 0;
QString MODULENAME;
QString OWNNAME;
bool NEEDCHKSGN = false;
bool NEEDCHKKEY = false;
int SYSINPUT = 0;
QString LOGSDIR;
QString EMGLOGSDIR;
QString DAILYDIR;
QString PLUGINDIR;
QString MACRODIR;
QString TEMPDIR;
QString ARCHDIR;
QString ERRORHDIR;
bool NOFERROWIN = false;
bool FRNABS = false;
int LOGREPCOUNT = 10;
int LOGREPDELAY = 250;
bool DAILY = false;
bool DBLOGS = false;
bool FULLTRACE = false;
QString EXCEPTBATCH;
QString DISABLEAUDIT;
QString PRINTER;
bool PLAINPRINT = false;
QString NOPLAINFONT;
QString MACROBEFOREARM;
QString MACRODURINGARM;
QString MACROAFTERARM;
QString MACRODAYOPEN;
QString MACRODAYCLOSE;
// The most memory, in megabytes, that one macro module may hold while it runs (the macro bridge
// hands it to the engine).
int MACROMEMORY = 512;
quint16 HOSTPORT = 0;
int IPREADTIMEOUT = 60;
int MAX_THREADS = 20;
int MAX_SEANS_RECS = 1000;
int SEANSREPDELAY = 1800;
int ALIVETIMEOUT = 60;
QString FIELDVERSION;

int MissingDirCount = 0;

namespace {

// Kind decides one thing, through isNumeric: Integer and Flag are converted to a number, Text and
// Directory are handed on as text. The extra treatment of a directory comes from its store
// function.
enum class Kind { Integer, Flag, Text, Directory };

// One row of the key table. `store` gets the text as found and, for integer and flag keys,
// its number.
struct Key {
    const char *section; // nullptr: directly under the root
    const char *name;
    Kind kind;
    const char *defaultValue;
    // Decides how a database value that is no integer ends the load: true gives a refusal and the
    // answer false, while a numeric key with false here throws AppError.
    bool integerCheck;
    // A plain function pointer, so the lambdas in the table capture nothing and write straight to
    // the globals.
    void (*store)(const QString &text, int number);
};

// ValidateSetting looks keys up here, while LoadSettings goes by integerCheck in keyTable. The two
// name the same keys, so a change to one belongs in the other too.
const QStringList &integerCheckedKeys() {
    static const QStringList keys = {
        "SLEEPTIME",   "NOINTERNALRECODING", "PERIODCACHCLEARING", "OWNNODE",     "NEEDCHKSGN",
        "FRNABS",      "NOFERROWIN",         "LOGREPCOUNT",        "LOGREPDELAY", "DAILY",
        "DBLOGS",      "FULLTRACE",          "PLAINPRINT",         "HOSTPORT",    "IPREADTIMEOUT",
        "MAX_THREADS", "MAX_SEANS_RECS",     "SEANSREPDELAY",      "ALIVETIMEOUT"};
    return keys;
}

// These are the keys of the Directory rows in keyTable; a new directory row needs its name here to
// be checked by ValidateSetting.
const QStringList &directoryKeys() {
    static const QStringList keys = {"LOGSDIR",  "ERRORHDIR", "ARCHDIR",  "TEMPDIR",
                                     "MACRODIR", "PLUGINDIR", "DAILYDIR", "EMGLOGSDIR"};
    return keys;
}

// Pieces that are not integers turn into 0 and are dropped with the real zeros: "1, x,0,3" gives 1
// and 3. Order and repeats are kept.
void rebuildArmsList(const QString &text) {
    QList<int> list;
    for (const QString &piece : text.split(QLatin1Char(','))) {
        const int n = SettingToInt(piece).value_or(0);
        if (n != 0)
            list.append(n);
    }
    ARMSList = list;
}

// Directories checked as soon as they are read; the log directories wait for DBLOGS.
void checkNow(QString &dir) {
    // An empty directory means not set. It stays empty, without a question to the user and without
    // the closing slash.
    if (!dir.isEmpty())
        dir = CheckSettingDir(dir);
}

#define TEXT(var) [](const QString &t, int) { var = t; }
#define DIR(var) [](const QString &t, int) { var = NormalizeSettingPath(t); }
// Backslashes are turned before the check, because the check looks for the directory under the
// name given and adds '/' at the end.
#define DIRNOW(var)                                                                                \
    [](const QString &t, int) {                                                                    \
        var = NormalizeSettingPath(t);                                                             \
        checkNow(var);                                                                             \
    }
#define NUMBER(var) [](const QString &, int n) { var = n; }
#define FLAG(var) [](const QString &, int n) { var = n != 0; }

// The rows are read in this order, and the order matters: LOGSDIR, EMGLOGSDIR and DAILYDIR come
// before DBLOGS, which decides whether they are checked at all, so their rows store the path and
// leave the check to the end of LoadSettings.
const Key keyTable[] = {
    {nullptr, "SLEEPTIME", Kind::Integer, "0", true, NUMBER(SLEEPTIME)},
    {nullptr, "KAVCODEPAGE", Kind::Text, "", false,
     [](const QString &t, int) { KAVCODEPAGE = t == QLatin1String("866"); }},
    {nullptr, "NOINTERNALRECODING", Kind::Flag, "1", true, FLAG(NOINTERNALRECODING)},
    {nullptr, "PERIODCACHCLEARING", Kind::Integer, "23", true, NUMBER(PERIODCACHCLEARING)},
    {nullptr, "CRYPTONAME", Kind::Text, "", false,
     [](const QString &t, int) { CRYPTONAME = t.toUpper(); }},
    {nullptr, "ARMS", Kind::Text, "", false,
     [](const QString &t, int) {
         // An empty value leaves both ARMS and ARMSList alone, so a later load that finds no value
         // keeps the workstations read before.
         if (t.isEmpty())
             return;
         ARMS = t;
         rebuildArmsList(t);
     }},
    {nullptr, "OWNNODE", Kind::Integer, "0", true, NUMBER(OWNNODE)},
    {nullptr, "MODULENAME", Kind::Text, "", false, TEXT(MODULENAME)},
    {nullptr, "OWNNAME", Kind::Text, "", false, TEXT(OWNNAME)},
    {nullptr, "NEEDCHKSGN", Kind::Flag, "0", true, FLAG(NEEDCHKSGN)},
    {nullptr, "NEEDCHKKEY", Kind::Flag, "0", false, FLAG(NEEDCHKKEY)},
    {nullptr, "SYSINPUT", Kind::Integer, "0", false, NUMBER(SYSINPUT)},
    {"Каталоги", "LOGSDIR", Kind::Directory, "", false, DIR(LOGSDIR)},
    {"Каталоги", "EMGLOGSDIR", Kind::Directory, "", false, DIR(EMGLOGSDIR)},
    {"Каталоги", "DAILYDIR", Kind::Directory, "", false, DIR(DAILYDIR)},
    {"Каталоги", "PLUGINDIR", Kind::Directory, "", false, DIRNOW(PLUGINDIR)},
    {"Каталоги", "MACRODIR", Kind::Directory, "", false, DIRNOW(MACRODIR)},
    {"Каталоги", "TEMPDIR", Kind::Directory, "", false, DIRNOW(TEMPDIR)},
    {"Каталоги", "ARCHDIR", Kind::Directory, "", false, DIRNOW(ARCHDIR)},
    {"Каталоги", "ERRORHDIR", Kind::Directory, "", false, DIRNOW(ERRORHDIR)},
    {"АБС", "NOFERROWIN", Kind::Flag, "0", true, FLAG(NOFERROWIN)},
    {"АБС", "FRNABS", Kind::Flag, "0", true, FLAG(FRNABS)},
    {"Протоколирование", "LOGREPCOUNT", Kind::Integer, "10", true, NUMBER(LOGREPCOUNT)},
    {"Протоколирование", "LOGREPDELAY", Kind::Integer, "250", true, NUMBER(LOGREPDELAY)},
    {"Протоколирование", "DAILY", Kind::Flag, "0", true, FLAG(DAILY)},
    {"Протоколирование", "DBLOGS", Kind::Flag, "0", true, FLAG(DBLOGS)},
    {"Протоколирование", "FULLTRACE", Kind::Flag, "0", true, FLAG(FULLTRACE)},
    {"Протоколирование", "EXCEPTBATCH", Kind::Text, "", false,
     [](const QString &t, int) { EXCEPTBATCH = NormalizeSettingPath(t.trimmed()); }},
    {"Протоколирование", "DISABLEAUDIT", Kind::Text, "", false,
     [](const QString &t, int) { DISABLEAUDIT = t.trimmed(); }},
    {"Печать", "PRINTER", Kind::Text, "", false, TEXT(PRINTER)},
    {"Печать", "PLAINPRINT", Kind::Flag, "0", true, FLAG(PLAINPRINT)},
    {"Печать", "NOPLAINFONT", Kind::Text, "", false, TEXT(NOPLAINFONT)},
    {"Макросы", "MACROBEFOREARM", Kind::Text, "", false, TEXT(MACROBEFOREARM)},
    {"Макросы", "MACRODURINGARM", Kind::Text, "", false, TEXT(MACRODURINGARM)},
    {"Макросы", "MACROAFTERARM", Kind::Text, "", false, TEXT(MACROAFTERARM)},
    {"Макросы", "MACRODAYOPEN", Kind::Text, "", false, TEXT(MACRODAYOPEN)},
    {"Макросы", "MACRODAYCLOSE", Kind::Text, "", false, TEXT(MACRODAYCLOSE)},
    {"Макросы", "MACROMEMORY", Kind::Integer, "512", false, NUMBER(MACROMEMORY)},
    {"Сервер IP", "HOSTPORT", Kind::Integer, "0", true,
     [](const QString &, int n) { HOSTPORT = static_cast<quint16>(n); }},
    {"Обмен с узлами", "IPREADTIMEOUT", Kind::Integer, "60", true, NUMBER(IPREADTIMEOUT)},
    {"Сервер IP", "MAX_THREADS", Kind::Integer, "20", true, NUMBER(MAX_THREADS)},
    {"Обмен с узлами", "MAX_SEANS_RECS", Kind::Integer, "1000", true, NUMBER(MAX_SEANS_RECS)},
    {"Обмен с узлами", "SEANSREPDELAY", Kind::Integer, "1800", true, NUMBER(SEANSREPDELAY)},
    {nullptr, "FIELDVERSION", Kind::Text, "VERSIONREC", false, TEXT(FIELDVERSION)},
    {nullptr, "ALIVETIMEOUT", Kind::Integer, "60", true,
     [](const QString &, int n) {
         ALIVETIMEOUT = n;
         // The database layer is given the number as well, so it follows each load, the default
         // included.
         db::setProgramAliveSeconds(n);
     }},
};

#undef TEXT
#undef DIR
#undef DIRNOW
#undef NUMBER
#undef FLAG

QString pathOf(const Key &k) {
    QString path = QStringLiteral("\\");
    // Section names are Cyrillic and stored as UTF-8, hence fromUtf8; the key names are plain
    // ASCII.
    if (k.section)
        path += QString::fromUtf8(k.section) + QLatin1Char('\\');
    return path + QLatin1String(k.name);
}

bool isNumeric(Kind kind) {
    return kind == Kind::Integer || kind == Kind::Flag;
}

// The writable side of SettingsRefusal. LoadSettings clears it at the start and storeDatabaseValue
// fills it.
QString &settingsRefusal() {
    static QString text;
    return text;
}

QString integerRefusal(const QString &key) {
    return QStringLiteral("Значение для настройки ") + key +
           QStringLiteral(" должно быть целым числом");
}

// A database value: checked where the table says so, then converted.
bool storeDatabaseValue(const Key &k, const QString &value) {
    const QString name = QLatin1String(k.name);
    // The text is set before false is returned, so the caller can show which key stopped the load.
    // LOGREPCOUNT with "ten" ends here.
    if (k.integerCheck && !SettingToInt(value)) {
        settingsRefusal() = integerRefusal(name);
        return false;
    }
    int number = 0;
    // A bad number gets this far only for keys without integerCheck: SYSINPUT with "ten" throws.
    if (isNumeric(k.kind)) {
        const auto n = SettingToInt(value);
        if (!n)
            throw AppError(QStringLiteral("\"%1\" не является целым числом").arg(value));
        number = *n;
    }
    k.store(value, number);
    return true;
}

// A configuration-file value: missing or not an integer gives the default, silently.
void storeFileValue(const Key &k, const std::optional<QString> &value) {
    const QString fallback = QString::fromUtf8(k.defaultValue);
    if (!isNumeric(k.kind)) {
        // The default replaces a missing key, not an empty one: an empty text from the source is
        // stored as it is.
        k.store(value.value_or(fallback), 0);
        return;
    }
    const auto n = value ? SettingToInt(*value) : std::nullopt;
    // The first argument is the default even when the file gave a good number, so a numeric store
    // function has to use the number and not the text. MAX_THREADS with "abc" becomes 20.
    k.store(fallback, n.value_or(fallback.toInt()));
}

} // namespace

std::optional<int> SettingToInt(const QString &text) {
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    // Index of the first digit. A sign with nothing after it leaves i at the end of the text and
    // gives no number.
    int i = (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) ? 1 : 0;
    if (i == t.size())
        return std::nullopt;
    for (int j = i; j < t.size(); ++j) {
        // Compared with '0' to '9' directly, so digits of other scripts and blanks inside the
        // number are refused.
        if (t[j] < QLatin1Char('0') || t[j] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    // The characters are known to be digits by now, so this can fail on range alone: "2147483647"
    // passes, "2147483648" gives nothing.
    const int n = t.toInt(&ok, 10);
    return ok ? std::optional<int>(n) : std::nullopt;
}

QString NormalizeSettingPath(const QString &path) {
    // replace() works in place, so it is given a copy and the caller's text stays unchanged.
    QString p = path;
    return p.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

bool ValidateSetting(const QString &key, const QString &value) {
    // Both key lists are in upper case, so the key is matched whatever its case, while the message
    // shows it as it was given.
    const QString upper = key.toUpper();
    if (integerCheckedKeys().contains(upper)) {
        if (SettingToInt(value))
            return true;
        MessageOrLog(integerRefusal(key), QStringLiteral("Сообщение. Настройки системы"),
                     MbIconWarning);
        return false;
    }
    // An empty directory passes without a check. Any other goes through CheckSettingDir, so
    // validating a value can ask the user, create the directory, count it as missing or throw in a
    // headless run.
    if (directoryKeys().contains(upper) && !value.isEmpty())
        return !CheckSettingDir(NormalizeSettingPath(value)).isEmpty();
    return true;
}

QString CheckSettingDir(const QString &path) {
    QString result = path;
    if (QFileInfo(path).isDir()) {
        result = QFileInfo(path).absoluteFilePath();
    } else if (HeadlessMode) {
        // Nobody can answer a question in a headless run, so the missing directory ends the work
        // with an exception.
        throw AppError(QStringLiteral("Не найден каталог <") + path + QStringLiteral(">!"));
    } else if (ConfirmYesNo(QStringLiteral("Не найден каталог <") + path +
                            QStringLiteral(">! Создать?"))) {
        // mkdir makes the last level alone: for "a/b/c" the directory "a/b" has to exist, else
        // creation fails and the directory is counted as missing.
        if (QDir().mkdir(path, OwnerOnlyDir)) {
            result = QFileInfo(path).absoluteFilePath();
        } else {
            MessageOrLog(QStringLiteral("Не могу создать каталог!"), QStringLiteral("Ошибка"),
                         MbIconError);
            ++MissingDirCount;
        }
    } else {
        // A refusal is counted and the path is still returned, so the load goes on with a
        // directory that does not exist.
        ++MissingDirCount;
    }
    // Callers can append a file name directly: "/var/log" becomes "/var/log/", and the root "/" is
    // not doubled.
    if (!result.endsWith(QLatin1Char('/')))
        result += QLatin1Char('/');
    return result;
}

const QString &SettingsRefusal() {
    return settingsRefusal();
}

bool LoadSettings(SettingsSource &source) {
    settingsRefusal().clear();
    // Comes before the first look-up, so that a second load does not work from values the source
    // kept.
    source.refresh();
    for (const Key &k : keyTable) {
        const QString value = source.setupValue(pathOf(k));
        // An empty database value counts as absent and gives the configuration file its turn; "0"
        // is a value and wins over the file.
        if (!value.isEmpty()) {
            // Stopping here is partial: keys before this one already have their new values, later
            // ones keep the old, and the steps after the loop do not run.
            if (!storeDatabaseValue(k, value))
                return false;
        } else {
            storeFileValue(k, source.iniValue(QLatin1String(k.name)));
        }
    }
    // DBLOGS is final only after the loop. When it is on, the three paths stay as stored,
    // unchecked and without an added slash.
    if (!DBLOGS) {
        checkNow(LOGSDIR);
        checkNow(EMGLOGSDIR);
        checkNow(DAILYDIR);
    }
    // Set after the loop so that neither the database nor the file can override it on a terminal
    // workstation.
    if (TerminalWorkstation) {
        NOFERROWIN = true;
        FRNABS = false;
    }
    return true;
}

QString ProgramDirectory() {
    const QString home = qEnvironmentVariable("TARVOLTINE_HOME");
    // A variable that is set but empty counts as not set; any other value is returned as it
    // stands, with no check that the directory exists.
    if (!home.isEmpty())
        return home;
    // Before the application object exists (the environment is made complete first), the
    // program file is found as the application object finds it.
    if (!QCoreApplication::instance())
        return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QCoreApplication::applicationDirPath();
}

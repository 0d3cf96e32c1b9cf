// Built-in procedures on the workstation's file system: directory search, copying, moving and
// deleting files, writing a text into a file, directories, ini values, commands and waiting.
#include "vclkav.h"

#include "core/core.h"
#include "db/address.h"
#include "wholefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vclkav;

namespace {

// File attribute bits as macros know them.
enum : int {
    AttrReadOnly = 1,
    AttrHidden = 2,
    AttrSystem = 4,
    AttrDirectory = 16,
    AttrArchive = 32,
    // Contains the hidden bit but not the directory bit (16), so a FindFirst without attributes
    // gives hidden files and no directories.
    AttrAllButDirectory = 495,
};

// The one directory search of the process.
struct FileSearch {
    // FindFirst collects the whole list, and next is the position that the following call gives
    // out. A new FindFirst replaces the list, so searches cannot be nested.
    QFileInfoList found;
    qsizetype next = 0;
    bool open = false;
} Search;

// Decodes with the system's encoding of file names, not the engine's code page. giveNextFound
// encodes names the same way, so a found name can be passed back as a path.
QString nativePath(const QByteArray &bytes) {
    return QFile::decodeName(bytes);
}

int attributesOf(const QFileInfo &fi) {
    // The bits add up: a writable "a.txt" gives 32, a hidden directory that cannot be written
    // gives 16 + 2 + 1 = 19. A leading dot is what makes a name hidden.
    int a = fi.isDir() ? AttrDirectory : AttrArchive;
    if (fi.fileName().startsWith(QLatin1Char('.')))
        a |= AttrHidden;
    if (!fi.isWritable())
        a |= AttrReadOnly;
    return a;
}

// Normal files always match; hidden entries and directories only when their bit is given.
bool matches(const QFileInfo &fi, int wanted) {
    // The read-only bit does not filter. With wanted 0 just the visible files remain.
    const int a = attributesOf(fi);
    if ((a & AttrHidden) && !(wanted & AttrHidden))
        return false;
    if ((a & AttrDirectory) && !(wanted & AttrDirectory))
        return false;
    return true;
}

// Writes the name, without its directory, into argument 0 and the attributes into argument 1, then
// moves on. At the end of the list it answers false and leaves both arguments alone.
bool giveNextFound() {
    if (!Search.open || Search.next >= Search.found.size())
        return false;
    const QFileInfo &fi = Search.found[Search.next++];
    setString(0, QFile::encodeName(fi.fileName()));
    setInt(1, attributesOf(fi));
    return true;
}

void KavFindFirst() {
    if (!isString(0)) {
        returnBool(false);
        return;
    }
    const int wanted = isInteger(1) ? intOf(1) : AttrAllButDirectory;
    // Drops the previous search before the new one is known to find anything, so after a failed
    // FindFirst a FindNext answers false too. The mask is read before giveNextFound overwrites
    // argument 0 with the first name.
    Search = FileSearch{};
    const QString mask = nativePath(bytesOf(0));
    // "/tmp/a.*" splits into the directory "/tmp/" and the pattern "a.*", to which "a" is added
    // below. A mask without a slash searches the current directory.
    const qsizetype slash = mask.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash >= 0 ? mask.left(slash + 1) : QStringLiteral(".");
    const QString pattern = slash >= 0 ? mask.mid(slash + 1) : mask;
    const QDir d(dir.isEmpty() ? QStringLiteral("/") : dir);
    // As on the desktop the program comes from, "name.*" also finds the name without an
    // extension, and "*.*" every name.
    QStringList patterns{pattern};
    if (pattern.endsWith(QLatin1String(".*")))
        patterns << pattern.chopped(2);
    // Asks for hidden entries and directories in every case and leaves the choice to matches. The
    // order is by name without regard to letter case.
    const QFileInfoList entries = d.entryInfoList(
        patterns, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &fi : entries)
        if (matches(fi, wanted))
            Search.found.append(fi);
    if (Search.found.isEmpty()) {
        returnBool(false);
        return;
    }
    Search.open = true;
    returnBool(giveNextFound());
}

void KavFindNext() {
    // Argument 0 must exist because the next name is written into it; its value is not looked at.
    returnBool(arg(0) && giveNextFound());
}

// A file a macro writes whole (a copy, a text written over a file) is made beside its place and
// renamed over it (wholefile::write). Nothing: the file could not be opened.
std::optional<bool> writeWhole(const QByteArray &path, const QByteArray &bytes) {
    // Three answers are possible: nothing when the file could not be created, false when a later
    // stage failed, true when it is in place. The view refers to the memory of bytes and makes no
    // copy.
    const wholefile::Outcome outcome = wholefile::write(
        path.toStdString(), std::string_view(bytes.constData(), size_t(bytes.size())));
    if (outcome.stage == wholefile::Stage::Create)
        return std::nullopt;
    return bool(outcome);
}

void KavCopyFile() {
    if (!isString(0) || !isString(1)) {
        returnBool(false);
        return;
    }
    FILE *src = std::fopen(bytesOf(0).constData(), "rb");
    if (!src) {
        returnBool(false);
        return;
    }
    // The size is found by seeking to the end. If that fails, size is negative and the content is
    // treated as empty.
    std::fseek(src, 0, SEEK_END);
    const long size = std::ftell(src);
    std::fseek(src, 0, SEEK_SET);
    QByteArray content(size > 0 ? size : 0, Qt::Uninitialized);
    const size_t got = size > 0 ? std::fread(content.data(), 1, size_t(size), src) : 0;
    // The source is read into memory and closed before the target is written, so both arguments
    // may name the same file.
    std::fclose(src);
    content.truncate(qsizetype(got));
    // An empty source makes an empty target and answers false.
    returnBool(writeWhole(bytesOf(1), content).value_or(false) && !content.isEmpty());
}

void KavMoveFile() {
    if (!isString(0) || !isString(1)) {
        returnBool(false);
        return;
    }
    const QByteArray from = bytesOf(0), to = bytesOf(1);
    // rename replaces an existing target file and works within one file system; a move to another
    // one fails and is logged with its code.
    if (std::rename(from.constData(), to.constData()) == 0) {
        returnBool(true);
        return;
    }
    // Saved at once, because building and writing the log line may change errno.
    const int code = errno;
    LogMessage(QStringLiteral("RenameFile : не могу переместить ") + scriptToText(from) +
               QStringLiteral(" в ") + scriptToText(to) + QStringLiteral(" Код ошибки: ") +
               QString::number(code));
    returnBool(false);
}

void KavDeleteFile() {
    if (!isString(0)) {
        returnBool(false);
        return;
    }
    const QByteArray path = bytesOf(0);
    // Besides files, remove also deletes an empty directory.
    if (std::remove(path.constData()) == 0) {
        returnBool(true);
        return;
    }
    const int code = errno;
    LogMessage(QStringLiteral("Не могу удалить ") + scriptToText(path) +
               QStringLiteral(" Код ошибки: ") + QString::number(code));
    returnBool(false);
}

void KavWriteStrToFile() {
    if (!isString(0) || !isString(1)) {
        returnBool(false);
        return;
    }
    // The text comes first and the path second, unlike the other procedures here, which start with
    // a path.
    const QByteArray text = bytesOf(0), path = bytesOf(1);
    const QByteArray mode = isString(2) ? bytesOf(2) : QByteArray("wb");
    // Any mode starting with w replaces the file as a whole, and the rest of the mode has no
    // effect. Other modes, such as "ab" for appending, change the existing file in place through
    // stdio.
    if (mode.startsWith('w')) {
        const std::optional<bool> written = writeWhole(path, text);
        if (!written)
            LogMessage(QStringLiteral("KavWriteStrToFile: не могу открыть файл ") +
                       scriptToText(path));
        returnBool(written.value_or(false));
        return;
    }
    FILE *f = std::fopen(path.constData(), mode.constData());
    if (!f) {
        LogMessage(QStringLiteral("KavWriteStrToFile: не могу открыть файл ") + scriptToText(path));
        returnBool(false);
        return;
    }
    const size_t written = std::fwrite(text.constData(), 1, size_t(text.size()), f);
    std::fflush(f);
    std::fclose(f);
    returnBool(written == size_t(text.size()));
}

// Runs op on argument 0 and returns 0, or the system's error code: on Linux, making a directory
// that exists gives 17 (EEXIST). Without a string the answer is -1, which no error code equals.
void dirOperation(int (*op)(const char *)) {
    if (!isString(0)) {
        returnInt(-1);
        return;
    }
    returnInt(op(bytesOf(0).constData()) == 0 ? 0 : errno);
}

void KavMakeDir() {
    // The process's umask takes its bits away from 0777.
    dirOperation([](const char *path) { return ::mkdir(path, 0777); });
}

void KavRemoveDir() {
    // rmdir refuses a directory that still has entries.
    dirOperation([](const char *path) { return ::rmdir(path); });
}

// The ini file of that name in the current directory, matched without regard to letter case.
// The name always goes behind the directory, also when it holds a path of its own.
QString iniPath(const QString &name) {
    // An exact name wins over one that differs in letter case. If neither exists, the given path
    // is returned and loading it is left to fail. The second search compares bare names of the
    // current directory, so a name with a subdirectory must match exactly.
    const QDir dir = QDir::current();
    const QString given = dir.path() + QLatin1Char('/') + name;
    if (QFileInfo::exists(given))
        return given;
    for (const QString &entry : dir.entryList(QDir::Files | QDir::Hidden))
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return dir.filePath(entry);
    return given;
}

const QString ProgramIni = QStringLiteral("Tarvolt.Ini");
const QString CommonSection = QStringLiteral("Common");

bool sameFile(const QString &a, const QString &b) {
    struct stat sa {
    }, sb{};
    // Compares device and inode, so a link or another spelling of the path counts as the same
    // file. If either path cannot be examined, the answer is false.
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool isProgramSetting(const QString &path, const QString &section) {
    return section.compare(CommonSection, Qt::CaseInsensitive) == 0 &&
           sameFile(path, iniPath(ProgramIni));
}

// The settings of the configuration file that hold secrets are never handed to macros, by
// whatever name the file is reached: the database password and the key of the stored one.
bool isSecret(const QString &path, const QString &section, const QString &key) {
    // Blanks around the key are dropped before comparing, so " storedpwkey " is recognised as
    // well.
    const QString name = key.trimmed();
    return (name.compare(QLatin1String("_PASSWORD_"), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String("STOREDPWKEY"), Qt::CaseInsensitive) == 0) &&
           isProgramSetting(path, section);
}

// Gives nothing for a withheld key, a file that does not load and a missing value alike, so the
// macro cannot tell these apart. The check for withheld keys comes before the file is read.
std::optional<QString> iniValue(const QString &file, const QString &section, const QString &key) {
    const QString path = iniPath(file);
    if (isSecret(path, section, key))
        return std::nullopt;
    IniFile ini;
    if (!ini.load(path))
        return std::nullopt;
    const std::optional<QString> value = ini.value(section, key);
    // The database address is given without a password it may carry.
    if (value && key.trimmed().compare(QLatin1String("DATABASE"), Qt::CaseInsensitive) == 0 &&
        isProgramSetting(path, section))
        return db::databaseWithoutPassword(*value);
    return value;
}

void KavGetInit() {
    if (!isString(0)) {
        returnUndefined();
        return;
    }
    // Keeps exceptions from leaving the handler into the engine; the macro gets an undefined
    // value. A key without a value gives an empty string here, where GetIniFile gives
    // "<Undefined>".
    try {
        const auto value = iniValue(ProgramIni, CommonSection, scriptToText(bytesOf(0)));
        returnString(TextToAnsi(value.value_or(QString())));
    } catch (...) {
        returnUndefined();
    }
}

void KavGetIniFile() {
    if (!isString(0) || !isString(1)) {
        returnUndefined();
        return;
    }
    try {
        // Arguments are the key, the section and optionally the file. A name without a dot gets
        // the extension: "report" becomes "report.Ini", while "my.conf" stays.
        QString file = isString(2) ? scriptToText(bytesOf(2)) : ProgramIni;
        if (!file.contains(QLatin1Char('.')))
            file += QLatin1String(".Ini");
        const auto value = iniValue(file, scriptToText(bytesOf(1)), scriptToText(bytesOf(0)));
        returnString(TextToAnsi(value.value_or(QStringLiteral("<Undefined>"))));
    } catch (...) {
        returnUndefined();
    }
}

void KavSpawn() {
    if (!isString(0)) {
        returnUndefined();
        return;
    }
    // Waits until the command has ended. An exit code of 3 returns 3; a failed start, an end by a
    // signal and 127, the shell's code for a command not found, return -1.
    const int status = std::system(bytesOf(0).constData());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        returnInt(-1);
        return;
    }
    returnInt(WEXITSTATUS(status));
}

void KavSleep() {
    // Zero, a negative number or another type returns at once.
    if (isInteger(0) && intOf(0) > 0)
        MacroWait(intOf(0));
}

void KavViewTxtFile() {
    // For an argument that is no string the path is empty, and the message below appears with an
    // empty name.
    const QString path = scriptToText(bytesOf(0));
    if (isString(0) && QFileInfo::exists(path)) {
        ViewTextFile(path);
        return;
    }
    MessageOrLog(QStringLiteral("Файл ") + path + QStringLiteral(" не найден"),
                 QStringLiteral("ViewTxtFile"), MbIconError);
}

} // namespace

// The types are those of a normal answer: Spawn, GetInit and GetIniFile return an undefined value
// when a required string is missing.
void RegisterFileBuiltins() {
    addProc(KAV_UNDEFINED, "ViewTxtFile", KavViewTxtFile);
    addProc(KAV_BOOL, "FindFirst", KavFindFirst);
    addProc(KAV_BOOL, "FindNext", KavFindNext);
    addProc(KAV_BOOL, "CopyFile", KavCopyFile);
    addProc(KAV_BOOL, "MoveFile", KavMoveFile);
    addProc(KAV_BOOL, "DeleteFile", KavDeleteFile);
    addProc(KAV_BOOL, "WriteStrToFile", KavWriteStrToFile);
    addProc(KAV_INTEGER, "MakeDir", KavMakeDir);
    addProc(KAV_INTEGER, "RemoveDir", KavRemoveDir);
    addProc(KAV_INTEGER, "Spawn", KavSpawn);
    addProc(KAV_UNDEFINED, "Sleep", KavSleep);
    addProc(KAV_STRING, "GetInit", KavGetInit);
    addProc(KAV_STRING, "GetIniFile", KavGetIniFile);
}

// The crypto plug-in registry: loading the plug-ins of SCRYPTOSYS, the choice of the active
// one, sign-in and the lookups used by signing, the exchange and macros.
#include "documents.h"
#include "signinit.h"

#include "core/core.h"
#include "db/query.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QLineEdit>
#include <QSet>
#include <algorithm>

std::vector<std::unique_ptr<CryptPlugin>> CryptPlugins;
CryptPlugin *ActiveCryptPlugin = nullptr;

namespace {

SignInDialogHook &dialogHook() {
    static SignInDialogHook hook;
    return hook;
}

CryptMacroCompiler &macroCompiler() {
    static CryptMacroCompiler compiler;
    return compiler;
}

const QString ZeroModule = QStringLiteral("C_ZERO");

// The registered path of a module (PLUGINDIR, the upper-cased name, ".DLL" when it names no
// extension) and the shared object that stands for it in the same directory.
QString registeredPath(const QString &name) {
    QString path = PLUGINDIR + name;
    if (!path.contains(QLatin1String(".DLL")))
        path += QLatin1String(".DLL");
    return path;
}

QString libraryPath(const QString &registered) {
    const QFileInfo info(registered);
    return info.path() + QLatin1Char('/') + dynlib::libraryFileName(info.fileName());
}

QString textOf(const char *buffer, qsizetype size) {
    return AnsiToText(QByteArray(buffer, qstrnlen(buffer, size)));
}

// Every entry point the program calls must be there: a library without one is not taken.
bool lookUpEntries(dynlib::Library &library, CryptPlugin &p, QString &missing) {
    auto need = [&](auto &slot, const char *name) {
        slot = library.entry<std::remove_reference_t<decltype(slot)>>(name);
        if (!slot && missing.isEmpty())
            missing = QLatin1String(name);
    };
    need(p.CryptUp, CRYPT_UP_NAME);
    need(p.CryptDown, CRYPT_DOWN_NAME);
    need(p.CryptSign, CRYPT_SIGN_NAME);
    need(p.CryptCheck, CRYPT_CHECK_NAME);
    need(p.CryptCrypt, CRYPT_CRYPT_NAME);
    need(p.CryptUnCrypt, CRYPT_UNCRYPT_NAME);
    need(p.CryptError, CRYPT_ERROR_NAME);
    return missing.isEmpty();
}

void readMacroNames(dynlib::Library &library, CryptPlugin &p) {
    auto macroNames = library.entry<CryptMacroNamesFn>(CRYPT_MACRONAMES_NAME, false);
    if (!macroNames)
        return;
    char module[CRYPT_MACRO_MODULE_SIZE] = {};
    char proc[CRYPT_MACRO_PROC_SIZE] = {};
    if (!macroNames(module, proc))
        return;
    // The plug-in may fill a buffer to its last byte: read no further than its size.
    const QString m = textOf(module, sizeof module);
    const QString pr = textOf(proc, sizeof proc);
    if (!m.isEmpty())
        p.MacroModule = m;
    if (!pr.isEmpty())
        p.MacroProc = pr;
}

// The exchange's own calls, when the plug-in has all of them.
void readNodeEntries(dynlib::Library &library, CryptPlugin &p) {
    p.NodeKeep = library.entry<CryptNodeKeepFn>(CRYPT_NODEKEEP_NAME, false);
    p.NodeSign = library.entry<CryptSignFn>(CRYPT_NODESIGN_NAME, false);
    p.NodeCrypt = library.entry<CryptCryptFn>(CRYPT_NODECRYPT_NAME, false);
    p.NodeUnCrypt = library.entry<CryptUnCryptFn>(CRYPT_NODEUNCRYPT_NAME, false);
    if (!p.NodeKeep || !p.NodeSign || !p.NodeCrypt || !p.NodeUnCrypt) {
        p.NodeKeep = nullptr;
        p.NodeSign = nullptr;
        p.NodeCrypt = nullptr;
        p.NodeUnCrypt = nullptr;
    }
}

void readSizes(dynlib::Library &library, CryptPlugin &p) {
    p.CryptInfo = library.entry<CryptInfoFn>(CRYPT_INFO_NAME, false);
    if (!p.CryptInfo)
        return;
    CryptSizes sizes{p.SignatureSize, p.KeyIdSize};
    p.CryptInfo(&sizes);
    // A size the buffers cannot have keeps the default.
    if (sizes.signatureSize > 0)
        p.SignatureSize = sizes.signatureSize;
    if (sizes.keyIdSize > 4)
        p.KeyIdSize = sizes.keyIdSize;
}

// Loads one row's library; a record when the library is a usable plug-in.
std::unique_ptr<CryptPlugin> loadPlugin(const CryptoSysRow &row, const QString &name,
                                        int &libraryCount) {
    const QString registered = registeredPath(name);
    const QString path = libraryPath(registered);
    dynlib::Library library;
    if (!library.load(path)) {
        LogDetail(QStringLiteral("Загрузка криптоплагина %1, код ошибки : %2")
                      .arg(path)
                      .arg(library.errorCode()));
        return nullptr;
    }
    if (name != ZeroModule)
        ++libraryCount;
    auto init = library.entry<CryptInitFn>(CRYPT_INIT_NAME, false);
    LogDetail(QStringLiteral("Инициализация криптоплагина %1, код ошибки : %2")
                  .arg(path)
                  .arg(init ? 0 : library.errorCode()));
    if (!init)
        return nullptr;
    auto p = std::make_unique<CryptPlugin>();
    QString missing;
    if (!lookUpEntries(library, *p, missing)) {
        LogMessage(
            QStringLiteral("Инициализация криптоплагина %1, код ошибки : %2 (нет функции %3)")
                .arg(path)
                .arg(dynlib::EntryMissingCode)
                .arg(missing));
        return nullptr;
    }
    char info[CRYPT_INFO_TEXT_SIZE] = {};
    init(info, &p->LoginKind);
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    p->Name = dot >= 0 ? name.left(dot) : name;
    p->Id = row.Id;
    p->Info = textOf(info, sizeof info);
    readMacroNames(library, *p);
    readSizes(library, *p);
    readNodeEntries(library, *p);
    p->Library = library.handle();
    library.keepLoaded();
    LogDetail(QStringLiteral("Криптоплагин %1 успешно инициализирован ").arg(path));
    return p;
}

QList<CryptoSysRow> readRows() {
    db::Session &s = DM->OSMain;
    const QString table = DM->OSMain.schema() + QStringLiteral(".SCRYPTOSYS");
    auto select = [&] {
        QList<CryptoSysRow> rows;
        db::Query q(s, QStringLiteral("select t.ID_SCRYPTOSYS, t.CODE, t.ISGENERAL, t.MODULE, "
                                      "t.TEXT from ") +
                           table + QStringLiteral(" t order by t.CODE"));
        q.execute();
        while (q.next()) {
            rows.append({q.field(0).toInt(), q.field(1).toInt(), q.field(2).toInt(),
                         q.field(3).toString(), q.field(4).toString()});
        }
        return rows;
    };
    QList<CryptoSysRow> rows = select();
    if (!rows.isEmpty())
        return rows;
    db::Transaction unit(s);
    db::Query insert(s, QStringLiteral("insert into ") + table +
                            QStringLiteral(" (CODE, ISGENERAL, MODULE, TEXT) "
                                           "values (1, 1, :MODULE, :TEXT)"));
    insert.bind(QStringLiteral("MODULE"), ZeroModule);
    insert.bind(QStringLiteral("TEXT"), QStringLiteral("Пустой плагин криптозащиты"));
    insert.execute();
    unit.commit();
    return select();
}

// The command-line values a plug-in of the login kind needs that the run was not given.
QStringList missingSignInValues(int32_t loginKind) {
    QStringList missing;
    if (loginKind != CRYPT_LOGIN_PASSWORD && BatchCryptoUser.isEmpty())
        missing << QStringLiteral("пользователь (/U)");
    if (loginKind != CRYPT_LOGIN_USER && BatchCryptoPassword.isEmpty())
        missing << QStringLiteral("пароль (/C)");
    return missing;
}

// The failure last logged for each plug-in in a run nobody watches (values missing from the
// command line, or a key that did not open): a cycle that meets the same failure again says
// nothing new; another failure, or the same after a sign-in that worked, is said.
QHash<QString, QString> &saidUnattended() {
    static QHash<QString, QString> said;
    return said;
}

// A person can answer the sign-in dialog only in a windowed run on a screen: not headless, not
// started with /B, not on a platform without a display.
bool dialogCanBeAnswered() {
    const QString platform = QGuiApplication::platformName();
    const bool screen = !platform.isEmpty() && platform != QLatin1String("offscreen") &&
                        platform != QLatin1String("minimal");
    return !HeadlessMode && !BatchSignIn && (screen || dialogHook());
}

// The plug-in's own words go to the log; the person at the screen reads one line: the key did
// not open, why, and what to do.
void reportSignIn(bool unattended, const QString &message) {
    LogMessage(QStringLiteral("Инициализация криптоплагина: ") + message);
    if (unattended)
        return;
    QString why = message.trimmed();
    while (why.endsWith(u'.') || why.endsWith(u'!'))
        why.chop(1);
    if (why.isEmpty())
        why = QStringLiteral("криптоплагин не назвал причину");
    else if (why.size() > 1 && !why.at(1).isUpper())
        why[0] = why.at(0).toLower();
    MessageOrLog(QStringLiteral("Ключ подписи не открыт: %1. Проверьте идентификатор ключа и "
                                "пароль и повторите; если ключа нет, обратитесь к "
                                "администратору.")
                     .arg(why),
                 QStringLiteral("Ошибка"), MbIconError);
}

} // namespace

QString CryptPlugin::ErrorText(int32_t result) const {
    char message[CRYPT_ERROR_TEXT_SIZE] = {};
    if (CryptError)
        CryptError(result, message);
    return textOf(message, sizeof message);
}

void CryptPlugin::SignOut() {
    CryptPluginLock guard(*this);
    if (CryptDown)
        CryptDown();
    SignedIn = false;
    // No key is signed in: none is named as the user's any more.
    UserText.clear();
}

void LoadCryptoPlugins() {
    LoadCryptoPluginRows(readRows());
}

void LoadCryptoPluginRows(const QList<CryptoSysRow> &rows) {
    CryptPlugins.clear();
    ActiveCryptPlugin = nullptr;
    int libraryCount = 0;
    const QString wanted = CRYPTONAME.toUpper();
    for (const CryptoSysRow &row : rows) {
        const QString name = row.Module.trimmed().toUpper();
        std::unique_ptr<CryptPlugin> p = loadPlugin(row, name, libraryCount);
        if (!p)
            continue;
        if (!CryptPlugins.empty())
            CryptPlugins.back()->Next = p.get();
        CryptPlugins.push_back(std::move(p));
        CryptPlugin *added = CryptPlugins.back().get();
        if (ActiveCryptPlugin)
            continue;
        if (wanted.isEmpty() ? row.IsGeneral > 0 : added->Name == wanted)
            ActiveCryptPlugin = added;
    }
    if (!ActiveCryptPlugin && !CryptPlugins.empty())
        ActiveCryptPlugin = CryptPlugins.front().get();
    if (libraryCount > 1 && HeadlessMode)
        throw AppError(QStringLiteral("Работа с несколькими криптоплагинами не поддерживается"));
}

CryptPlugin *FindCryptPlugin(const QString &name) {
    if (name.isEmpty())
        return ActiveCryptPlugin;
    const QString wanted = name.toUpper();
    for (const auto &p : CryptPlugins) {
        if (p->Name.toUpper() == wanted)
            return p.get();
    }
    return nullptr;
}

CryptPlugin *FindCryptPluginById(int id) {
    if (id == 0)
        return ActiveCryptPlugin;
    for (const auto &p : CryptPlugins) {
        if (p->Id == id)
            return p.get();
    }
    return nullptr;
}

QString CryptPluginKeyText(const QString &name) {
    const CryptPlugin *p = FindCryptPlugin(name);
    return p ? p->UserText : QString();
}

QByteArray CryptPluginMessage(const QString &name, int code) {
    CryptPlugin *p = FindCryptPlugin(name);
    if (!p)
        return TextToOem(QStringLiteral("Плагин ") + name + QStringLiteral(" не найден"));
    if (!p->SignedIn)
        return TextToOem(QStringLiteral("Плагин ") + p->Name +
                         QStringLiteral(" не инициализирован"));
    char message[1024] = {};
    static_assert(sizeof message >= CRYPT_ERROR_TEXT_SIZE);
    {
        CryptPluginLock guard(*p);
        p->CryptError(code, message);
    }
    return QByteArray(message, qstrnlen(message, sizeof message));
}

namespace {

// The round in progress: its depth, the plug-ins whose sign-in failed in it and the documents it
// held back by cause, in the order the causes came (a document held back by two passes of a cycle
// is one document).
struct Round {
    int depth = 0;
    quint64 serial = 0;
    std::vector<CryptPlugin *> refused;
    QStringList causes;
    QList<QSet<QString>> documents;
};

Round &currentRound() {
    static Round r;
    return r;
}

int &signInsWithheld() {
    static int depth = 0;
    return depth;
}

struct KeyDialogs {
    int standing = 0;
    quint64 shown = 0; // the number of the one shown last
};
KeyDialogs &keyDialogs() {
    static KeyDialogs dialogs;
    return dialogs;
}

// A key dialog shown and not answered yet, for as long as it stands.
class KeyDialogStands {
public:
    KeyDialogStands() {
        ++keyDialogs().standing;
        ++keyDialogs().shown;
    }
    ~KeyDialogStands() { --keyDialogs().standing; }
    KeyDialogStands(const KeyDialogStands &) = delete;
    KeyDialogStands &operator=(const KeyDialogStands &) = delete;
};

void logUnjudged(const QString &cause, int documents) {
    LogMessage(QStringLiteral("Подписи не проверены, %1 в прежнем состоянии: %2")
                   .arg(RuCount(documents, QStringLiteral("документ остается"),
                                QStringLiteral("документа остаются"),
                                QStringLiteral("документов остаются")),
                        cause));
}

// The sign-in itself: true when the key opened; otherwise the plug-in's SignInFailure says why.
bool signIn(CryptPlugin *plugin, bool batch) {
    // A batch caller or a /B run has nobody to read a failure: its reason goes to the log only.
    const bool unattended = batch || BatchSignIn;
    // Where nobody can answer the dialog, the plug-in signs in with the command-line values; a
    // value it needs and the run lacks fails the sign-in with one line naming it.
    batch = batch || !dialogCanBeAnswered();
    plugin->UserText.clear();
    QString user, password;
    if (plugin->LoginKind != CRYPT_LOGIN_NONE) {
        if (batch) {
            const QStringList missing = missingSignInValues(plugin->LoginKind);
            if (!missing.isEmpty()) {
                plugin->SignInFailure =
                    QStringLiteral("%1 %2 в командной строке (/B /U пользователь /C пароль), а "
                                   "окно входа некому показать")
                        .arg(missing.size() > 1 ? QStringLiteral("не заданы")
                                                : QStringLiteral("не задан"),
                             missing.join(QStringLiteral(" и ")));
                if (saidUnattended().value(plugin->Name) != plugin->SignInFailure) {
                    saidUnattended().insert(plugin->Name, plugin->SignInFailure);
                    LogMessage(QStringLiteral("Инициализация криптоплагина %1: %2")
                                   .arg(plugin->Name, plugin->SignInFailure));
                }
                return false;
            }
        }
        TfrmSignInit dialog(plugin->Id);
        if (batch) {
            dialog.edUser->setText(BatchCryptoUser);
            dialog.edPassw->setText(BatchCryptoPassword);
            dialog.btOkClick(true);
        } else {
            dialog.prepare(plugin->Info, plugin->LoginKind);
            const KeyDialogStands standing;
            if (const SignInDialogHook &hook = dialogHook()) {
                if (hook(dialog))
                    dialog.btOkClick();
                else
                    dialog.reject();
            } else {
                AskingCursor arrow;
                dialog.exec();
            }
        }
        if (dialog.result() != QDialog::Accepted) {
            plugin->SignInFailure = batch ? QStringLiteral("идентификатор ключа не допущен")
                                          : QStringLiteral("ввод ключа отменен");
            return false;
        }
        user = dialog.edUser->text();
        password = dialog.edPassw->text();
        dialog.edPassw->clear();
    }
    const QByteArray userText = TextToAnsi(user);
    QByteArray passwordText = TextToAnsi(password);
    WipeSecret(password);
    QString message;
    {
        CryptPluginLock guard(*plugin);
        const int32_t rc = plugin->CryptUp(userText.constData(), passwordText.constData());
        WipeSecret(passwordText);
        plugin->SignedIn = rc == 0;
        if (plugin->SignedIn) {
            plugin->UserText = user;
            plugin->SignatureBuffer = QByteArray(plugin->SignatureSize, '\0');
            plugin->KeyIdBuffer = QByteArray(plugin->KeyIdSize, '\0');
            qstrncpy(plugin->KeyIdBuffer.data(), "null", plugin->KeyIdBuffer.size());
            // The key the program starts its exchange with stays the installation's there for
            // the run: the peers encipher for it and check its signatures, whoever signs on
            // again later with his own key for his documents.
            if (plugin->NodeKeep && !plugin->NodeKept)
                plugin->NodeKept = plugin->NodeKeep() == 0;
        } else {
            message = plugin->ErrorText(rc);
        }
    }
    if (!plugin->SignedIn) {
        plugin->SignInFailure = message.trimmed().isEmpty()
                                    ? QStringLiteral("ключ не открыт")
                                    : QStringLiteral("ключ не открыт: ") + message.trimmed();
        if (!unattended || saidUnattended().value(plugin->Name) != plugin->SignInFailure) {
            if (unattended)
                saidUnattended().insert(plugin->Name, plugin->SignInFailure);
            reportSignIn(unattended, message);
        }
    } else {
        saidUnattended().remove(plugin->Name);
    }
    return plugin->SignedIn;
}

} // namespace

SignInRound::SignInRound() {
    static quint64 rounds = 0;
    Round &r = currentRound();
    if (r.depth++ == 0)
        r.serial = ++rounds;
}

quint64 SignRoundSerial() {
    const Round &r = currentRound();
    return r.depth > 0 ? r.serial : 0;
}

SignInRound::~SignInRound() {
    Round &r = currentRound();
    if (--r.depth > 0)
        return;
    // What holds at every round (a key dialog cancelled, documents waiting for it) is said once,
    // and again when the cause or the number of documents changes or after a round without it.
    static QSet<QString> toldBefore;
    QSet<QString> told;
    for (qsizetype i = 0; i < r.causes.size(); ++i) {
        const QString key = QString::number(r.documents.at(i).size()) + u' ' + r.causes.at(i);
        told.insert(key);
        if (!toldBefore.contains(key))
            logUnjudged(r.causes.at(i), int(r.documents.at(i).size()));
    }
    toldBefore = std::move(told);
    r = Round{};
}

void NoteUnjudgedSignatures(const SignCheck &check) {
    Round &r = currentRound();
    const QString cause = check.cause.isEmpty() ? check.text : check.cause;
    if (r.depth == 0) {
        logUnjudged(cause, 1);
        return;
    }
    const qsizetype at = r.causes.indexOf(cause);
    if (at >= 0) {
        r.documents[at].insert(check.text);
        return;
    }
    r.causes << cause;
    r.documents << QSet<QString>{check.text};
}

void SetSignInDialogHook(SignInDialogHook hook) {
    dialogHook() = std::move(hook);
}

bool InitCryptPlugin(CryptPlugin *plugin, bool batch) {
    if (!plugin || !plugin->Library)
        return false;
    if (plugin->SignedIn)
        return true;
    if (signInsWithheld() > 0)
        return false;
    // Within a round a key that did not open, or whose dialog was cancelled, is not asked again.
    Round &r = currentRound();
    if (r.depth > 0 && std::find(r.refused.begin(), r.refused.end(), plugin) != r.refused.end())
        return false;
    if (signIn(plugin, batch)) {
        plugin->SignInFailure.clear();
        return true;
    }
    if (r.depth > 0)
        r.refused.push_back(plugin);
    return false;
}

bool CheckActiveCryptPlugin() {
    if (ActiveCryptPlugin && ActiveCryptPlugin->Library)
        return ActiveCryptPlugin->SignedIn || InitCryptPlugin(ActiveCryptPlugin, BatchSignIn);
    const QString text = QStringLiteral("Криптоплагин не загружен!");
    if (BatchSignIn)
        LogMessage(text);
    else
        MessageOrLog(text, QStringLiteral("Ошибка"), MbIconError);
    return false;
}

quint64 KeyDialogWaiting() {
    return keyDialogs().standing > 0 ? keyDialogs().shown : 0;
}

bool ExchangeKeyReady() {
    const CryptPlugin *p = ActiveCryptPlugin;
    return p && p->Library && (p->NodeKept || p->SignedIn);
}

bool InitAllCryptPlugins() {
    for (const auto &p : CryptPlugins) {
        if (!InitCryptPlugin(p.get(), false))
            return false;
        if (p->MacroModule.isEmpty())
            continue;
        const CryptMacroCompiler &compile = macroCompiler();
        if (!compile || !compile(p->MacroModule)) {
            LogMessage(
                QStringLiteral("Инициализация плагина %1: ошибка компиляции макрофайла %2.mac")
                    .arg(p->Name, p->MacroModule));
            return false;
        }
    }
    return true;
}

void SignOutActiveCryptPlugin() {
    if (ActiveCryptPlugin && ActiveCryptPlugin->SignedIn)
        ActiveCryptPlugin->SignOut();
}

void SignOutCryptPlugins() {
    for (const auto &p : CryptPlugins) {
        if (p->SignedIn)
            p->SignOut();
    }
}

SignInWithheld::SignInWithheld() {
    ++signInsWithheld();
}

SignInWithheld::~SignInWithheld() {
    --signInsWithheld();
}

void SetCryptMacroCompiler(CryptMacroCompiler compiler) {
    macroCompiler() = std::move(compiler);
}

// The demo content of a new installation; rows that exist already are kept.
#include "server.h"
#include "serverutil.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dberror.h"
#include "db/dialect.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"
#include "documents/documents.h"
#include "opensslkeys.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace server {

using detail::qualified;

namespace {

const QString AdminNick = QStringLiteral("admin");
const QString PaymentTable = QStringLiteral("PAYM");
constexpr int PaymentFormCode = 1;
// The base form of the payments: the root of the payment form's chain, whose fields travel in
// the fixed head of the exchange record; the payment form's own fields marked for sending
// travel after it.
constexpr int PaymentBaseFormCode = 100;
const QString PaymentBaseFormText = QStringLiteral("Основа платежных документов");
constexpr int EscapeBookCode = 1, BankBookCode = 2, CurrencyBookCode = 3, PurposeBookCode = 4;
// The payment form's macro module and the procedure that starts a new payment.
const QString PaymentMacro = QStringLiteral("PAYMENT");
const QString PaymentInit = QStringLiteral("Init");
// The module and procedure that lay a payment out as a payment order for the output viewer.
const QString PrintMacro = QStringLiteral("PAYORDER");
const QString PrintProc = QStringLiteral("Print");
// The clerk's list of the payments he enters and signs.
const QString EntryList = QStringLiteral("Ввод документов");
// Rights of the demo's menu items and lists.
constexpr int RightDocuments = 200, RightEntry = 201, RightPosting = 202, RightVisa = 203,
              RightReferences = 204, RightCorrection = 205;

struct Coded {
    int code;
    const char *text;
};

// The settings tree: keys under the default root and under its sections.
struct SetupKey {
    const char *section; // nullptr: directly under the root
    const char *name;
    const char *value; // a relative directory for the directory keys
    bool directory;
};

const SetupKey SetupKeys[] = {
    {nullptr, "SLEEPTIME", "0", false},
    {nullptr, "KAVCODEPAGE", "866", false},
    {nullptr, "NOINTERNALRECODING", "1", false},
    {nullptr, "PERIODCACHCLEARING", "23", false},
    {nullptr, "CRYPTONAME", "C_OPENSSL", false},
    {nullptr, "ARMS", "1", false},
    {nullptr, "OWNNODE", "1", false},
    {nullptr, "MODULENAME", "Tarvoltine", false},
    {nullptr, "OWNNAME", "Демонстрационная установка", false},
    {nullptr, "NEEDCHKSGN", "1", false},
    {nullptr, "NEEDCHKKEY", "1", false},
    {nullptr, "SYSINPUT", "0", false},
    {nullptr, "FIELDVERSION", "VERSIONREC", false},
    {nullptr, "ALIVETIMEOUT", "60", false},
    {"Каталоги", "LOGSDIR", "Logs", true},
    {"Каталоги", "EMGLOGSDIR", "EmgLogs", true},
    {"Каталоги", "DAILYDIR", "Daily", true},
    {"Каталоги", "PLUGINDIR", "Plugins", true},
    {"Каталоги", "MACRODIR", "Macro", true},
    {"Каталоги", "TEMPDIR", "Temp", true},
    {"Каталоги", "ARCHDIR", "Arch", true},
    {"Каталоги", "ERRORHDIR", "Error", true},
    {"АБС", "NOFERROWIN", "1", false},
    {"АБС", "FRNABS", "0", false},
    {"Протоколирование", "LOGREPCOUNT", "10", false},
    {"Протоколирование", "LOGREPDELAY", "250", false},
    {"Протоколирование", "DAILY", "0", false},
    {"Протоколирование", "DBLOGS", "0", false},
    {"Протоколирование", "FULLTRACE", "0", false},
    {"Протоколирование", "EXCEPTBATCH", "", false},
    {"Протоколирование", "DISABLEAUDIT", "0", false},
    {"Печать", "PRINTER", "", false},
    {"Печать", "PLAINPRINT", "0", false},
    {"Печать", "NOPLAINFONT", "", false},
    {"Макросы", "MACROBEFOREARM", "", false},
    {"Макросы", "MACRODURINGARM", "", false},
    {"Макросы", "MACROAFTERARM", "", false},
    {"Макросы", "MACRODAYOPEN", "", false},
    {"Макросы", "MACRODAYCLOSE", "", false},
    {"Сервер IP", "HOSTPORT", "0", false},
    {"Сервер IP", "MAX_THREADS", "20", false},
    {"Обмен с узлами", "IPREADTIMEOUT", "60", false},
    {"Обмен с узлами", "MAX_SEANS_RECS", "1000", false},
    {"Обмен с узлами", "SEANSREPDELAY", "1800", false},
};

const Coded Rights[] = {
    {10, "Администрирование пользователей"},
    {90, "Отключение сессий БД"},
    {130, "Запуск фоновой обработки"},
    {140, "Настройки"},
    {141, "Настройки системы"},
    {142, "Корсчета"},
    {143, "Шлюз"},
    {144, "Бизнес-правила"},
    {145, "Настройка меню"},
    {146, "Параметры системного меню"},
    {147, "Шаги"},
    {148, "Получаемые записи"},
    {149, "Формы документов"},
    {150, "Формы справочников"},
    {160, "Открытие дня"},
    {170, "Закрытие дня"},
    {180, "Отладка макросов и трассировка сессии"},
    {RightDocuments, "Платежные документы"},
    {RightEntry, "Ввод документов"},
    {RightPosting, "Проводка документов"},
    {RightVisa, "Визирование документов"},
    {RightReferences, "Справочники"},
    {RightCorrection, "Исправление подписанных и проведенных документов"},
};

constexpr int ClerkRoleCode = 1, ControllerRoleCode = 2, AdminRoleCode = 3, SecurityRoleCode = 4;
const Coded Roles[] = {{ClerkRoleCode, "Операционист"},
                       {ControllerRoleCode, "Контролер"},
                       {AdminRoleCode, "Администратор"},
                       {SecurityRoleCode, "Администратор безопасности"}};

// The rights each role grants (UROLERIGHT); the administrator's role grants every right.
struct RoleRights {
    int role;
    QList<int> rights;
};
const RoleRights RoleGrants[] = {
    {ClerkRoleCode, {130, RightDocuments, RightEntry, RightReferences}},
    {ControllerRoleCode, {130, 160, 170, RightDocuments, RightPosting, RightVisa, RightReferences}},
    {SecurityRoleCode, {10}},
};

// The users of a bank's day besides the administrator, each with a password of his own (given
// to the installer or made at random). The security officer administers users and nothing else:
// his role's right 10 makes him a user administrator, and he holds no administrator flag.
struct DemoUser {
    const char *nick, *name;
    int role;
    bool admin;
};
const DemoUser DemoUsers[] = {
    {"oper", "Операционист", ClerkRoleCode, false},
    {"kontr", "Контролер", ControllerRoleCode, false},
    {"security", "Администратор безопасности", SecurityRoleCode, false},
};

const Coded MenuActions[] = {
    {1, "Список документов"},
    {2, "Список документов состояния"},
    {3, "Список виз"},
    {4, "Позиционирование"},
    {5, "Резерв 5"},
    {6, "Резерв 6"},
    {7, "Резерв 7"},
    {10, "Макрос"},
    {20, "Справочник"},
    {21, "Связанный справочник"},
    {22, "Зависимые документы"},
    {23, "Главный документ"},
    {24, "Связанные документы"},
    {99, "Разделитель"},
};

constexpr int Shift = 0x800, Ctrl = 0x1000, Alt = 0x2000;
const Coded HotKeys[] = {
    {0x2D, "Ins"},
    {0x2E, "Del"},
    {0x71, "F2"},
    {0x72, "F3"},
    {0x73, "F4"},
    {0x74, "F5"},
    {0x76, "F7"},
    {0x77, "F8"},
    {Ctrl + 0x74, "Ctrl+F5"},
    {Ctrl + 0x4E, "Ctrl+N"},
    {Shift + 0x74, "Shift+F5"},
    {Alt + 0x58, "Alt+X"},
};

const Coded FieldTypes[] = {
    {1, "Строка"}, {2, "Целое"}, {4, "Сумма"},      {5, "Дата"},  {6, "Время"}, {7, "Число"},
    {8, "Флажок"}, {9, "DATE"},  {10, "TIMESTAMP"}, {11, "CLOB"}, {12, "BLOB"}, {13, "XMLTYPE"},
};

const Coded ContainerKinds[] = {
    {1, "Панель"},         {2, "Закладка"},           {3, "Группа"},
    {4, "Группа (рамка)"}, {5, "Группа (заголовок)"}, {7, "Группа с переключателями"},
};

constexpr int StateEntered = 1, StateControl = 2, StatePosted = 3, StateVisa = 4,
              StateSignError = 5, StateToSend = 6, StateSent = 7, StateDelivered = 8,
              StateRefused = 9, StateReceived = 10, StateChecked = 11;
const Coded States[] = {
    {StateEntered, "Введен"},      {StateControl, "На контроле"},       {StatePosted, "Проведен"},
    {StateVisa, "На визировании"}, {StateSignError, "Ошибка подписи"},  {StateToSend, "К отправке"},
    {StateSent, "Отправлен"},      {StateDelivered, "Доставлен"},       {StateRefused, "Отказан"},
    {StateReceived, "Принят"},     {StateChecked, "Подпись проверена"},
};

// The class of the demo's payments, which travels with each of them to another installation.
const Coded PaymentClass = {1, "Платеж клиента"};

// Reception rules: what the records of another installation of the demo mean here. Its payments
// ("D") arrive into "Принят", its extensions ("E") join them, and its receipts ("K") move the
// payments sent there from "Отправлен" to "Доставлен".
constexpr int ReceptionDocument = 1, ReceptionReceipt = 2, ReceptionExtension = 10;
const char *const DocumentLetter = "D";
const char *const ExtensionLetter = "E";
const char *const ReceiptLetter = "K";

// Reception classes of received data records.
const Coded ReceptionClasses[] = {
    {ReceptionDocument, "Документ"},    {ReceptionReceipt, "Квитанция"}, {3, "Извещение"},
    {ReceptionExtension, "Расширение"}, {20, "Произвольная запись"},
};

const Coded Errors[] = {
    {1001, "Несоответствие количества полей переменной части"},
    {1002, "Несоответствие размера полей переменной части"},
    {1003, "Ошибка разбора полей переменной части"},
    {1101, "Ошибка проводки документа"},
};

constexpr int KindVisaAnalysis = 1, KindChangeState = 2, KindSend = 201;
const Coded StepKinds[] = {
    {KindVisaAnalysis, "Анализ на визирование"},
    {KindChangeState, "Смена состояния"},
    {3, "Маршрутизация"},
    {4, "Хранимая процедура"},
    {10, "Макрос массовое выполнение"},
    {101, "Проводка"},
    {102, "Макрос документа"},
    {KindSend, "Отправка"},
};

// Account schemes of the posting step: the key is the code.
const Coded AccountKinds[] = {{1, "Корреспондентский счет"}, {2, "Счет ЛОРО"}};
const Coded BankCodeKinds[] = {{1, "БИК"}, {2, "SWIFT"}};

const Coded AccountSchemes[] = {
    {1, "Корсхема входа"},   {2, "Корсхема выхода"}, {3, "Счет суммы в валюте счета"},
    {4, "Счет плательщика"}, {5, "Счет получателя"},
};

const Coded EventTypes[] = {{20, "Ошибка выполнения макроса"}, {70, "Ошибка проверки подписи"}};

// Signature types of the payments; the payment form keeps its signatures in SIGN. The clerk's
// signature is the first; a payment moves on only with it.
const Coded SignatureTypes[] = {{1, "Первая подпись"}, {2, "Вторая подпись"}};
const Coded &ClerkSignature = SignatureTypes[0];

const char *const SystemGroups[] = {"Операции", "Настройки", "Справочники", "Администрирование",
                                    "Разное"};

// Columns of the payment form: shown in the lists, and placed on the card (in this order). The
// lists lead with the payment's node and its number there, the two numbers its card's title
// names it by ("1 / 14  Платежный документ").
const char *const ListColumns[] = {
    "NODEID",       "NODEPAYMENTID",   "ID_SSTATE", "NUMREFERDOC", "DATEREFERDOC", "AMOUNT",
    "PAYERACCOUNT", "RECEIVERACCOUNT", "VALUEDATE", "PRIORITY",    "INPUTDATE",    "ID_SERROR"};
const char *const CardColumns[] = {
    "NUMREFERDOC",    "DATEREFERDOC",    "AMOUNT",    "PAYERBANKID", "PAYERACCOUNT",
    "RECEIVERBANKID", "RECEIVERACCOUNT", "VALUEDATE", "PRIORITY",    "PURPOSE"};
// The order of the form's field list (ORDERFIELD): the list's columns and the card's fields as
// they are read, left to right and top down, so that Tab on the card goes as the eye does; the
// other columns follow in the table's order.
const char *const FieldOrder[] = {
    "NODEID",    "NODEPAYMENTID", "ID_SSTATE",    "NUMREFERDOC",    "DATEREFERDOC",
    "AMOUNT",    "PAYERBANKID",   "PAYERACCOUNT", "RECEIVERBANKID", "RECEIVERACCOUNT",
    "VALUEDATE", "PRIORITY",      "PURPOSE",      "INPUTDATE",      "ID_SERROR"};
const char *const RequiredColumns[] = {"NUMREFERDOC", "AMOUNT", "PAYERACCOUNT", "RECEIVERACCOUNT"};
const char *const DateColumns[] = {"DATEREFERDOC", "VALUEDATE"};
// Columns whose values a payment's signature covers: every requisite of the payment order (what
// moves the money and what it is for) and the payment's identity as it travels (the node that
// made it and its number there), so that the signature holds for this payment only. Each of
// them travels to another installation and is stored there as it was sent; a column of this
// installation's own routing does not.
const char *const SignedColumns[] = {
    "NODEID",          "NODEPAYMENTID", "AMOUNT",        "ID_SFI",         "PAYERACCOUNT",
    "RECEIVERACCOUNT", "PAYERBANKID",   "ID_STBICPAYER", "RECEIVERBANKID", "ID_STBICRECEIVER",
    "VALUEDATE",       "NUMREFERDOC",   "DATEREFERDOC",  "PRIORITY",       "PURPOSE"};
// Signed columns the fixed head of the exchange record does not carry: they travel after it, as
// the payment form's own fields under the base form.
const char *const SentColumns[] = {"PURPOSE"};
// Edit masks of the columns whose texts have a fixed length: a BIC of 9 digits, an account
// number of 20. Every position of these masks is required, so the signature holds these texts
// only at that length.
struct ColumnMask {
    const char *column;
    const char *mask;
};
const ColumnMask FixedMasks[] = {{"PAYERBANKID", "000000000;0;_"},
                                 {"RECEIVERBANKID", "000000000;0;_"},
                                 {"PAYERACCOUNT", "00000000000000000000;0;_"},
                                 {"RECEIVERACCOUNT", "00000000000000000000;0;_"}};

QString maskOf(const QString &column) {
    for (const ColumnMask &m : FixedMasks) {
        if (column == QLatin1String(m.column))
            return QLatin1String(m.mask);
    }
    return {};
}

// The demo's signing plug-in and the users who get a key in its key store (the key id is the
// login and a random tag, so that no two installations share one). The security officer
// administers users and signs nothing.
const QString SigningModule = QStringLiteral("C_OPENSSL");
const char *const SigningKeyUsers[] = {"admin", "oper", "kontr"};

template <std::size_t N> int indexIn(const char *const (&list)[N], const QString &name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == QLatin1String(list[i]))
            return int(i);
    }
    return -1;
}

// Field-type code of a storage column, as the form designer derives it.
int fieldTypeOf(const db::ColumnInfo &c) {
    if (indexIn(DateColumns, c.name) >= 0)
        return 5;
    if (c.type == QLatin1String("VARCHAR2") || c.type == QLatin1String("CHAR"))
        return 1;
    if (c.type == QLatin1String("NUMBER")) {
        if (c.precision == 32 && c.scale == 12)
            return 4;
        return c.scale == 0 ? 2 : 7;
    }
    if (c.type == QLatin1String("DATE"))
        return 9;
    if (c.type.startsWith(QLatin1String("TIMESTAMP")))
        return 10;
    if (c.type == QLatin1String("CLOB"))
        return 11;
    if (c.type == QLatin1String("BLOB"))
        return 12;
    return 7;
}

class DemoBuilder {
public:
    DemoBuilder(db::Session &s, const DemoOptions &o) : s_(s), o_(o) {}

    QList<DemoAccount> run() {
        startPasswordDigests();
        makeSettings();
        makeDay();
        readCatalogues();
        codedList(QStringLiteral("SEVENT"), EventTypes);
        codedList(QStringLiteral("SERROR"), Errors);
        states_ = codedList(QStringLiteral("SSTATE"), States);
        fieldTypes_ = codedList(QStringLiteral("STYPEFIELD"), FieldTypes);
        receptionClasses_ = codedList(QStringLiteral("SREC"), ReceptionClasses);
        paymentClass_ = coded(QStringLiteral("SPCLASS"), PaymentClass);
        codedList(QStringLiteral("SSIGN"), SignatureTypes);
        codedList(QStringLiteral("SGROUPITEM"), ContainerKinds);
        actions_ = codedList(QStringLiteral("SMENU"), MenuActions);
        hotKeys_ = codedList(QStringLiteral("SKEY"), HotKeys);
        makeUsersAndRights();
        makeSigningKeys();
        makePaymentForm();
        makeEscapeBook();
        makeMainMenu();
        makeSteps();
        makeReceptionRules();
        if (o_.network) {
            makeNetwork();
            makeCalendar();
        }
        makeReferenceBooks();
        makeDocuments();
        writeUsers();
        awaitSigningKeys();
        return accounts_;
    }

private:
    QString table(const char *name) const { return qualified(s_, QLatin1String(name)); }

    std::optional<qint64> lookup(const QString &sql, const QVariantMap &binds) {
        db::Query q(s_, sql);
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        if (!q.next())
            return std::nullopt;
        return q.field(0).toLongLong();
    }

    // The keys of values are column names as SQL writes them (a reserved word quoted). A key
    // column left out takes the next value of its sequence from the column's default.
    // With Key::Drawn the key column ID_<table> takes the next value of SEQUENCE_<table>.
    enum class Key { Given, Drawn };
    void insert(const QString &tableName, const QVariantMap &values, Key key = Key::Given) {
        addRow(tableName, values, {}, key);
    }

    // The row of insert(), added unless the table has one with the same values in the columns
    // of match (a column without a value: none in it): one statement that needs no answer, sent
    // without waiting for one.
    void insertMissing(const QString &tableName, const QVariantMap &values,
                       const QStringList &match, Key key = Key::Given) {
        addRow(tableName, values, match, key);
    }

    // The key of the row that has the values of the match columns: the row added, keyed by the
    // next value of the table's sequence, when there is none (one answered statement; *added
    // says so), else the key of the one there.
    qint64 keyedRow(const QString &tableName, const QVariantMap &values, const QStringList &match,
                    bool *added = nullptr) {
        const std::optional<qint64> made = addRow(tableName, values, match, Key::Drawn, true);
        if (added)
            *added = made.has_value();
        if (made)
            return *made;
        QVariantMap binds;
        const QString sql =
            QStringLiteral("select ID_%1 from %2 where %3")
                .arg(tableName, qualified(s_, tableName), sameValues(values, match, binds));
        return lookup(sql, binds).value();
    }

    // "A = :W0 and B is null ..." of the columns: each one's value in binds.
    static QString sameValues(const QVariantMap &values, const QStringList &columns,
                              QVariantMap &binds) {
        QStringList same;
        for (const QString &column : columns) {
            if (!values.contains(column)) {
                same << column + QStringLiteral(" is null");
                continue;
            }
            const QString bind = QStringLiteral("W%1").arg(binds.size());
            same << QStringLiteral("%1 = :%2").arg(column, bind);
            binds.insert(bind, values.value(column));
        }
        return same.join(QStringLiteral(" and "));
    }

    // insert() and the like: with match only when no row has the same values in those
    // columns; with returnKey the new row's key comes back (none when the row was there).
    std::optional<qint64> addRow(const QString &tableName, const QVariantMap &values,
                                 const QStringList &match, Key keyFrom, bool returnKey = false) {
        QStringList columns, binds;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            columns << it.key();
            binds << QStringLiteral(":V%1").arg(binds.size());
        }
        const QString key = QStringLiteral("ID_") + tableName;
        if (keyFrom == Key::Drawn) {
            columns << key;
            binds << QStringLiteral("nextval('SEQUENCE_%1')").arg(tableName);
        }
        const QString t = qualified(s_, tableName);
        QVariantMap matchBinds;
        QString sql =
            match.isEmpty()
                ? QStringLiteral("insert into %1 (%2) values (%3)")
                      .arg(t, columns.join(QStringLiteral(", ")), binds.join(QStringLiteral(", ")))
                : QStringLiteral("insert into %1 (%2) select %3 where not exists "
                                 "(select 1 from %1 where %4)")
                      .arg(t, columns.join(QStringLiteral(", ")), binds.join(QStringLiteral(", ")),
                           sameValues(values, match, matchBinds));
        if (returnKey)
            sql += QStringLiteral(" returning ") + key;
        db::Query q(s_, sql);
        int i = 0;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            q.bind(QStringLiteral("V%1").arg(i++), it.value());
        for (auto it = matchBinds.cbegin(); it != matchBinds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        if (returnKey && q.next())
            return q.field(0).toLongLong();
        return std::nullopt;
    }

    // count new keys of the table, drawn in one block.
    QList<qint64> drawKeys(const QString &tableName, int count) {
        return s_.dialect().nextSequenceValues(s_, QStringLiteral("SEQUENCE_") + tableName, count);
    }

    // Where the backend draws keys in blocks, the first of count keys of the table drawn in one
    // unbroken block; else (or when the block drawn has gaps) 0.
    qint64 firstOfBlock(const QString &tableName, int count) {
        if (!s_.dialect().drawsKeysInBlocks())
            return 0;
        const QList<qint64> keys = drawKeys(tableName, count);
        return !keys.isEmpty() && keys.last() - keys.first() == count - 1 ? keys.first() : 0;
    }

    // The keys of a catalogue's rows by CODE, read from the table once: the rows coded() adds
    // join them, and no other code of the demo writes these tables.
    QHash<int, qint64> &codesOf(const QString &tableName) {
        const auto found = codes_.find(tableName);
        if (found != codes_.end())
            return *found;
        QHash<int, qint64> &codes = codes_[tableName];
        const QString key = QStringLiteral("ID_") + tableName;
        db::Query q(s_, QStringLiteral("select CODE, %1 from %2 where CODE is not null order by %1")
                            .arg(key, qualified(s_, tableName)));
        q.execute();
        while (q.next()) {
            if (!codes.contains(q.field(0).toInt())) // the first key of a code
                codes.insert(q.field(0).toInt(), q.field(1).toLongLong());
        }
        return codes;
    }

    // The keys of a table's rows under the condition by a text column (the first key of each
    // text), read from the table once: the rows the demo adds join them, and no other code of
    // the demo writes these rows.
    QHash<QString, qint64> &namesOf(const QString &tableName, const QString &column,
                                    const QString &condition) {
        const auto found = names_.find(tableName);
        if (found != names_.end())
            return *found;
        QHash<QString, qint64> &names = names_[tableName];
        const QString key = QStringLiteral("ID_") + tableName;
        db::Query q(s_, QStringLiteral("select %1, %2 from %3 where %4 and %1 is not null order "
                                       "by %2")
                            .arg(column, key, qualified(s_, tableName), condition));
        q.execute();
        while (q.next()) {
            if (!names.contains(q.field(0).toString()))
                names.insert(q.field(0).toString(), q.field(1).toLongLong());
        }
        return names;
    }

    // Draws the keys of the named rows the table misses in one block, for takeKey() to give in
    // the order they are added.
    void reserveNamed(const QString &tableName, const QHash<QString, qint64> &names,
                      const QStringList &wanted) {
        QSet<QString> missing;
        for (const QString &name : wanted) {
            if (!names.contains(name))
                missing.insert(name);
        }
        if (missing.size() > 1)
            reservedKeys_[tableName] << drawKeys(tableName, int(missing.size()));
    }

    // The key of a row the demo adds: the next one reserved for the table, else drawn now.
    qint64 takeKey(const QString &tableName) {
        QList<qint64> &reserved = reservedKeys_[tableName];
        return reserved.isEmpty() ? detail::nextId(s_, tableName) : reserved.takeFirst();
    }

    // Every catalogue coded() keeps rows of, read by one statement for codesOf(), and the keys
    // of the rows of the demo's lists that they miss drawn in one block per catalogue (by one
    // statement), for coded() to take in the lists' order.
    void readCatalogues() {
        const struct {
            const char *name;
            std::span<const Coded> list;
            bool network = false; // made only with the correspondent network
        } catalogues[] = {{"SEVENT", EventTypes},
                          {"SERROR", Errors},
                          {"SSTATE", States},
                          {"STYPEFIELD", FieldTypes},
                          {"SREC", ReceptionClasses},
                          {"SPCLASS", {&PaymentClass, 1}},
                          {"SSIGN", SignatureTypes},
                          {"SGROUPITEM", ContainerKinds},
                          {"SMENU", MenuActions},
                          {"SKEY", HotKeys},
                          {"SRIGHT", Rights},
                          {"UROLE", Roles},
                          {"SSTEP", StepKinds},
                          {"SACC", AccountKinds, true},
                          {"STBIC", BankCodeKinds, true}};
        QStringList selects;
        for (const auto &[name, list, network] : catalogues) {
            selects << QStringLiteral("select '%1' as T, CODE, ID_%1 as ID from %2 where CODE is "
                                      "not null")
                           .arg(QLatin1String(name), table(name));
            codes_[QLatin1String(name)];
        }
        db::Query q(s_, QStringLiteral("select T, CODE, ID from (%1) c order by T, ID")
                            .arg(selects.join(QStringLiteral(" union all "))));
        q.execute();
        while (q.next()) {
            QHash<int, qint64> &codes = codes_[q.field(0).toString()];
            if (!codes.contains(q.field(1).toInt())) // the first key of a code
                codes.insert(q.field(1).toInt(), q.field(2).toLongLong());
        }
        QStringList tables;
        QList<std::pair<QString, int>> blocks;
        for (const auto &[name, list, network] : catalogues) {
            if (network && !o_.network)
                continue;
            const QHash<int, qint64> &codes = codes_[QLatin1String(name)];
            QSet<int> missing;
            for (const Coded &c : list) {
                if (!codes.contains(c.code))
                    missing.insert(c.code);
            }
            if (!missing.isEmpty()) {
                tables << QLatin1String(name);
                blocks.append(
                    {QStringLiteral("SEQUENCE_") + QLatin1String(name), int(missing.size())});
            }
        }
        const QList<QList<qint64>> keys = s_.dialect().nextSequenceValues(s_, blocks);
        for (qsizetype i = 0; i < tables.size(); ++i)
            reservedKeys_[tables.at(i)] << keys.at(i);
    }

    // The rows of a list by CODE (coded()): the keys by code.
    QHash<int, qint64> codedList(const QString &tableName, std::span<const Coded> list) {
        QHash<int, qint64> ids;
        for (const Coded &c : list)
            ids[c.code] = coded(tableName, c);
        return ids;
    }

    // A catalogue row by CODE: its key, made when missing.
    qint64 coded(const QString &tableName, const Coded &c, bool *created = nullptr) {
        const QString key = QStringLiteral("ID_") + tableName;
        if (created)
            *created = false;
        QHash<int, qint64> &codes = codesOf(tableName);
        if (const auto found = codes.constFind(c.code); found != codes.cend())
            return *found;
        const qint64 id = takeKey(tableName);
        insert(tableName, {{key, id},
                           {QStringLiteral("CODE"), c.code},
                           {QStringLiteral("TEXT"), QString::fromUtf8(c.text)}});
        codes.insert(c.code, id);
        if (created)
            *created = true;
        return id;
    }

    static QString settingName(std::optional<qint64> owner, const QString &name) {
        return (owner ? QString::number(*owner) : QString()) + u'/' + name;
    }

    // The key of the settings' row of the name under owner (none: at the top), when there is one.
    std::optional<qint64> setting(std::optional<qint64> owner, const QString &name) const {
        const auto found = settings_.constFind(settingName(owner, name));
        if (found == settings_.cend())
            return std::nullopt;
        return *found;
    }

    qint64 setupRow(std::optional<qint64> owner, int code, const QString &name,
                    const QString &value) {
        if (const auto id = setting(owner, name))
            return *id;
        const qint64 id = takeKey(QStringLiteral("SETUP"));
        QVariantMap row{{QStringLiteral("ID_SETUP"), id},
                        {QStringLiteral("CODE"), code},
                        {QStringLiteral("NAME"), name},
                        {QStringLiteral("VALUE"), value}};
        if (owner)
            row.insert(QStringLiteral("ID_SETUPOWN"), *owner);
        insert(QStringLiteral("SETUP"), row);
        settings_.insert(settingName(owner, name), id);
        return id;
    }

    // The settings' rows read once (the first key of each owner and name), and the keys of the
    // rows makeSettings() adds drawn in one block.
    void readSettings(const QString &rootName) {
        db::Query q(s_, QStringLiteral("select ID_SETUP, ID_SETUPOWN, NAME, VALUE from %1 where "
                                       "NAME is not null order by ID_SETUP")
                            .arg(table("SETUP")));
        q.execute();
        while (q.next()) {
            const std::optional<qint64> owner =
                q.field(1).isNull() ? std::nullopt : std::optional(q.field(1).toLongLong());
            if (!ownNode_ && q.field(2).toString() == QLatin1String("OWNNODE"))
                ownNode_ = q.field(3).toInt();
            const QString name = settingName(owner, q.field(2).toString());
            if (!settings_.contains(name))
                settings_.insert(name, q.field(0).toLongLong());
        }
        const std::optional<qint64> root = setting(std::nullopt, rootName);
        int missing = root ? 0 : 1;
        QHash<QString, std::optional<qint64>> sections; // none: made by this run
        for (const SetupKey &k : SetupKeys) {
            std::optional<qint64> owner = root;
            if (k.section) {
                const QString section = QString::fromUtf8(k.section);
                if (!sections.contains(section)) {
                    sections.insert(section, root ? setting(root, section) : std::nullopt);
                    if (!sections.value(section))
                        ++missing;
                }
                owner = sections.value(section);
            }
            if (!owner || !setting(owner, QString::fromLatin1(k.name)))
                ++missing;
        }
        if (missing > 1)
            reservedKeys_[QStringLiteral("SETUP")] << drawKeys(QStringLiteral("SETUP"), missing);
    }

    void makeSettings() {
        const QString rootName = QStringLiteral("Настройки инициализации");
        readSettings(rootName);
        const qint64 root = setupRow(std::nullopt, 1, rootName, {});
        QMap<QString, qint64> sections;
        int code = 0;
        for (const SetupKey &k : SetupKeys) {
            ++code;
            std::optional<qint64> owner = root;
            if (k.section) {
                const QString section = QString::fromUtf8(k.section);
                if (!sections.contains(section))
                    sections[section] = setupRow(root, 100 + sections.size(), section, {});
                owner = sections[section];
            }
            QString value = QString::fromUtf8(k.value);
            if (qstrcmp(k.name, "OWNNODE") == 0) {
                value = QString::number(o_.ownNode);
                if (!ownNode_) // the first node row of the settings: this one
                    ownNode_ = o_.ownNode;
            }
            if (k.directory) {
                value = QDir(o_.installDir).absoluteFilePath(value);
                if (!detail::makeOwnerOnlyPath(value))
                    throw AppError(QStringLiteral("Не удалось создать каталог ") + value);
                if (qstrcmp(k.name, "PLUGINDIR") == 0) {
                    copyShippedPlugins(value);
                    pluginDir_ = value;
                }
                if (qstrcmp(k.name, "MACRODIR") == 0)
                    copyDemoMacros(value);
            }
            setupRow(owner, code, QString::fromLatin1(k.name), value);
        }
    }

    // The crypto plug-ins built with the program go into the installation's plug-in directory,
    // so that a new installation can sign at once.
    static void copyShippedPlugins(const QString &target) {
        const QDir shipped(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins"));
        for (const QString &name : shipped.entryList({QStringLiteral("*.so")}, QDir::Files)) {
            const QString to = QDir(target).filePath(name);
            if (!QFile::exists(to) && !QFile::copy(shipped.filePath(name), to))
                throw AppError(QStringLiteral("Не удалось скопировать модуль ") + name +
                               QStringLiteral(" в каталог ") + target);
        }
    }

    // The demo's macro modules (a payment's start and its print, the calendar) go into the
    // macro directory in the macros' code page 866 (they are kept in UTF-8); a module already
    // there is kept, so each is written whole or not at all: one cut short by an installer
    // killed half-way would stay so through every later run.
    static void copyDemoMacros(const QString &target) {
        const QDir shipped(QStringLiteral(":/server/macro"));
        for (const QString &name : shipped.entryList(QDir::Files)) {
            const QString to = QDir(target).filePath(name);
            if (QFile::exists(to))
                continue;
            QFile from(shipped.filePath(name));
            QSaveFile file(to);
            const bool copied =
                from.open(QIODevice::ReadOnly) && file.open(QIODevice::WriteOnly) &&
                file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                file.write(TextToOem(QString::fromUtf8(from.readAll()))) >= 0 && file.commit();
            if (!copied)
                throw AppError(QStringLiteral("Не удалось скопировать макрос ") + name +
                               QStringLiteral(" в каталог ") + target);
        }
    }

    void makeDay() {
        if (lookup(QStringLiteral("select count(*) from %1").arg(table("DATES")), {}).value_or(0) >
            0)
            return;
        insert(QStringLiteral("DATES"),
               {{QStringLiteral("DATES"), QDate::currentDate()},
                {QStringLiteral("ISV"), 0},
                {QStringLiteral("ISZ"), 0},
                {QStringLiteral("ISBLK"), 0}},
               Key::Drawn);
    }

    // The administrator's password, asked for when it was not given.
    QString adminPassword() {
        QString password = o_.adminPassword;
        if (password.isEmpty() && o_.askPassword)
            password = o_.askPassword();
        if (password.isEmpty())
            throw AppError(QStringLiteral("Не задан пароль администратора"));
        passwords_[AdminNick] = password;
        return password;
    }

    // A password for a demo user nobody gave one: twelve letters and digits that cannot be
    // taken for one another.
    static QString randomPassword() {
        static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY345679";
        QString password;
        for (int i = 0; i < 12; ++i)
            password += QLatin1Char(
                alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
        return password;
    }

    // Grants the administrator the rights he does not hold yet, their keys drawn in one block.
    void grant(const QList<qint64> &rights) {
        db::Query q(s_, QStringLiteral("select ID_SRIGHT from %1 where USERNICK = :NICK and "
                                       "ID_SRIGHT is not null")
                            .arg(table("URIGHT")));
        q.bind(QStringLiteral("NICK"), AdminNick);
        q.execute();
        QSet<qint64> held;
        while (q.next())
            held.insert(q.field(0).toLongLong());
        QList<qint64> missing;
        for (qint64 right : rights) {
            if (!held.contains(right)) {
                held.insert(right);
                missing << right;
            }
        }
        const QList<qint64> keys = drawKeys(QStringLiteral("URIGHT"), int(missing.size()));
        for (qsizetype i = 0; i < missing.size(); ++i)
            insert(QStringLiteral("URIGHT"), {{QStringLiteral("ID_URIGHT"), keys.at(i)},
                                              {QStringLiteral("USERNICK"), AdminNick},
                                              {QStringLiteral("ID_SRIGHT"), missing.at(i)}});
    }

    // The administrator holds every right of the demo and the administrator's role; rights
    // that an older installation lacked are granted to him as they are added.
    void makeUsersAndRights() {
        const bool adminExists = users_.contains(AdminNick);
        QList<qint64> toGrant;
        for (const Coded &c : Rights) {
            bool created = false;
            const qint64 id = coded(QStringLiteral("SRIGHT"), c, &created);
            rights_[c.code] = id;
            if (created || !adminExists)
                toGrant << id;
        }
        QHash<int, qint64> &roles = roles_;
        for (const Coded &c : Roles)
            roles[c.code] = coded(QStringLiteral("UROLE"), c);
        QList<std::pair<qint64, qint64>> grants; // role, right
        for (const Coded &c : Rights)
            grants.append({roles.value(AdminRoleCode), coded(QStringLiteral("SRIGHT"), c)});
        for (const RoleRights &r : RoleGrants) {
            for (int code : r.rights)
                grants.append({roles.value(r.role), coded(QStringLiteral("SRIGHT"), {code, ""})});
        }
        roleGrants(grants);
        if (adminExists) {
            if (!o_.adminPassword.isEmpty())
                passwords_[AdminNick] = o_.adminPassword;
        } else {
            user(AdminNick, QStringLiteral("Администратор"), AdminRoleCode, true, adminPassword());
        }
        grant(toGrant);
        for (const DemoUser &u : DemoUsers) {
            const QString nick = QString::fromLatin1(u.nick);
            if (!users_.contains(nick))
                user(nick, QString::fromUtf8(u.name), u.role, u.admin, passwords_.value(nick));
        }
    }

    // The users the registry has, and the passwords of the demo users this run makes (given,
    // else made): their digests, a hundred thousand rounds each, are worked out on threads of
    // their own while the rows before the users' go to the server. The administrator's too when
    // his password was given.
    void startPasswordDigests() {
        db::Query q(s_, QStringLiteral("select USERNICK from %1").arg(table("USERS")));
        q.execute();
        while (q.next())
            users_.insert(q.field(0).toString());
        if (!users_.contains(AdminNick) && !o_.adminPassword.isEmpty())
            startDigest(AdminNick, o_.adminPassword);
        for (const DemoUser &u : DemoUsers) {
            const QString nick = QString::fromLatin1(u.nick);
            if (users_.contains(nick))
                continue;
            QString password = o_.userPasswords.value(nick);
            if (password.isEmpty()) {
                password = randomPassword();
                account(nick).password = password;
            }
            passwords_[nick] = password;
            startDigest(nick, password);
        }
    }

    void startDigest(const QString &nick, const QString &password) {
        digests_.emplace(
            nick, std::async(std::launch::async, [password] { return PasswordDigest(password); }));
    }

    // A user administrator of an older installation held the administrator flag only to reach
    // the user administration; his right makes him one now, and the flag would make him an
    // administrator. Whoever holds the flag and right 10 alone loses the flag. The users this
    // run makes hold the flag only as the administrator, with every right.
    void clearUserAdministratorsFlags() {
        if (users_.isEmpty())
            return;
        const QSet<qint64> userAdministration{rights_.value(10)};
        QStringList flagged;
        {
            db::Query q(
                s_, QStringLiteral("select USERNICK from %1 where SEEK <> 0").arg(table("USERS")));
            q.execute();
            while (q.next())
                flagged << q.field(0).toString();
        }
        for (const QString &nick : flagged) {
            if (!users_.contains(nick) || detail::rightsOfUser(s_, nick) != userAdministration)
                continue;
            db::Query q(s_, QStringLiteral("update %1 set SEEK = 0 where USERNICK = :NICK")
                                .arg(table("USERS")));
            q.bind(QStringLiteral("NICK"), nick);
            q.execute();
        }
    }

    // The account reported for the user, added at its first mention.
    DemoAccount &account(const QString &nick) {
        for (DemoAccount &a : accounts_) {
            if (a.nick == nick)
                return a;
        }
        accounts_.append({nick, {}, {}});
        return accounts_.last();
    }

    // The digest of the user's password as USERS.PAROL keeps it: the one startPasswordDigests
    // began for him, else made now.
    QString passwordDigest(const QString &nick, const QString &password) {
        const auto started = digests_.find(nick);
        const QString digest =
            started != digests_.end() ? started->second.get() : PasswordDigest(password);
        if (digest.isEmpty())
            throw AppError(QStringLiteral("Пароль администратора содержит недопустимые символы"));
        return digest;
    }

    // A user of the own registry with one role: the role now, his USERS row by writeUsers().
    void user(const QString &nick, const QString &name, int role, bool admin,
              const QString &password) {
        newUsers_.append({nick, name, password, admin});
        insert(QStringLiteral("USERROLE"), {{QStringLiteral("USERNICK"), nick},
                                            {QStringLiteral("ID_UROLE"), roles_.value(role)}});
    }

    // The USERS rows of the users this run made, last of the demo's rows: their password
    // digests have had the time of every row before to be worked out. Their keys come in one
    // block.
    void writeUsers() {
        const QList<qint64> keys = drawKeys(QStringLiteral("USERS"), int(newUsers_.size()));
        for (qsizetype i = 0; i < newUsers_.size(); ++i) {
            const NewUser &u = newUsers_.at(i);
            insert(QStringLiteral("USERS"),
                   {{QStringLiteral("ID_USERS"), keys.at(i)},
                    {QStringLiteral("USERNICK"), u.nick},
                    {QStringLiteral("USERNAME"), u.name},
                    {QStringLiteral("PAROL"), passwordDigest(u.nick, u.password)},
                    {QStringLiteral("SEEK"), u.admin ? 1 : 0}});
        }
        clearUserAdministratorsFlags();
    }

    // The SKEY row of a key code, null for none.
    QVariant hotKey(int code) const { return code ? QVariant(hotKeys_.value(code)) : QVariant(); }

    // The roles' rights (role, right) that are not granted yet, their keys drawn in one block.
    void roleGrants(const QList<std::pair<qint64, qint64>> &grants) {
        db::Query q(s_, QStringLiteral("select ID_UROLE, ID_SRIGHT from %1 where ID_UROLE is not "
                                       "null and ID_SRIGHT is not null")
                            .arg(table("UROLERIGHT")));
        q.execute();
        QSet<std::pair<qint64, qint64>> held;
        while (q.next())
            held.insert({q.field(0).toLongLong(), q.field(1).toLongLong()});
        QList<std::pair<qint64, qint64>> missing;
        for (const auto &g : grants) {
            if (!held.contains(g)) {
                held.insert(g);
                missing << g;
            }
        }
        const QList<qint64> keys = drawKeys(QStringLiteral("UROLERIGHT"), int(missing.size()));
        for (qsizetype i = 0; i < missing.size(); ++i)
            insert(QStringLiteral("UROLERIGHT"),
                   {{QStringLiteral("ID_UROLERIGHT"), keys.at(i)},
                    {QStringLiteral("ID_UROLE"), missing.at(i).first},
                    {QStringLiteral("ID_SRIGHT"), missing.at(i).second}});
    }

    qint64 storageTable(const QString &name) {
        return keyedRow(QStringLiteral("NTABLE"), {{QStringLiteral("NAME"), name}},
                        {QStringLiteral("NAME")});
    }

    // A table's columns as the dictionary has them, read once: the demo changes no table.
    const QVector<db::ColumnInfo> &columnsOf(const QString &tableName) {
        auto found = columns_.find(tableName);
        if (found == columns_.end())
            found = columns_.insert(tableName, db::Dictionary(s_).columns(tableName));
        return *found;
    }

    // The foreign keys of the payment table, read once.
    const QVector<db::ForeignKey> &paymentKeys() {
        if (!paymentKeys_)
            paymentKeys_ = db::Dictionary(s_).foreignKeys(PaymentTable);
        return *paymentKeys_;
    }

    // The base form of the payments over PAYM, keeping the documents' signatures and files:
    // the root of the payment form's chain.
    qint64 paymentBaseForm(qint64 ntable, const QVariant &signTable, const QVariant &fileTable,
                           bool *added) {
        return keyedRow(QStringLiteral("NFORM"),
                        {{QStringLiteral("CODE"), PaymentBaseFormCode},
                         {QStringLiteral("TEXT"), PaymentBaseFormText},
                         {QStringLiteral("ID_NTABLE"), ntable},
                         {QStringLiteral("TABFILE"), fileTable},
                         {QStringLiteral("TABSIGN"), signTable}},
                        {QStringLiteral("CODE")}, added);
    }

    // The payment form over PAYM, a child of the base form of the payments, with one own field
    // per column of the table (as the form designer's synchronisation leaves it); foreign-key
    // columns show a column of the referenced table.
    void makePaymentForm() {
        const qint64 ntable = storageTable(PaymentTable);
        const QVector<db::ColumnInfo> &columns = columnsOf(PaymentTable);
        const int cardCount = int(std::size(CardColumns));
        bool added = false;
        paymentForm_ = keyedRow(QStringLiteral("NFORM"),
                                {{QStringLiteral("CODE"), PaymentFormCode},
                                 {QStringLiteral("TEXT"), QStringLiteral("Платежный документ")},
                                 {QStringLiteral("ID_NTABLE"), ntable},
                                 {QStringLiteral("TABFILE"), QStringLiteral("PAYFIL")},
                                 {QStringLiteral("TABSIGN"), QStringLiteral("SIGN")},
                                 {QStringLiteral("INITFILE"), PaymentMacro},
                                 {QStringLiteral("INITPROC"), PaymentInit},
                                 {QStringLiteral("PRNFILE"), PrintMacro},
                                 {QStringLiteral("PRNPROC"), PrintProc},
                                 {QStringLiteral("HEIGHT"), 40 + cardCount * 28},
                                 {QStringLiteral("WIDTH"), 420}},
                                {QStringLiteral("CODE")}, &added);
        paymentFormAdded_ = added;
        if (!added) { // an older installation's form gets the macros it lacks
            db::Query q(s_, QStringLiteral("update %1 set INITFILE = :F, INITPROC = :P where "
                                           "ID_NFORM = :ID and INITFILE is null")
                                .arg(table("NFORM")));
            q.bind(QStringLiteral("F"), PaymentMacro);
            q.bind(QStringLiteral("P"), PaymentInit);
            q.bind(QStringLiteral("ID"), paymentForm_);
            q.execute();
            q.setSql(QStringLiteral("update %1 set PRNFILE = :F, PRNPROC = :P where ID_NFORM = "
                                    ":ID and PRNFILE is null")
                         .arg(table("NFORM")));
            q.bind(QStringLiteral("F"), PrintMacro);
            q.bind(QStringLiteral("P"), PrintProc);
            q.bind(QStringLiteral("ID"), paymentForm_);
            q.execute();
        }
        QHash<QString, QString> refFields;
        for (const db::ForeignKey &fk : paymentKeys()) {
            if (fk.columns.size() != 1)
                continue;
            bool hasText = false;
            for (const db::ColumnInfo &c : columnsOf(fk.refTable))
                hasText = hasText || c.name == QLatin1String("TEXT");
            refFields.insert(fk.columns.first().toUpper(),
                             hasText ? QStringLiteral("TEXT") : QStringLiteral("CODE"));
        }
        // The fields the form has of the table are kept; the others' keys are drawn in one block.
        db::Query q(s_, QStringLiteral("select NAME from %1 where ID_NFORM = :FORM and ID_NTABLE = "
                                       ":TAB and NAME is not null")
                            .arg(table("NFIELD")));
        q.bind(QStringLiteral("FORM"), paymentForm_);
        q.bind(QStringLiteral("TAB"), ntable);
        q.execute();
        QSet<QString> present;
        while (q.next())
            present.insert(q.field(0).toString());
        QList<const db::ColumnInfo *> missing;
        for (const db::ColumnInfo &c : columns) {
            if (!present.contains(c.name)) {
                present.insert(c.name);
                missing << &c;
            }
        }
        const QList<qint64> keys = drawKeys(QStringLiteral("NFIELD"), int(missing.size()));
        for (qsizetype i = 0; i < missing.size(); ++i)
            makePaymentField(keys.at(i), ntable, *missing.at(i),
                             refFields.value(missing.at(i)->name));
        // The base form comes after the payment form, in a new installation as in an older
        // one: the first form over PAYM is the payment form, whose fields the lists show.
        if (added)
            underBaseForm(ntable, QStringLiteral("SIGN"), QStringLiteral("PAYFIL"));
        else
            signAndSendOlderFormsColumns(ntable);
    }

    // The payment form made the child of the base form; false when the base form's code belongs
    // to another form (said in a line).
    bool underBaseForm(qint64 ntable, const QVariant &signTable, const QVariant &fileTable) {
        bool added = false;
        const qint64 base = paymentBaseForm(ntable, signTable, fileTable, &added);
        if (!added) {
            const std::optional<qint64> root =
                lookup(QStringLiteral("select ID_NFORM from %1 where ID_NFORM = :B and "
                                      "ID_NFORM_PARENT is null and ID_NTABLE = :T")
                           .arg(table("NFORM")),
                       {{QStringLiteral("B"), base}, {QStringLiteral("T"), ntable}});
            if (!root) {
                note(QStringLiteral("Форма платежного документа оставлена прежней: код %1 "
                                    "основы платежных документов занят другой формой")
                         .arg(PaymentBaseFormCode));
                return false;
            }
        }
        db::Query q(s_, QStringLiteral("update %1 set ID_NFORM_PARENT = :B where ID_NFORM = :F")
                            .arg(table("NFORM")));
        q.bind(QStringLiteral("B"), base);
        q.bind(QStringLiteral("F"), paymentForm_);
        q.execute();
        return true;
    }

    // A payment form made before its purpose was signed and sent stands alone, its purpose
    // neither signed nor sent: it becomes the child of the base form, and the signed columns the
    // fixed head does not carry are signed and sent, unless a stored signature would then fail
    // (a signed payment of the form holds a value a signature did not cover); then the form stays
    // as it is, and the run says so.
    void signAndSendOlderFormsColumns(qint64 ntable) {
        db::Query form(s_, QStringLiteral("select ID_NFORM_PARENT, TABSIGN, TABFILE from %1 where "
                                          "ID_NFORM = :F")
                               .arg(table("NFORM")));
        form.bind(QStringLiteral("F"), paymentForm_);
        form.execute();
        if (!form.next() || !form.field(0).isNull())
            return;
        const QVariant signTable = form.field(1), fileTable = form.field(2);
        QStringList sent, unsigned_;
        for (const char *column : SentColumns)
            sent << QLatin1String(column);
        db::Query fields(s_, QStringLiteral("select NAME, ISSIGN from %1 where ID_NFORM = :F and "
                                            "ID_NTABLE = :T and ID_NFIELD_PARENT is null")
                                 .arg(table("NFIELD")));
        fields.bind(QStringLiteral("F"), paymentForm_);
        fields.bind(QStringLiteral("T"), ntable);
        fields.execute();
        while (fields.next()) {
            const QString name = fields.field(0).toString();
            if (sent.contains(name) && fields.field(1).toInt() != 1)
                unsigned_ << name;
        }
        // A payment form that names no signature table keeps its signatures in SIGN.
        QString signs = signTable.toString().trimmed();
        if (signs.isEmpty())
            signs = QStringLiteral("SIGN");
        if (!unsigned_.isEmpty() && db::Dictionary(s_).tableExists(signs.toUpper())) {
            QStringList held;
            for (const QString &column : unsigned_)
                held << QStringLiteral("coalesce(p.%1, '') <> ''").arg(column);
            db::Query q(s_);
            q.setSql(
                QStringLiteral("select count(*) from %1 p where p.ID_NFORM = :F and (%2) and "
                               "exists (select 1 from %3 g where g.ID_PAYM = p.ID_PAYM)")
                    .arg(table("PAYM"), held.join(QStringLiteral(" or ")), qualified(s_, signs)));
            q.bind(QStringLiteral("F"), paymentForm_);
            q.execute();
            const qint64 signedWith = q.next() ? q.field(0).toLongLong() : 0;
            if (signedWith > 0) {
                note(QStringLiteral("Форма платежного документа оставлена прежней: назначение "
                                    "платежа не подписывается и не передается другим установкам, "
                                    "так как документов с назначением платежа, подписанных без "
                                    "него, %1, и их подписи перестали бы сходиться")
                         .arg(signedWith));
                return;
            }
        }
        if (!underBaseForm(ntable, signTable, fileTable))
            return;
        db::Query q(s_);
        for (const QString &column : sent) {
            q.setSql(QStringLiteral("update %1 set ISSIGN = 1, ISSEND = 1 where ID_NFORM = :F and "
                                    "ID_NTABLE = :T and NAME = :N and ID_NFIELD_PARENT is null")
                         .arg(table("NFIELD")));
            q.bind(QStringLiteral("F"), paymentForm_);
            q.bind(QStringLiteral("T"), ntable);
            q.bind(QStringLiteral("N"), column);
            q.execute();
        }
        note(QStringLiteral("Назначение платежа теперь подписывается и передается другим "
                            "установкам: установки, обменивающиеся с этой, дополните так же"));
    }

    void note(const QString &line) {
        if (o_.note)
            o_.note(line);
    }

    void makePaymentField(qint64 id, qint64 ntable, const db::ColumnInfo &c,
                          const QString &refField) {
        const int type = fieldTypeOf(c);
        const int card = indexIn(CardColumns, c.name);
        // A field an older form lacks goes after the fields it has: its order stays the one its
        // administrator knows.
        const int order = paymentFormAdded_ ? indexIn(FieldOrder, c.name) : -1;
        QVariantMap row{{QStringLiteral("ID_NFIELD"), id},
                        {QStringLiteral("ID_NFORM"), paymentForm_},
                        {QStringLiteral("ID_NTABLE"), ntable},
                        {QStringLiteral("NAME"), c.name},
                        {QStringLiteral("TEXT"), c.comment.isEmpty() ? c.name : c.comment},
                        {QStringLiteral("ORDERFIELD"),
                         order >= 0 ? qint64(order + 1) : qint64(std::size(FieldOrder)) + id},
                        {QStringLiteral("ID_STYPEFIELD"), fieldTypes_.value(type)},
                        {QStringLiteral("LEN"), type == 1 ? c.length : 0},
                        {QStringLiteral("MASK"), maskOf(c.name)},
                        {QStringLiteral("ISGRID"), indexIn(ListColumns, c.name) >= 0 ? 1 : 0},
                        {QStringLiteral("ISVISIBLE"), card >= 0 ? 1 : 0},
                        {QStringLiteral("ISREQ"), indexIn(RequiredColumns, c.name) >= 0 ? 1 : 0},
                        {QStringLiteral("ISSIGN"), indexIn(SignedColumns, c.name) >= 0 ? 1 : 0},
                        {QStringLiteral("ISSEND"), indexIn(SentColumns, c.name) >= 0 ? 1 : 0},
                        {QStringLiteral("ISLKP"), refField.isEmpty() ? 0 : 1},
                        {QStringLiteral("ISLKPONLY"), refField.isEmpty() ? 0 : 1},
                        {QStringLiteral("TOP"), card >= 0 ? 10 + card * 28 : 0},
                        {QStringLiteral("\"LEFT\""), card >= 0 ? 170 : 0},
                        {QStringLiteral("WIDTH"), card >= 0 ? 220 : 0}};
        if (!refField.isEmpty())
            row.insert(QStringLiteral("REFFIELD"), refField);
        insert(QStringLiteral("NFIELD"), row);
    }

    // The top groups of the main menu by name, and its items (TYPE 0) by name.
    QHash<QString, qint64> &topGroups() {
        return namesOf(QStringLiteral("NMENUGROUP"), QStringLiteral("GROUPNAME"),
                       QStringLiteral("ID_NMENUPARENT is null"));
    }
    QHash<QString, qint64> &menuItems() {
        return namesOf(QStringLiteral("NMENU"), QStringLiteral("MENUNAME"),
                       QStringLiteral("TYPE = 0"));
    }

    qint64 menuGroup(const QString &name) {
        QHash<QString, qint64> &groups = topGroups();
        if (const auto found = groups.constFind(name); found != groups.cend())
            return *found;
        const qint64 id = takeKey(QStringLiteral("NMENUGROUP"));
        insert(QStringLiteral("NMENUGROUP"), {{QStringLiteral("ID_NMENUGROUP"), id},
                                              {QStringLiteral("GROUPNAME"), name},
                                              {QStringLiteral("NUM"), id}});
        groups.insert(name, id);
        return id;
    }

    struct ListItem {
        QString name;
        int action;
        int right;          // SRIGHT.CODE needed to see the item
        QVariantMap params; // NMENU_PARAMLIST columns besides the key and the item
        int hotKey = 0;     // SKEY.CODE, 0 for none
        QString buttonText; // a tool-bar button when not empty
        QString macroFile = {}, macroProc = {}; // action 10
        qint64 book = 0;                        // FORM.ID_FORM of action 20
    };

    void menuItem(qint64 group, const QString &groupName, const ListItem &item) {
        QHash<QString, qint64> &items = menuItems();
        if (items.contains(item.name))
            return;
        const bool list = item.macroFile.isEmpty() && !item.book;
        const qint64 id = takeKey(QStringLiteral("NMENU"));
        items.insert(item.name, id);
        insert(QStringLiteral("NMENU"),
               {{QStringLiteral("ID_NMENU"), id},
                {QStringLiteral("TYPE"), 0},
                {QStringLiteral("NUM"), id},
                {QStringLiteral("ID_NMENUGROUP"), group},
                {QStringLiteral("MAINNAME"), groupName},
                {QStringLiteral("MENUNAME"), item.name},
                {QStringLiteral("HINT"), item.name},
                {QStringLiteral("ID_SMENU"), actions_.value(item.action)},
                {QStringLiteral("ID_SRIGHT"), rights_.value(item.right)},
                {QStringLiteral("ID_NFORMDN"), list ? QVariant(paymentForm_) : QVariant()},
                {QStringLiteral("ID_FORMSPR"), item.book ? QVariant(item.book) : QVariant()},
                {QStringLiteral("MACROFILE"), item.macroFile},
                {QStringLiteral("MACROPROC"), item.macroProc},
                {QStringLiteral("ID_SKEY"), hotKey(item.hotKey)},
                {QStringLiteral("ISTOOLBAR"), item.buttonText.isEmpty() ? 0 : 1},
                {QStringLiteral("BUTTONTEXT"), item.buttonText}});
        if (!list)
            return;
        QVariantMap params = item.params;
        params.insert(QStringLiteral("ID_NMENU"), id);
        params.insert(QStringLiteral("NAMELIST"), item.name);
        insert(QStringLiteral("NMENU_PARAMLIST"), params, Key::Drawn);
    }

    void makeMainMenu() {
        QStringList names;
        for (const char *name : SystemGroups)
            names << QString::fromUtf8(name);
        reserveNamed(QStringLiteral("NMENUGROUP"), topGroups(), names);
        reserveNamed(QStringLiteral("NMENU"), menuItems(),
                     {EntryList, QStringLiteral("Платежные документы"),
                      QStringLiteral("Документы на контроле"),
                      QStringLiteral("Визирование документов"), QStringLiteral("Календарь банка")});
        QList<qint64> groups;
        for (const char *name : SystemGroups)
            groups << menuGroup(QString::fromUtf8(name));
        const QString operations = QString::fromUtf8(SystemGroups[0]);
        makeEntryList(groups.first(), operations);
        // Every payment; only the holders of the correction right edit one in its card.
        menuItem(groups.first(), operations,
                 {QStringLiteral("Платежные документы"),
                  1,
                  RightDocuments,
                  {{QStringLiteral("ISEDIT"), 1},
                   {QStringLiteral("ID_SRIGHT"), rights_.value(RightCorrection)},
                   {QStringLiteral("ID_SRIGHT_I"), rights_.value(RightCorrection)},
                   {QStringLiteral("ID_SRIGHT_D"), rights_.value(RightCorrection)},
                   {QStringLiteral("ISUSERORDER"), 2}},
                  0x71,
                  QStringLiteral("Документы")});
        menuItem(groups.first(), operations,
                 {QStringLiteral("Документы на контроле"),
                  2,
                  RightPosting,
                  {{QStringLiteral("ID_SSTATE"), states_.value(StateControl)},
                   {QStringLiteral("ID_SSTATENEXT"), states_.value(StatePosted)},
                   {QStringLiteral("ID_SSTATEBACK"), states_.value(StateRefused)},
                   {QStringLiteral("TEXTNEXT"), QStringLiteral("Провести")},
                   {QStringLiteral("TEXTBACK"), QStringLiteral("Отказать")},
                   {QStringLiteral("ISEDIT"), 0},
                   {QStringLiteral("ISUSERORDER"), 2}},
                  0,
                  {}});
        menuItem(groups.first(), operations,
                 {QStringLiteral("Визирование документов"),
                  3,
                  RightVisa,
                  {{QStringLiteral("ID_SSTATE"), states_.value(StateVisa)},
                   {QStringLiteral("ID_SSTATENEXT"), states_.value(StateControl)},
                   {QStringLiteral("ID_SSTATEBACK"), states_.value(StateRefused)},
                   {QStringLiteral("TEXTNEXT"), QStringLiteral("Визировать")},
                   {QStringLiteral("TEXTBACK"), QStringLiteral("Отказать")},
                   {QStringLiteral("ISEDIT"), 0}},
                  0,
                  {}});
        // The bank calendar, opened by the calendar macro of the demo.
        menuItem(groups.at(2), QString::fromUtf8(SystemGroups[2]),
                 {QStringLiteral("Календарь банка"),
                  10,
                  RightReferences,
                  {},
                  0,
                  {},
                  QStringLiteral("CALENDAR"),
                  QStringLiteral("Show")});
        signItem();
        systemKey(QStringLiteral("mmARM"), Ctrl + 0x74, QStringLiteral("Запуск фоновой обработки"),
                  QStringLiteral("ZEZ-I"));
        systemKey(QStringLiteral("mmLog"), 0, QStringLiteral("Протокол работы системы"),
                  QStringLiteral("Протокол"));
    }

    // The clerk's list: the entered payments not signed yet, which he enters, edits, signs and
    // deletes; a signed or further moved payment leaves it and is edited nowhere without the
    // correction right.
    void makeEntryList(qint64 group, const QString &groupName) {
        menuItem(group, groupName,
                 {EntryList,
                  2,
                  RightEntry,
                  {{QStringLiteral("ID_SSTATE"), states_.value(StateEntered)},
                   {QStringLiteral("FILTR"),
                    QStringLiteral("not exists (select 1 from SIGN g where g.ID_PAYM = "
                                   "PAYM.ID_PAYM)")},
                   {QStringLiteral("ISEDIT"), 1},
                   {QStringLiteral("ID_SRIGHT"), rights_.value(RightEntry)},
                   {QStringLiteral("ID_SRIGHT_I"), rights_.value(RightEntry)},
                   {QStringLiteral("ID_SRIGHT_D"), rights_.value(RightEntry)},
                   {QStringLiteral("ISUSERORDER"), 2}},
                  0,
                  QStringLiteral("Ввод")});
    }

    // "Подписать" in the card of a payment opened from the clerk's entry list: the payment macro
    // signs it with the first signature.
    void signItem() {
        const std::optional<qint64> list = menuItems().contains(EntryList)
                                               ? std::optional(menuItems().value(EntryList))
                                               : std::nullopt;
        if (!list || lookup(QStringLiteral("select ID_NMENU from %1 where TYPE = 4 and "
                                           "ID_NMENUOWNER = :OWNER and MACROPROC = 'Sign'")
                                .arg(table("NMENU")),
                            {{QStringLiteral("OWNER"), *list}}))
            return;
        const qint64 id = detail::nextId(s_, QStringLiteral("NMENU"));
        insert(QStringLiteral("NMENU"),
               {{QStringLiteral("ID_NMENU"), id},
                {QStringLiteral("TYPE"), 4},
                {QStringLiteral("NUM"), id},
                {QStringLiteral("MAINNAME"), QStringLiteral("Подпись")},
                {QStringLiteral("MENUNAME"), QStringLiteral("Подписать")},
                {QStringLiteral("HINT"), QStringLiteral("Подписать документ")},
                {QStringLiteral("ID_NMENUOWNER"), *list},
                {QStringLiteral("ID_SMENU"), actions_.value(10)},
                {QStringLiteral("ID_SRIGHT"), rights_.value(RightEntry)},
                {QStringLiteral("MACROFILE"), PaymentMacro},
                {QStringLiteral("MACROPROC"), QStringLiteral("Sign")},
                {QStringLiteral("ISTOOLBAR"), 1},
                {QStringLiteral("BUTTONTEXT"), QStringLiteral("Подписать")}});
    }

    // The hot key, hint and tool-bar button of a fixed item of the main window (NMKEY).
    void systemKey(const QString &item, int hotKey, const QString &hint, const QString &button) {
        insertMissing(QStringLiteral("NMKEY"),
                      {{QStringLiteral("CODE"), 100},
                       {QStringLiteral("TEXT"), item},
                       {QStringLiteral("ID_SKEY"), this->hotKey(hotKey)},
                       {QStringLiteral("HINT"), hint},
                       {QStringLiteral("ISTOOLBAR"), 1},
                       {QStringLiteral("BUTTONTEXT"), button}},
                      {QStringLiteral("CODE"), QStringLiteral("TEXT")}, Key::Drawn);
    }

    // Step kinds, account schemes and the demo's automatic steps. A payment leaves "Введен" and
    // "Принят" only once its clerk's signature is there and checks: the step's own condition,
    // which no macro skips; a signature that fails sends it to "Ошибка подписи" with the reason
    // in its history, and a payment not signed yet waits. Entered payments are analysed for
    // visas (large ones wait for the controller, the others go to control); received ones get
    // their receipt back to the sender and go to control; payments to send go out signed.
    void makeSteps() {
        stepKinds_ = codedList(QStringLiteral("SSTEP"), StepKinds);
        for (const Coded &c : AccountSchemes)
            insertMissing(QStringLiteral("STSCH"),
                          {{QStringLiteral("ID_STSCH"), c.code},
                           {QStringLiteral("CODE"), c.code},
                           {QStringLiteral("TEXT"), QString::fromUtf8(c.text)}},
                          {QStringLiteral("CODE")});
        makeVisaType();
        const qint64 sign = coded(QStringLiteral("SSIGN"), ClerkSignature);
        const auto state = [this](int code) { return states_.value(code); };
        // An installation made before its steps checked signatures gets the check.
        db::Query q(s_, QStringLiteral("update %1 set ID_SSIGN_CHECK = :SIGN, ID_SSTATE_TOFOO = "
                                       ":FOO where ID_SSTATE_FROM = :FROM and ID_SSTEP = :KIND "
                                       "and ID_SSIGN_CHECK is null")
                            .arg(table("NSTEP")));
        q.bind(QStringLiteral("SIGN"), sign);
        q.bind(QStringLiteral("FOO"), state(StateSignError));
        q.bind(QStringLiteral("FROM"), state(StateEntered));
        q.bind(QStringLiteral("KIND"), stepKinds_.value(KindVisaAnalysis));
        q.execute();
        step(StateEntered, KindVisaAnalysis,
             {{QStringLiteral("ID_SSTATE_TOOK"), state(StateControl)},
              {QStringLiteral("ID_SSTATE_YES"), state(StateVisa)},
              {QStringLiteral("ID_SSTATE_NO"), state(StateRefused)},
              {QStringLiteral("ID_SSIGN_CHECK"), sign},
              {QStringLiteral("ID_SSTATE_TOFOO"), state(StateSignError)}});
        step(StateReceived, KindChangeState,
             {{QStringLiteral("ID_SSTATE_TOOK"), state(StateChecked)},
              {QStringLiteral("ID_SSIGN_CHECK"), sign},
              {QStringLiteral("ID_SSTATE_TOFOO"), state(StateSignError)}});
        step(StateChecked, KindSend,
             {{QStringLiteral("ID_SSTATE_TOOK"), state(StateControl)},
              {QStringLiteral("SENDKIND"), 2},
              {QStringLiteral("RECKIND"), QLatin1String(ReceiptLetter)}});
        step(StateToSend, KindSend,
             {{QStringLiteral("ID_SSTATE_TOOK"), state(StateSent)},
              {QStringLiteral("SENDKIND"), 1},
              {QStringLiteral("RECKIND"), QLatin1String(DocumentLetter)},
              {QStringLiteral("EXTRECKIND"), QLatin1String(ExtensionLetter)},
              {QStringLiteral("ID_SSIGN1"), sign}});
    }

    // The automatic step of the state on this workstation, made when the state has none.
    void step(int from, int kind, QVariantMap values) {
        values.insert(QStringLiteral("ID_SSTATE_FROM"), states_.value(from));
        values.insert(QStringLiteral("ID_SSTEP"), stepKinds_.value(kind));
        values.insert(QStringLiteral("ISBLK"), 0);
        values.insert(QStringLiteral("ISTREED"), 0);
        values.insert(QStringLiteral("DETAILREPORT"), 0);
        values.insert(QStringLiteral("ARMID"), 1);
        insertMissing(QStringLiteral("NSTEP"), values, {QStringLiteral("ID_SSTATE_FROM")});
    }

    // What the records another installation of the demo sends mean here; a letter that has its
    // rule already keeps it.
    void makeReceptionRules() {
        const qint64 sign = coded(QStringLiteral("SSIGN"), ClerkSignature);
        receptionRule(DocumentLetter, ReceptionDocument,
                      {{QStringLiteral("ID_SSIGN_CHECK"), sign},
                       {QStringLiteral("ID_SSTATE_TOOK"), states_.value(StateReceived)},
                       {QStringLiteral("ID_SSTATE_TOFOO"), states_.value(StateRefused)}});
        receptionRule(ExtensionLetter, ReceptionExtension, {});
        receptionRule(ReceiptLetter, ReceptionReceipt,
                      {{QStringLiteral("ID_SSTATE_FROM"), states_.value(StateSent)},
                       {QStringLiteral("ID_SSTATE_TOOK"), states_.value(StateDelivered)},
                       {QStringLiteral("ID_SSTATE_TOFOO"), states_.value(StateRefused)}});
        // An installation made before the other node's refusals came back gets their state.
        db::Query q(s_, QStringLiteral("update %1 set ID_SSTATE_TOFOO = :FOO where LETTER = :L "
                                       "and ID_SSTATE_TOFOO is null")
                            .arg(table("NREC")));
        q.bind(QStringLiteral("FOO"), states_.value(StateRefused));
        q.bind(QStringLiteral("L"), QLatin1String(ReceiptLetter));
        q.execute();
    }

    void receptionRule(const char *letter, int receptionClass, QVariantMap values) {
        values.insert(QStringLiteral("LETTER"), QLatin1String(letter));
        values.insert(QStringLiteral("ID_SREC"), receptionClasses_.value(receptionClass));
        insertMissing(QStringLiteral("NREC"), values, {QStringLiteral("LETTER")});
    }

    // The controller's visa on large payments.
    void makeVisaType() {
        bool added = false;
        const qint64 type = keyedRow(QStringLiteral("NVTYP"),
                                     {{QStringLiteral("TYP"), 0},
                                      {QStringLiteral("TEXT"), QStringLiteral("Крупный платеж")},
                                      {QStringLiteral("ISBLK"), 0}},
                                     {QStringLiteral("TEXT")}, &added);
        if (added) {
            insert(QStringLiteral("NVRUL"),
                   {{QStringLiteral("ID_NVTYP"), type},
                    {QStringLiteral("TEXT"), QStringLiteral("Сумма от миллиона")},
                    {QStringLiteral("ISBLK"), 0},
                    {QStringLiteral("RULES"), QStringLiteral("AMOUNT >= 1000000")}});
        }
        // Every demo user has his USERS row once the demo is written (writeUsers() makes the
        // ones the registry lacked).
        for (const DemoUser &u : DemoUsers) {
            if (u.role == ControllerRoleCode)
                insertMissing(QStringLiteral("UVISA"),
                              {{QStringLiteral("USERNICK"), QString::fromLatin1(u.nick)},
                               {QStringLiteral("ID_NVTYP"), type},
                               {QStringLiteral("KIND"), 0}},
                              {QStringLiteral("USERNICK"), QStringLiteral("ID_NVTYP")});
        }
    }

    // A row found by a text column, or made with the next key of its sequence: its key.
    qint64 rowByText(const char *tableName, const char *column, const QString &value,
                     QVariantMap values) {
        values.insert(QLatin1String(column), value);
        return keyedRow(QLatin1String(tableName), values, {QLatin1String(column)});
    }

    // The row of rowByText() when the caller needs not its key: added unless there, its key from
    // the column's default, without waiting for the server.
    void addByText(const char *tableName, const char *column, const QString &value,
                   QVariantMap values) {
        values.insert(QLatin1String(column), value);
        insertMissing(QLatin1String(tableName), values, {QLatin1String(column)});
    }

    struct BookColumn {
        const char *name, *caption;
        const char *mask = ""; // the panel's edit mask: "0" a digit that must be typed
        int type = 1;          // STYPEFIELD.CODE
    };

    // A reference book over its storage table, found by its caption: its FORM row and one field
    // per column, shown in the grid and on the panel. Rights are SRIGHT keys, 0 for none.
    qint64 referenceBook(int code, const QString &caption, const QString &storage,
                         const QString &orderFields, qint64 readRight, qint64 editRight,
                         std::initializer_list<BookColumn> columns) {
        QVariantMap values{{QStringLiteral("CODE"), code},
                           {QStringLiteral("ID_NTABLE"), storageTable(storage)},
                           {QStringLiteral("ORDERFIELDS"), orderFields},
                           {QStringLiteral("ID_SRIGHT_EDIT"), editRight}};
        if (readRight)
            values.insert(QStringLiteral("ID_SRIGHT_READ"), readRight);
        const qint64 form = rowByText("FORM", "TEXT", caption, values);
        int order = 0;
        for (const BookColumn &c : columns) {
            ++order;
            // An older installation's column gets the mask it lacks (before a new one is added).
            if (*c.mask) {
                db::Query q(s_, QStringLiteral("update %1 set MASK = :MASK where ID_FORM = :FORM "
                                               "and NAME = :NAME and coalesce(MASK, '') = ''")
                                    .arg(table("FIELD")));
                q.bind(QStringLiteral("MASK"), QLatin1String(c.mask));
                q.bind(QStringLiteral("FORM"), form);
                q.bind(QStringLiteral("NAME"), QLatin1String(c.name));
                q.execute();
            }
            insertMissing(QStringLiteral("FIELD"),
                          {{QStringLiteral("ID_FORM"), form},
                           {QStringLiteral("NAME"), QLatin1String(c.name)},
                           {QStringLiteral("TEXT"), QString::fromUtf8(c.caption)},
                           {QStringLiteral("ORDERFIELD"), order},
                           {QStringLiteral("ISGRID"), 1},
                           {QStringLiteral("ISPANEL"), 1},
                           {QStringLiteral("TOP"), 12 + (order - 1) * 28},
                           {QStringLiteral("\"LEFT\""), 170},
                           {QStringLiteral("WIDTH"), 220},
                           {QStringLiteral("MASK"), QLatin1String(c.mask)},
                           {QStringLiteral("ID_STYPEFIELD"), fieldTypes_.value(c.type)}},
                          {QStringLiteral("ID_FORM"), QStringLiteral("NAME")}, Key::Drawn);
        }
        return form;
    }

    // The reference book of printer escape sequences that the output viewer offers for plain
    // printing, with the common ones: the staff who print from the viewer read it, the
    // administrators of reference books maintain it. A book an older installation left without
    // a read right, which nobody could open, gets it.
    void makeEscapeBook() {
        const qint64 read = rights_.value(RightReferences);
        const qint64 book =
            referenceBook(EscapeBookCode, QStringLiteral("Esc-последовательности принтера"),
                          QStringLiteral("SESC"), QStringLiteral("KOD"), read,
                          coded(QStringLiteral("SRIGHT"), {150, ""}),
                          {{"KOD", "Код"}, {"TEXT", "Esc-последовательность"}});
        db::Query q(s_, QStringLiteral("update %1 set ID_SRIGHT_READ = :R where ID_FORM = :F and "
                                       "coalesce(ID_SRIGHT_READ, 0) = 0")
                            .arg(table("FORM")));
        q.bind(QStringLiteral("R"), read);
        q.bind(QStringLiteral("F"), book);
        q.execute();
        for (const auto &[code, text] :
             {std::pair{"RESET", "<ESC>@"}, std::pair{"CONDENSED", "<ESC>@<15>"},
              std::pair{"NORMAL", "<ESC>@<18>"}})
            addByText("SESC", "KOD", QLatin1String(code),
                      {{QStringLiteral("TEXT"), QLatin1String(text)}});
    }

    // The bank's reference books for the staff, each with its item in the main menu: banks by
    // BIC, which the card's payer and receiver bank fields look up, currencies and the usual
    // purposes of a payment. The staff view them; the administrators of reference books edit
    // them.
    void makeReferenceBooks() {
        const qint64 read = rights_.value(RightReferences);
        const qint64 edit = coded(QStringLiteral("SRIGHT"), {150, ""});
        const qint64 banks =
            referenceBook(BankBookCode, QStringLiteral("Банки"), QStringLiteral("SBANK"),
                          QStringLiteral("BIC"), read, edit,
                          {{"BIC", "БИК", "000000000;0;_"},
                           {"TEXT", "Наименование банка"},
                           {"KS", "Корреспондентский счет", "00000000000000000000;0;_"},
                           {"CITY", "Населенный пункт"}});
        const struct {
            const char *bic, *name, *account, *city;
        } bankRows[] = {
            {"044525999", "Демонстрационный банк", "30101810000000000999", "Москва"},
            {"044525001", "АО \"Первый расчетный банк\"", "30101810400000000001", "Москва"},
            {"044525002", "ПАО \"Северный кредит\"", "30101810800000000002", "Москва"},
            {"044030003", "АО \"Невский банк\"", "30101810500000000003", "Санкт-Петербург"},
            {"046577004", "ПАО \"Уральский промышленный банк\"", "30101810100000000004",
             "Екатеринбург"},
            {"045004005", "АО \"Сибирский торговый банк\"", "30101810900000000005", "Новосибирск"},
        };
        for (const auto &b : bankRows)
            addByText("SBANK", "BIC", QLatin1String(b.bic),
                      {{QStringLiteral("TEXT"), QString::fromUtf8(b.name)},
                       {QStringLiteral("KS"), QLatin1String(b.account)},
                       {QStringLiteral("CITY"), QString::fromUtf8(b.city)}});
        const qint64 currencies =
            referenceBook(CurrencyBookCode, QStringLiteral("Валюты"), QStringLiteral("SFI"),
                          QStringLiteral("CODE"), read, edit,
                          {{"CODE", "Код валюты", "000;0;_"}, {"TEXT", "Валюта"}});
        // The currencies come with the correspondent network, whose schemes name them.
        if (o_.network) {
            for (const auto &[code, name] :
                 {std::pair{"978", "Евро"}, std::pair{"156", "Китайский юань"}})
                addByText("SFI", "CODE", QLatin1String(code),
                          {{QStringLiteral("TEXT"), QString::fromUtf8(name)}});
        }
        const qint64 purposes =
            referenceBook(PurposeBookCode, QStringLiteral("Назначения платежа"),
                          QStringLiteral("SPURPOSE"), QStringLiteral("CODE"), read, edit,
                          {{"CODE", "Код", "00;0;_"}, {"TEXT", "Назначение платежа"}});
        for (const auto &[code, text] :
             {std::pair{"01", "Оплата по договору поставки"},
              std::pair{"02", "Оплата услуг по договору"},
              std::pair{"03", "Заработная плата за месяц"}, std::pair{"04", "Уплата налога"},
              std::pair{"05", "Возврат займа по договору"},
              std::pair{"06", "Перечисление собственных средств"}})
            addByText("SPURPOSE", "CODE", QLatin1String(code),
                      {{QStringLiteral("TEXT"), QString::fromUtf8(text)}});
        const qint64 group = menuGroup(QString::fromUtf8(SystemGroups[2]));
        reserveNamed(QStringLiteral("NMENU"), menuItems(),
                     {QStringLiteral("Банки"), QStringLiteral("Валюты"),
                      QStringLiteral("Назначения платежа")});
        for (const auto &[name, book] : {std::pair{QStringLiteral("Банки"), banks},
                                         std::pair{QStringLiteral("Валюты"), currencies},
                                         std::pair{QStringLiteral("Назначения платежа"), purposes}})
            menuItem(group, QString::fromUtf8(SystemGroups[2]),
                     {name, 20, RightReferences, {}, 0, {}, {}, {}, book});
        // A bank field takes only a bank of the book; the purpose is chosen or typed.
        for (const char *column : {"PAYERBANKID", "RECEIVERBANKID"})
            bookLookup(QLatin1String(column), banks, QStringLiteral("BIC"), true);
        bookLookup(QStringLiteral("PURPOSE"), purposes, QStringLiteral("TEXT"), false,
                   QStringLiteral("CODE"));
    }

    // The payment's field looks its value up in a book: the card's button on the field offers
    // the book, and the chosen row's column fills the field; a field only of the book takes
    // nothing else.
    // The chooser lists the book in the order of its key (the column filled when none given).
    void bookLookup(const QString &column, qint64 book, const QString &bookColumn, bool only,
                    const QString &bookOrder = {}) {
        const auto field =
            lookup(QStringLiteral("select ID_NFIELD from %1 where ID_NFORM = :FORM "
                                  "and NAME = :NAME")
                       .arg(table("NFIELD")),
                   {{QStringLiteral("FORM"), paymentForm_}, {QStringLiteral("NAME"), column}});
        const auto source =
            lookup(QStringLiteral("select ID_FIELD from %1 where ID_FORM = :FORM "
                                  "and NAME = :NAME")
                       .arg(table("FIELD")),
                   {{QStringLiteral("FORM"), book}, {QStringLiteral("NAME"), bookColumn}});
        if (!field || !source)
            return;
        db::Query q(s_, QStringLiteral("update %1 set ISLKP = 1, ISLKPONLY = :ONLY where "
                                       "ID_NFIELD = :F")
                            .arg(table("NFIELD")));
        q.bind(QStringLiteral("ONLY"), only ? 1 : 0);
        q.bind(QStringLiteral("F"), *field);
        q.execute();
        const std::optional<qint64> id =
            addRow(QStringLiteral("NLKP"),
                   {{QStringLiteral("ID_NFIELD"), *field},
                    {QStringLiteral("ID_FORM"), book},
                    {QStringLiteral("ORDERFIELD"), bookOrder.isEmpty() ? bookColumn : bookOrder}},
                   {QStringLiteral("ID_NFIELD")}, Key::Drawn, true);
        if (!id) // the field had its look-up
            return;
        insert(QStringLiteral("NLKPFL"),
               {{QStringLiteral("ID_NLKP"), *id},
                {QStringLiteral("ID_NFIELD"), *field},
                {QStringLiteral("ID_FIELD"), *source},
                {QStringLiteral("ISKEY"), 1},
                {QStringLiteral("ISFLT"), 0}},
               Key::Drawn);
    }

    // The correspondent network: currencies, account and bank-code kinds, categories, and two
    // counterparties each with a scheme, an account, routes and categories; one own alias.
    void makeNetwork() {
        const qint64 rub =
            rowByText("SFI", "CODE", QStringLiteral("810"),
                      {{QStringLiteral("TEXT"), QStringLiteral("Российский рубль")}});
        const qint64 usd = rowByText("SFI", "CODE", QStringLiteral("840"),
                                     {{QStringLiteral("TEXT"), QStringLiteral("Доллар США")}});
        const qint64 corr = codedList(QStringLiteral("SACC"), AccountKinds).value(1);
        const QHash<int, qint64> bankCodes = codedList(QStringLiteral("STBIC"), BankCodeKinds);
        const qint64 bic = bankCodes.value(1), swift = bankCodes.value(2);
        const qint64 central = rowByText("SCAT", "CODE", QStringLiteral("ЦБ"),
                                         {{QStringLiteral("TEXT"), QStringLiteral("Банк России")}});
        const qint64 commercial =
            rowByText("SCAT", "CODE", QStringLiteral("КБ"),
                      {{QStringLiteral("TEXT"), QStringLiteral("Коммерческие банки")}});
        const qint64 foreign =
            rowByText("SCAT", "CODE", QStringLiteral("ИН"),
                      {{QStringLiteral("TEXT"), QStringLiteral("Иностранные банки")}});
        if (lookup(
                QStringLiteral("select count(*) from %1 where CODE in (1, 2) having count(*) > 0")
                    .arg(table("NKORR")),
                {}))
            return;
        const struct {
            int code;
            const char *name;
            qint64 currency;
            const char *scheme, *account, *accountThere;
            QList<qint64> categories;
        } korrs[] = {{1,
                      "Расчетная сеть Банка России",
                      rub,
                      "Рублевые расчеты",
                      "30102810000000000001",
                      nullptr,
                      {central}},
                     {2,
                      "Банк-корреспондент",
                      usd,
                      "Долларовые расчеты",
                      "30114840000000000002",
                      "890-0055-006",
                      {commercial, foreign}}};
        const QList<qint64> korrKeys = drawKeys(QStringLiteral("NKORR"), int(std::size(korrs)));
        const QList<qint64> schemeKeys = drawKeys(QStringLiteral("NKS"), int(std::size(korrs)));
        for (qsizetype i = 0; i < qsizetype(std::size(korrs)); ++i) {
            const auto &k = korrs[i];
            const qint64 id = korrKeys.at(i);
            insert(QStringLiteral("NKORR"), {{QStringLiteral("ID_NKORR"), id},
                                             {QStringLiteral("CODE"), k.code},
                                             {QStringLiteral("TEXT"), QString::fromUtf8(k.name)},
                                             {QStringLiteral("AUTOROUTE"), 1}});
            const qint64 ks = schemeKeys.at(i);
            insert(QStringLiteral("NKS"), {{QStringLiteral("ID_NKS"), ks},
                                           {QStringLiteral("ID_NKORR"), id},
                                           {QStringLiteral("CODE"), k.code},
                                           {QStringLiteral("ID_SFI"), k.currency},
                                           {QStringLiteral("TEXT"), QString::fromUtf8(k.scheme)},
                                           {QStringLiteral("ISLORO"), 0},
                                           {QStringLiteral("PRIO"), k.code},
                                           {QStringLiteral("AMOUNT"), 0}});
            insert(QStringLiteral("NKSA"),
                   {{QStringLiteral("ID_NKS"), ks},
                    {QStringLiteral("ACCNUM"), QString::fromUtf8(k.account)},
                    {QStringLiteral("ACCFRN"), k.accountThere
                                                   ? QVariant(QString::fromUtf8(k.accountThere))
                                                   : QVariant(QMetaType(QMetaType::QString))},
                    {QStringLiteral("ID_SACC"), corr},
                    {QStringLiteral("ISCOUNT"), 1}});
            insert(QStringLiteral("NROUTE"),
                   {{QStringLiteral("PRIO"), k.code},
                    {QStringLiteral("ID_NKORR"), id},
                    {QStringLiteral("BIC"),
                     k.code == 1 ? QStringLiteral("04*") : QStringLiteral("CHAS*")},
                    {QStringLiteral("ID_STBIC"), k.code == 1 ? bic : swift},
                    {QStringLiteral("TIMEFROM"), QDateTime(QDate(1899, 12, 30), QTime(9, 0))},
                    {QStringLiteral("TIMETO"), QDateTime(QDate(1899, 12, 30), QTime(18, 0))}});
            for (qint64 category : k.categories)
                insert(QStringLiteral("LNKRCT"),
                       {{QStringLiteral("ID_SCAT"), category}, {QStringLiteral("ID_NKORR"), id}});
        }
        insert(QStringLiteral("NROUTE"), {{QStringLiteral("PRIO"), 1},
                                          {QStringLiteral("BIC"), QStringLiteral("044525999")},
                                          {QStringLiteral("ID_STBIC"), bic}});
    }

    // The bank's calendar of this year: every day with its flag, weekends and public holidays
    // off.
    void makeCalendar() {
        const qint64 id = rowByText("SCLNDR", "TEXT", QStringLiteral("Основной календарь"), {});
        const int year = QDate::currentDate().year();
        if (lookup(QStringLiteral("select count(*) from %1 where ID_SCLNDR = :ID and DDATE >= :A "
                                  "and DDATE < :B having count(*) > 0")
                       .arg(table("SCLNDRDAY")),
                   {{QStringLiteral("ID"), id},
                    {QStringLiteral("A"), QDateTime(QDate(year, 1, 1), QTime(0, 0))},
                    {QStringLiteral("B"), QDateTime(QDate(year + 1, 1, 1), QTime(0, 0))}}))
            return;
        static const QList<QPair<int, int>> holidays = {{1, 1}, {1, 2}, {1, 3},  {1, 4},  {1, 5},
                                                        {1, 6}, {1, 7}, {1, 8},  {2, 23}, {3, 8},
                                                        {5, 1}, {5, 9}, {6, 12}, {11, 4}};
        db::Query q(s_, QStringLiteral("insert into %1 (ID_SCLNDR, DDATE, WORKING) values (:ID, "
                                       ":D, :W)")
                            .arg(table("SCLNDRDAY")));
        for (QDate d(year, 1, 1); d.year() == year; d = d.addDays(1)) {
            const bool off = d.dayOfWeek() >= 6 || holidays.contains(qMakePair(d.month(), d.day()));
            q.bind(QStringLiteral("ID"), id);
            q.bind(QStringLiteral("D"), QDateTime(d, QTime(0, 0)));
            q.bind(QStringLiteral("W"), off ? 0 : 1);
            q.execute();
        }
    }

    // Documents for lists and benchmarks, made set-wise on the server: states, amounts,
    // accounts and priorities spread by fixed formulas over the row number, keys from the
    // sequence, each document with its first history row.
    void makeDocuments() {
        if (o_.documents <= 0)
            return;
        // DATE columns hold whole seconds.
        QDateTime now = QDateTime::currentDateTime();
        now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
        db::Query q(s_);
        const qint64 last =
            q.scalar(QStringLiteral("select coalesce(max(ID_PAYM), 0) from %1").arg(table("PAYM")))
                .toLongLong();
        const int node = ownNode();
        // Where a sequence's draw costs a write of its own (SQLite), the payments and their
        // history rows are keyed from one block of each sequence, each payment numbered by its
        // key at once: a draw for each row inside a statement of a million rows costs more the
        // more rows the statement has written before it.
        const qint64 firstKey = firstOfBlock(QStringLiteral("PAYM"), o_.documents);
        const qint64 firstHistory =
            firstKey ? firstOfBlock(QStringLiteral("PAYHST"), o_.documents) : 0;
        const bool keyed = firstKey && firstHistory;
        q.setSql(QStringLiteral(
                     "insert into %1 (%3ID_NFORM, ID_SSTATE, CURRSTATEDATE, NODEID, ISINF, DC, "
                     "ID_SPCLASS, ID_SFI, AMOUNT, PAYERBANKID, PAYERACCOUNT, RECEIVERBANKID, "
                     "RECEIVERACCOUNT, VALUEDATE, NUMREFERDOC, DATEREFERDOC, NUMPACK, INPUTDATE, "
                     "PRIORITY) "
                     "with recursive g(i) as (select cast(1 as bigint) union all "
                     "select i + 1 from g where i < :COUNT) "
                     "select %4:FORM, case i % 3 when 1 then :ENTERED when 2 then :CONTROL "
                     "else :POSTED end, :NOW, :NODE, 0, 0, :CLASS, "
                     "(select min(ID_SFI) from %2 where CODE = '810'), "
                     "(i * 104729 % 9999901 + 100) / 100.0, "
                     "'044525' || lpad(cast(i * 31 % 1000 as varchar(3)), 3, '0'), "
                     "'40702810' || lpad(cast(i * 7919 % 1000000000000 as varchar(12)), 12, "
                     "'0'), "
                     "'044525' || lpad(cast(i * 17 % 1000 as varchar(3)), 3, '0'), "
                     "'40702810' || lpad(cast(i * 6421 % 1000000000000 as varchar(12)), 12, "
                     "'0'), "
                     ":TODAY, cast(i as varchar(20)), :TODAY, 0, :NOW, 1 + i % 5 from g")
                     .arg(table("PAYM"), table("SFI"),
                          keyed ? QStringLiteral("ID_PAYM, NODEPAYMENTID, ") : QString(),
                          keyed ? QStringLiteral(":KEY + i - 1, :KEY + i - 1, ") : QString()));
        q.bind(QStringLiteral("COUNT"), o_.documents);
        if (keyed)
            q.bind(QStringLiteral("KEY"), firstKey);
        q.bind(QStringLiteral("FORM"), paymentForm_);
        q.bind(QStringLiteral("ENTERED"), states_.value(StateEntered));
        q.bind(QStringLiteral("CONTROL"), states_.value(StateControl));
        q.bind(QStringLiteral("POSTED"), states_.value(StatePosted));
        q.bind(QStringLiteral("NOW"), now);
        q.bind(QStringLiteral("TODAY"), now.date());
        q.bind(QStringLiteral("NODE"), node);
        q.bind(QStringLiteral("CLASS"), paymentClass_);
        q.execute();

        if (!keyed) {
            q.setSql(QStringLiteral("update %1 set NODEPAYMENTID = ID_PAYM where ID_PAYM > :LAST")
                         .arg(table("PAYM")));
            q.bind(QStringLiteral("LAST"), last);
            q.execute();
        }
        signSampleDocuments(last);
        q.setSql(QStringLiteral("insert into %1 (%3ID_PAYM, ID_SSTATE, SYSTEMDATE, USERNICK, "
                                "VARLEN) select %4ID_PAYM, ID_SSTATE, CURRSTATEDATE, :NICK, :TEXT "
                                "from %2 where ID_PAYM > :LAST")
                     .arg(table("PAYHST"), table("PAYM"),
                          keyed ? QStringLiteral("ID_PAYHST, ") : QString(),
                          keyed ? QStringLiteral(":HISTORY + ID_PAYM - :KEY, ") : QString()));
        q.bind(QStringLiteral("NICK"), AdminNick);
        q.bind(QStringLiteral("TEXT"), QStringLiteral("Демонстрационный документ"));
        q.bind(QStringLiteral("LAST"), last);
        if (keyed) {
            q.bind(QStringLiteral("HISTORY"), firstHistory);
            q.bind(QStringLiteral("KEY"), firstKey);
        }
        q.execute();
        // Without statistics a fresh database filters the list by walking the state index and
        // sorting a third of the table.
        q.execute(QStringLiteral("analyze %1").arg(table("PAYM")));
    }

    // The sample payments carry the clerk's signature, as a payment past his hands does, so
    // that they walk on through the steps, the visas and the posting: made with a key of the
    // installer's own that signs these and nothing else (its private key is never stored; its
    // public key and its permission for the first signature of the own node let every check
    // find it).
    void signSampleDocuments(qint64 last) {
        const auto plugin = signingPlugin();
        if (!plugin)
            return;
        const auto key = std::make_shared<const opensslkeys::OneTimeKey>();
        const QString store = QDir(pluginDir_).filePath(QLatin1String(opensslkeys::DefaultStore));
        const QString keyId =
            QStringLiteral("samples-%1-%2")
                .arg(ownNode())
                .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
        if (!key->valid() || !detail::makeOwnerOnlyPath(store))
            throw AppError(QStringLiteral("Не удалось создать ключ подписи образцов документов"));
        // Its public key file is written (and synced) on a thread of its own while the payments
        // are signed.
        samplesKey_ =
            std::async(std::launch::async,
                       [key, store = QFile::encodeName(store).toStdString(),
                        id = keyId.toStdString()] { return key->writePublicKey(store, id); });
        const qint64 sign = coded(QStringLiteral("SSIGN"), ClerkSignature);
        permitKey(*plugin, keyId,
                  {{QStringLiteral("ID_SSIGN"), sign}, {QStringLiteral("NODEID"), ownNode()}});

        // The signed values as the payment's card reads them: its own columns, and the text a
        // reference column shows.
        const SignedSelect signedSelect = signedValues();
        db::Query q(s_, QStringLiteral("select p.ID_PAYM, %1 from %2 p%3 where p.ID_PAYM > :FROM "
                                       "and p.ID_PAYM <= :TO order by p.ID_PAYM")
                            .arg(signedSelect.columns.join(QStringLiteral(", ")), table("PAYM"),
                                 signedSelect.joins));
        db::Query ins(s_, QStringLiteral("insert into %1 (ID_SIGN, ID_PAYM, ID_SSIGN, "
                                         "ID_SCRYPTOSYS, KEYID, SIGNLENGTH, SIGN) values (:ID, "
                                         ":PAYM, :TYPE, :PLUGIN, :KEY, :LEN, :SIGN)")
                              .arg(table("SIGN")));
        const qint64 top =
            db::Query(s_)
                .scalar(
                    QStringLiteral("select coalesce(max(ID_PAYM), 0) from %1").arg(table("PAYM")))
                .toLongLong();
        // The payments are signed a block of keys at a time: the demo holds one block's signed
        // bytes, however many payments it makes.
        constexpr qint64 Block = 10000;
        for (qint64 from = last; from < top; from += Block) {
            q.bind(QStringLiteral("FROM"), from);
            q.bind(QStringLiteral("TO"), qMin(from + Block, top));
            q.execute();
            // The signed bytes of each payment (by key) first, then the signatures' keys in one
            // block.
            QList<std::pair<QVariant, QByteArray>> signedBytes;
            while (q.next()) {
                QBuffer bytes;
                bytes.open(QIODevice::WriteOnly);
                for (int i = 0; i < signedSelect.kinds.size(); ++i)
                    AppendSignValue(bytes, signedSelect.kinds.at(i), q.field(i + 1));
                signedBytes.append({q.field(0), bytes.data()});
            }
            const QList<qint64> keys = drawKeys(QStringLiteral("SIGN"), int(signedBytes.size()));
            for (qsizetype row = 0; row < signedBytes.size(); ++row) {
                const std::string signature = key->sign(signedBytes.at(row).second.toStdString());
                if (signature.empty())
                    throw AppError(QStringLiteral("Не удалось подписать образцы документов"));
                ins.bind(QStringLiteral("ID"), keys.at(row));
                ins.bind(QStringLiteral("PAYM"), signedBytes.at(row).first);
                ins.bind(QStringLiteral("TYPE"), sign);
                ins.bind(QStringLiteral("PLUGIN"), *plugin);
                ins.bind(QStringLiteral("KEY"), keyId);
                ins.bind(QStringLiteral("LEN"), int(signature.size()));
                ins.bind(QStringLiteral("SIGN"), QByteArray::fromStdString(signature));
                ins.execute();
            }
        }
    }

    struct SignedSelect {
        QStringList columns;
        QString joins;
        QList<SignClass> kinds;
    };

    // The payment form's signed fields in their order: each one's value in a select over PAYM p,
    // and how it goes into the signed bytes.
    SignedSelect signedValues() {
        QHash<QString, db::ColumnInfo> own;
        for (const db::ColumnInfo &c : columnsOf(PaymentTable))
            own.insert(c.name, c);
        QHash<QString, db::ForeignKey> references;
        for (const db::ForeignKey &fk : paymentKeys())
            if (fk.columns.size() == 1)
                references.insert(fk.columns.first().toUpper(), fk);
        SignedSelect select;
        db::Query q(s_, QStringLiteral("select NAME, ISLKP, REFFIELD from %1 where ID_NFORM = :F "
                                       "and ISSIGN = 1 order by ORDERFIELD, ID_NFIELD")
                            .arg(table("NFIELD")));
        q.bind(QStringLiteral("F"), paymentForm_);
        q.execute();
        while (q.next()) {
            const QString name = q.field(0).toString().toUpper();
            const QString refField = q.field(2).toString().toUpper();
            const auto fk = references.constFind(name);
            if (q.field(1).toInt() == 1 && !refField.isEmpty() && fk != references.constEnd()) {
                const QString alias = QStringLiteral("r%1").arg(select.columns.size());
                select.joins +=
                    QStringLiteral(" left join %1 %2 on %2.%3 = p.%4")
                        .arg(qualified(s_, fk->refTable), alias, fk->refColumns.first(), name);
                select.columns << alias + QLatin1Char('.') + refField;
                SignClass kind = SignClass::Text;
                for (const db::ColumnInfo &c : columnsOf(fk->refTable))
                    if (c.name == refField)
                        kind = SignClassOf(c);
                select.kinds << kind;
            } else {
                select.columns << QStringLiteral("p.") + name;
                select.kinds << SignClassOf(own.value(name));
            }
        }
        return select;
    }

    // The node code of the installation's own documents: an installation completed later keeps
    // the one it was made with.
    int ownNode() const { return ownNode_.value_or(0); }

    // The OpenSSL plug-in as the signing plug-in of a new installation, a key for each signing
    // user in its key store beside it (enciphered with that user's own password; the store and
    // its files are the owner's only), and the keys' permissions: each key signs both signature
    // types of the own node's documents and belongs to its user alone. An installation that
    // registered its plug-ins already keeps them; a user who has a key permitted keeps it, and
    // a user whose password this run does not know gets none (the key tool makes it).
    void makeSigningKeys() {
        const auto plugin = signingPlugin();
        if (!plugin)
            return;
        const QString store = QDir(pluginDir_).filePath(QLatin1String(opensslkeys::DefaultStore));
        if (!detail::makeOwnerOnlyPath(store))
            throw AppError(QStringLiteral("Не удалось создать каталог ") + store);
        const int node = ownNode();
        const QHash<QString, QStringList> permitted = userKeys(*plugin);
        for (const char *login : SigningKeyUsers) {
            const QString nick = QLatin1String(login);
            QStringList keyIds = permitted.value(nick);
            if (keyIds.isEmpty()) {
                const QString password = passwords_.value(nick);
                if (password.isEmpty())
                    continue;
                const std::string keyId = opensslkeys::newKeyId(login);
                keys_.emplace_back(nick, std::async(std::launch::async, opensslkeys::makeKey,
                                                    QFile::encodeName(store).toStdString(), keyId,
                                                    TextToAnsi(password).toStdString()));
                keyIds << QString::fromStdString(keyId);
                account(nick).keyId = keyIds.last();
                permitKey(*plugin, keyIds.last(), {{QStringLiteral("USERNICK"), nick}});
            }
            for (const QString &keyId : keyIds) {
                for (const Coded &type : SignatureTypes)
                    permitKey(*plugin, keyId,
                              {{QStringLiteral("ID_SSIGN"), coded(QStringLiteral("SSIGN"), type)},
                               {QStringLiteral("NODEID"), node}});
            }
        }
    }

    // The users' new keys are made on threads of their own (their private keys enciphered with a
    // hundred thousand rounds each), and the sample signatures' public key is written on one,
    // while the rows after them go to the server: the installation fails on the first that could
    // not be made.
    void awaitSigningKeys() {
        if (samplesKey_.valid()) {
            if (const std::string error = samplesKey_.get(); !error.empty())
                throw AppError(QString::fromStdString(error));
        }
        for (auto &[nick, made] : keys_) {
            if (const std::string error = made.get(); !error.empty())
                throw AppError(QStringLiteral("Ключ подписи пользователя %1: %2")
                                   .arg(nick, QString::fromStdString(error)));
        }
    }

    // The keys of the plug-in the key permissions give each user, read before any is added.
    QHash<QString, QStringList> userKeys(qint64 plugin) {
        db::Query q(s_, QStringLiteral("select USERNICK, KEYID from %1 where ID_SCRYPTOSYS = "
                                       ":PLUGIN and USERNICK is not null order by KEYID")
                            .arg(table("NSIGN")));
        q.bind(QStringLiteral("PLUGIN"), plugin);
        q.execute();
        QHash<QString, QStringList> keys;
        while (q.next())
            keys[q.field(0).toString()] << q.field(1).toString();
        return keys;
    }

    // The SCRYPTOSYS row of the demo's signing plug-in: made, as the main plug-in, when the
    // installation has none registered; none when it registered others.
    std::optional<qint64> signingPlugin() {
        if (!signingPlugin_)
            signingPlugin_ = findSigningPlugin();
        return *signingPlugin_;
    }

    std::optional<qint64> findSigningPlugin() {
        if (const auto id =
                lookup(QStringLiteral("select ID_SCRYPTOSYS from %1 where upper(MODULE) = :MODULE")
                           .arg(table("SCRYPTOSYS")),
                       {{QStringLiteral("MODULE"), SigningModule}}))
            return id;
        if (lookup(QStringLiteral("select ID_SCRYPTOSYS from %1").arg(table("SCRYPTOSYS")), {}))
            return std::nullopt;
        const qint64 id = detail::nextId(s_, QStringLiteral("SCRYPTOSYS"));
        insert(QStringLiteral("SCRYPTOSYS"), {{QStringLiteral("ID_SCRYPTOSYS"), id},
                                              {QStringLiteral("CODE"), 1},
                                              {QStringLiteral("ISGENERAL"), 1},
                                              {QStringLiteral("MODULE"), SigningModule},
                                              {QStringLiteral("TEXT"), QStringLiteral("OpenSSL")}});
        return id;
    }

    // An NSIGN row of a key of the plug-in: to a signature type and node, or to a user.
    void permitKey(qint64 plugin, const QString &keyId, const QVariantMap &binding) {
        QVariantMap row = binding;
        row.insert(QStringLiteral("KEYID"), keyId);
        row.insert(QStringLiteral("ID_SCRYPTOSYS"), plugin);
        insertMissing(QStringLiteral("NSIGN"), row, row.keys());
    }

    db::Session &s_;
    const DemoOptions &o_;
    QHash<int, qint64> states_, fieldTypes_, actions_, hotKeys_, stepKinds_, receptionClasses_;
    QHash<int, qint64> rights_, roles_;            // by CODE
    QHash<QString, QHash<int, qint64>> codes_;     // codesOf() by table
    QHash<QString, QHash<QString, qint64>> names_; // namesOf() by table
    QHash<QString, QList<qint64>> reservedKeys_;   // drawn in blocks for takeKey(), by table
    QHash<QString, qint64> settings_;              // SETUP's keys by settingName()
    qint64 paymentForm_ = 0;
    bool paymentFormAdded_ = false; // the payment form was made by this run
    qint64 paymentClass_ = 0;
    QString pluginDir_;                 // the installation's plug-in directory
    QHash<QString, QString> passwords_; // by login: the passwords this run knows
    QList<DemoAccount> accounts_;
    QSet<QString> users_; // the logins the registry had before this run
    struct NewUser {
        QString nick, name, password;
        bool admin;
    };
    QList<NewUser> newUsers_; // made by this run: their USERS rows wait for writeUsers()
    // What the demo reads once: the dictionary's columns by table and the payment table's
    // foreign keys, the own node (of the first OWNNODE row of the settings, read or made by
    // makeSettings()), the signing plug-in (set: looked for).
    QHash<QString, QVector<db::ColumnInfo>> columns_;
    std::optional<QVector<db::ForeignKey>> paymentKeys_;
    std::optional<int> ownNode_;
    std::optional<std::optional<qint64>> signingPlugin_;
    // Work on other threads, waited for when the builder ends however it ends (a failure's undo
    // then finds no file still being written): password digests by login, and each new key's
    // login with what making it answered.
    std::map<QString, std::future<QString>> digests_;
    std::vector<std::pair<QString, std::future<std::string>>> keys_;
    std::future<std::string> samplesKey_; // the sample signatures' public key file, written
};

} // namespace

QStringList demoDirectories(const QString &installDir) {
    QStringList dirs;
    for (const SetupKey &k : SetupKeys) {
        if (k.directory)
            dirs << QDir(installDir).absoluteFilePath(QString::fromUtf8(k.value));
    }
    return dirs;
}

QList<DemoAccount> createDemo(db::Session &s, const DemoOptions &options) {
    return DemoBuilder(s, options).run();
}

} // namespace server

// The installer's work: an installation directory with tarvolt.ini and a schema with its demo
// content, created completely or not at all.
#include "server.h"
#include "serverutil.h"

#include "core/core.h"
#include "db/address.h"
#include "db/dberror.h"
#include "db/ddl.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "db/sendahead.h"
#include "db/session.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <functional>

namespace server {

namespace {

const QString DefaultSchema = QStringLiteral("TARV");
const QString DatabaseFileName = QStringLiteral("tarvolt.db");
const QString IniFileName = QStringLiteral("tarvolt.ini");
const QString PostgresPrefix = QStringLiteral("postgresql://");
constexpr int DefaultDocuments = 20;

bool isPostgres(const QString &database) {
    return database.startsWith(PostgresPrefix, Qt::CaseInsensitive);
}

// The URI as it may be shown and stored: without a password, whatever its form.
QString withoutPassword(const QString &database) {
    return db::databaseWithoutPassword(database);
}

// "scheme:" at the start: an address (file:, postgresql:// or another), not a plain path.
bool hasScheme(const QString &database) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    return scheme.match(database).hasMatch();
}

bool hasPassword(const QString &database) {
    return withoutPassword(database) != database;
}

// What is installed where, checked before anything is made.
struct Plan {
    QString dir;
    QString database; // as opened
    QString schema;
    QString userName;
    bool postgres = false;
    bool upgrade = false;
    bool dirExists = false;
    bool iniExists = false;
};

// Besides the names the database keeps, the installer refuses PUBLIC: the schema every role of
// a PostgreSQL database may create objects in is no place for an installation.
QString checkedSchema(const QString &name) {
    const QString schema = name.trimmed().toUpper();
    try {
        db::Session::checkSchemaName(schema);
    } catch (const db::DbError &e) {
        throw AppError(e.message());
    }
    if (schema == u"PUBLIC")
        throw AppError(QStringLiteral("Недопустимое имя схемы %1: это имя занято системой "
                                      "управления базой данных")
                           .arg(schema));
    return schema;
}

// A URI that does not parse is not shown at all: where its password ends cannot be told.
void checkPostgresUri(const QString &database) {
    const QUrl url(database, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("postgresql"), Qt::CaseInsensitive) ||
        url.host().isEmpty() || url.path().size() < 2 || url.path().contains(u'@') ||
        url.path().mid(1).contains(u'/'))
        throw AppError(QStringLiteral("Неверный адрес базы данных PostgreSQL: ожидается "
                                      "postgresql://пользователь:пароль@сервер:порт/база; "
                                      "особые знаки в пароле (@ / : ? #) записываются как %XX"));
}

// A key=value connection text ("host=... password=...") is neither a file nor an address the
// installation opens. It is not shown: where a value of that form ends cannot always be told.
void refuseKeyValueText(const QString &database) {
    static const QRegularExpression keyValue(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*\\s*="));
    if (keyValue.match(database).hasMatch())
        throw AppError(QStringLiteral("Неверный адрес базы данных: строка подключения вида "
                                      "«ключ=значение» не принимается; укажите адрес "
                                      "postgresql://пользователь@сервер:порт/база или путь к "
                                      "файлу SQLite"));
}

QString sqliteFile(const QString &database, const Plan &plan) {
    // Any other scheme (postgres://, pgsql://, postgresql:/ ...) is an address, not a file.
    if (!database.startsWith(QLatin1String("file:")) && hasScheme(database))
        throw AppError(QStringLiteral("Неверный адрес базы данных: %1 (ожидается путь к файлу "
                                      "SQLite или адрес postgresql://)")
                           .arg(withoutPassword(database)));
    QString file = database;
    if (file.startsWith(QLatin1String("file:"))) {
        file = QUrl(database).toLocalFile();
        if (file.isEmpty())
            throw AppError(
                QStringLiteral("Неверный адрес базы данных: %1").arg(withoutPassword(database)));
    }
    const QString path = QDir::cleanPath(QDir::current().absoluteFilePath(file));
    const QFileInfo info(path);
    if (info.exists() && (!info.isFile() || !info.isReadable()))
        throw AppError(QStringLiteral("Файл базы данных %1 недоступен для чтения").arg(path));
    // The installation directory is made later; any other directory must be there already.
    const QString parent = info.absolutePath();
    if (parent != plan.dir && !QFileInfo(parent).isDir())
        throw AppError(QStringLiteral("Каталог базы данных %1 не существует").arg(parent));
    return path;
}

QString defaultUser(const QString &database) {
    const QString user = QUrl(database).userName();
    if (!user.isEmpty())
        return user;
    const QString login = qEnvironmentVariable("USER");
    return login.isEmpty() ? QStringLiteral("postgres") : login;
}

Plan makePlan(const InstallOptions &o) {
    if (o.dir.trimmed().isEmpty())
        throw AppError(QStringLiteral("Не указан каталог установки"));
    Plan plan;
    plan.dir = QDir::cleanPath(QDir::current().absoluteFilePath(o.dir));
    const QFileInfo dirInfo(plan.dir);
    plan.dirExists = dirInfo.exists();
    if (plan.dirExists && !dirInfo.isDir())
        throw AppError(QStringLiteral("%1 не является каталогом").arg(plan.dir));
    plan.iniExists = hasInstallation(plan.dir);
    plan.upgrade = o.upgrade;
    if (plan.iniExists && !o.upgrade)
        throw AppError(QStringLiteral("В каталоге %1 уже есть установка (%2). Чтобы дополнить "
                                      "её, запустите установку с параметром --upgrade")
                           .arg(plan.dir, IniFileName));

    IniFile ini;
    if (plan.iniExists)
        ini.load(QDir(plan.dir).filePath(IniFileName));
    const QString common = QStringLiteral("Common");
    QString database = o.database.trimmed();
    if (database.isEmpty()) {
        // A relative file of tarvolt.ini lies in the installation directory, which the program
        // makes current at start.
        database = ini.value(common, QStringLiteral("DATABASE"), {}).trimmed();
        refuseKeyValueText(database);
        if (!database.isEmpty() && !hasScheme(database))
            database = QDir(plan.dir).absoluteFilePath(database);
    }
    QString schema = o.schema.isEmpty() ? ini.value(common, QStringLiteral("SHEMA"), {}) : o.schema;
    plan.schema = checkedSchema(schema.isEmpty() ? DefaultSchema : schema);
    if (database.isEmpty())
        database = QDir(plan.dir).filePath(DatabaseFileName);
    refuseKeyValueText(database);
    plan.postgres = isPostgres(database);
    if (plan.postgres) {
        checkPostgresUri(database);
        plan.database = database;
        plan.userName = defaultUser(database);
    } else {
        plan.database = sqliteFile(database, plan);
        plan.userName = plan.schema;
    }
    return plan;
}

// What a failed installation takes away again, in reverse order of making.
class Undo {
public:
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void removeTree(const QString &path) {
        add([path] { QDir(path).removeRecursively(); });
    }
    void removeFile(const QString &path) {
        add([path] { QFile::remove(path); });
    }
    void run() {
        while (!steps_.empty()) {
            auto step = std::move(steps_.back());
            steps_.pop_back();
            try {
                step();
            } catch (...) {
                // Taking back is best effort; the failure that started it is what is reported.
            }
        }
    }
    void dismiss() { steps_.clear(); }

private:
    std::vector<std::function<void()>> steps_;
};

void writeIni(const Plan &plan) {
    QSaveFile file(QDir(plan.dir).filePath(IniFileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) ||
        !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
        throw AppError(
            QStringLiteral("Не удалось записать %1: %2").arg(file.fileName(), file.errorString()));
    const QString text = QStringLiteral("[Common]\nDATABASE=%1\nUSERNAME=%2\nSHEMA=%3\n"
                                        "NLSLANG=AMERICAN_CIS.AL32UTF8\n")
                             .arg(withoutPassword(plan.database), plan.userName, plan.schema);
    file.write(text.toUtf8());
    if (!file.commit())
        throw AppError(
            QStringLiteral("Не удалось записать %1: %2").arg(file.fileName(), file.errorString()));
}

class Installer {
public:
    Installer(const Plan &plan, const InstallOptions &o) : plan_(plan), o_(o) {}

    InstallResult run() {
        QString password = o_.adminPassword;
        if (password.isEmpty() && !plan_.upgrade && o_.askPassword)
            password = o_.askPassword();
        try {
            return carryOut(password);
        } catch (const db::DbError &e) {
            undo(e.message());
        } catch (const AppError &e) {
            undo(e.message());
        } catch (const std::exception &e) {
            undo(QString::fromUtf8(e.what()));
        }
        Q_UNREACHABLE();
    }

private:
    InstallResult carryOut(const QString &password) {
        makeDirectories();
        open();
        const bool installed = isInstalled(session_);
        if (installed && !plan_.upgrade && !plan_.iniExists && madeHere()) {
            // An earlier run stopped after the database was complete, before tarvolt.ini.
            steps_.removeFile(QDir(plan_.dir).filePath(IniFileName));
            writeIni(plan_);
            steps_.dismiss();
            session_.close();
            return {QDir(plan_.dir).filePath(IniFileName),
                    withoutPassword(plan_.database),
                    plan_.schema,
                    false,
                    hasPassword(plan_.database),
                    {},
                    {}};
        }
        if (installed && !plan_.upgrade)
            throw AppError(QStringLiteral("Схема %1 в базе данных %2 уже содержит установку. "
                                          "Чтобы дополнить её, запустите установку с параметром "
                                          "--upgrade")
                               .arg(plan_.schema, withoutPassword(plan_.database)));
        installSchema(session_, installed);
        DemoOptions demo;
        demo.installDir = plan_.dir;
        demo.adminPassword = password;
        demo.askPassword = o_.askPassword;
        demo.userPasswords = o_.userPasswords;
        demo.network = true;
        demo.ownNode = o_.ownNode;
        demo.documents = o_.documents < 0 ? (installed ? 0 : DefaultDocuments) : o_.documents;
        QStringList notes;
        demo.note = [&notes](const QString &line) { notes << line; };
        QList<DemoAccount> accounts;
        {
            // The demo's rows go to the server without waiting for each answer: the installation
            // is one transaction that any failure takes back whole.
            db::SendAhead ahead(session_);
            accounts = createDemo(session_, demo);
            ahead.finish();
        }
        markInstallation();
        session_.commit();
        steps_.dismiss();
        // tarvolt.ini only after the commit: a run stopped before it finds the complete database
        // by its installation record and writes the file then.
        if (!plan_.iniExists)
            writeIni(plan_);
        session_.close();
        return {QDir(plan_.dir).filePath(IniFileName),
                withoutPassword(plan_.database),
                plan_.schema,
                installed,
                hasPassword(plan_.database),
                accounts,
                notes};
    }

    // The schema, its demo content and the record of the installation directory are one
    // transaction; tarvolt.ini follows its commit. The record lets a run that finds a complete
    // database without tarvolt.ini in its own directory finish the work.
    void markInstallation() {
        if (!db::Dictionary(session_).tableExists(QStringLiteral("DBL_INSTALLATION")))
            db::applyDdl(session_,
                         QStringLiteral("CREATE TABLE DBL_INSTALLATION (DIR VARCHAR2(1000) NOT "
                                        "NULL, PRIMARY KEY (DIR));\n"),
                         false);
        db::Query del(
            session_,
            QStringLiteral("DELETE FROM %1.DBL_INSTALLATION WHERE DIR = :DIR").arg(plan_.schema));
        del.bind(QStringLiteral("DIR"), plan_.dir);
        del.execute();
        db::Query ins(session_,
                      QStringLiteral("INSERT INTO %1.DBL_INSTALLATION (DIR) VALUES (:DIR)")
                          .arg(plan_.schema));
        ins.bind(QStringLiteral("DIR"), plan_.dir);
        ins.execute();
    }

    bool madeHere() {
        if (!db::Dictionary(session_).tableExists(QStringLiteral("DBL_INSTALLATION")))
            return false;
        db::Query q(session_, QStringLiteral("SELECT count(*) FROM %1.DBL_INSTALLATION WHERE "
                                             "DIR = :DIR")
                                  .arg(plan_.schema));
        q.bind(QStringLiteral("DIR"), plan_.dir);
        return q.scalar(q.sql()).toInt() > 0;
    }

    void makeDirectories() {
        if (!plan_.dirExists) {
            if (!detail::makeOwnerOnlyPath(plan_.dir))
                throw AppError(QStringLiteral("Не удалось создать каталог %1").arg(plan_.dir));
            steps_.removeTree(plan_.dir);
            return;
        }
        for (const QString &dir : demoDirectories(plan_.dir)) {
            if (!QFileInfo::exists(dir))
                steps_.removeTree(dir);
        }
    }

    // Files of a SQLite database that did not exist before: the file itself and whatever the
    // engine and the layer keep beside it under the same name.
    void removeNewDatabaseFiles() {
        const QFileInfo file(plan_.database);
        const QDir dir = file.absoluteDir();
        const QStringList pattern{file.fileName() + QLatin1Char('*')};
        const QStringList before = dir.entryList(pattern, QDir::Files | QDir::Hidden);
        steps_.add([dir, pattern, before] {
            for (const QString &name : dir.entryList(pattern, QDir::Files | QDir::Hidden)) {
                if (!before.contains(name))
                    QFile::remove(dir.filePath(name));
            }
        });
    }

    // The tables (and on PostgreSQL the sequences) made in a schema or file that was there
    // before the installation.
    void dropNewObjects() {
        const QStringList tables = db::Dictionary(session_).tables();
        const QStringList sequences = postgresSequences();
        steps_.add([this, tables, sequences] {
            session_.rollback();
            const QString cascade = plan_.postgres ? QStringLiteral(" CASCADE") : QString();
            for (const QString &table : db::Dictionary(session_).tables()) {
                if (!tables.contains(table))
                    db::Query(session_, QStringLiteral("DROP TABLE IF EXISTS %1.%2%3")
                                            .arg(plan_.schema, table, cascade))
                        .execute();
            }
            for (const QString &sequence : postgresSequences()) {
                if (!sequences.contains(sequence))
                    db::Query(
                        session_,
                        QStringLiteral("DROP SEQUENCE IF EXISTS %1.%2").arg(plan_.schema, sequence))
                        .execute();
            }
            session_.commit();
        });
    }

    QStringList postgresSequences() {
        return plan_.postgres ? db::Dictionary(session_).sequences() : QStringList();
    }

    void open() {
        const bool newFile = !plan_.postgres && !QFileInfo::exists(plan_.database);
        if (!plan_.postgres)
            removeNewDatabaseFiles();
        steps_.add([this] { session_.close(); });
        try {
            session_.open(plan_.database, plan_.schema);
        } catch (const db::DbError &e) {
            throw AppError(QStringLiteral("Не удалось открыть базу данных %1: %2")
                               .arg(withoutPassword(plan_.database), e.message()));
        }
        if (plan_.postgres && !db::Dictionary(session_).schemaExists(plan_.schema)) {
            // In the installation's one transaction: a run that dies leaves no schema.
            db::Query(session_, QStringLiteral("CREATE SCHEMA ") + plan_.schema).execute();
            steps_.add([this] {
                session_.rollback();
                db::Query(session_,
                          QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(plan_.schema))
                    .execute();
                session_.commit();
            });
        } else if (!newFile) {
            dropNewObjects();
        }
        steps_.add([this] { session_.rollback(); });
    }

    [[noreturn]] void undo(const QString &message) {
        steps_.run();
        throw AppError(plan_.upgrade && plan_.iniExists
                           ? QStringLiteral("Установка не дополнена: ") + message
                           : QStringLiteral("Установка не создана: ") + message);
    }

    const Plan &plan_;
    const InstallOptions &o_;
    db::Session session_;
    Undo steps_;
};

} // namespace

bool hasInstallation(const QString &dir) {
    return QFileInfo(QDir(dir).filePath(IniFileName)).isFile();
}

InstallResult install(const InstallOptions &options) {
    registerPackages();
    const Plan plan = makePlan(options);
    return Installer(plan, options).run();
}

} // namespace server

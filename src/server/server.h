// Server packages QVT_*, the schema DDL and the demo installation content.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace db {
class Session;
}

namespace server {

// Registers the procedures of the server packages in db::Packages (once per process):
//   QVT_ADM.SET_SHEMA, SET_MODULE, SET_COMPUTERNAME, SET_NOFWN, SET_ISFRNABS, SET_DISABLEAUDIT,
//     SET_ISUSERADMIN, SET_USERID: one argument each (any name), stored in the session context;
//   QVT_SETUP.GET_VALUE(P_PATH) -> VALUE of the SETUP row at the backslash path, or null;
//   QVT_COMMON.INS_LOG(P_KIND, P_TEXT): one row of LOGS, the text at most 4000 characters;
//   QVT_COMMON.GET_ERRORID_BY_CODE(P_CODE, or the one argument) -> ID_SERROR, or null;
//   QVT_ALERTS.CREATJRNEVENTMAIL(P_IDTYPEVENT, P_TEXT, P_DEFER, P_USERID, P_USERRCVR)
//     -> the id of the new JRNEVENT row (also out argument ID_EVENT);
//   QVT_FORM.GET_RIGHTID_BY_CODE(P_CODE) -> ID_SRIGHT, or null;
//   QVT_FORM.GET_RIGHT_BY_USER(P_IDSRIGHT, P_USER) -> 1 when the user (empty: the session's
//     user) holds the right directly (URIGHT) or through a role (USERROLE, UROLERIGHT), else 0;
//     with nobody logged in only the first administrator of an empty own registry holds any;
//   QVT_FORM.GET_RIGHT_CODES_BY_USER(P_USER) -> 1 when that user holds every right, else 0 and
//     cursor CCODE: the codes of the rights GET_RIGHT_BY_USER answers 1 for;
//   QVT_FORM.GET_RIGHTS_BY_USER(USERNICK) -> cursor CRIGHT, GET_VISAS_BY_USER(USERNICK) ->
//     cursor CVISA: the user's own grants;
//   QVT_FORM.GET_MAINMENU_BY_USER(P_TYPEMENU, P_IDNFORM, P_IDNMENUOWNER) -> cursor P_CMENU and
//     QVT_FORM.GET_MENUSPR_BY_USER(TYPEMENU, ID_NFORM) -> cursor CMENU: the menu rows of a
//     context that the session's user may see;
//   QVT_FORM.GET_TYPE_BY_CODE(P_CODE) -> ID_STYPEFIELD of the field type, or null;
//   QVT_FORM.GET_IDSFORM_BY_TABLENAME(P_TABLENAME) -> ID_FORM of the reference book kept in the
//     table (names compared in capitals), or null;
//   QVT_FORM.INS_PARENTFIELD(P_IDPARENT, P_IDFORM): the form gets a copy of each non-calculated
//     field of its parent (by NAME and table), naming the ancestor's own field as its parent;
//     ISLKP, ISLKPONLY, REFFIELD and ID_STYPEFIELD refreshed, TEXT, ORDERFIELD, ISGRID only
//     taken by a new copy.
// None of them commits; errors reach the caller as db::DbError.
void registerPackages();

// The step packages, registered by registerPackages (arguments by name; none commits):
//   QVT_STEPS.PREPARETMPDOC(P_FROM, P_OK, P_TABLE[, P_COUNT][, P_CHECKED]) -> documents put
//     into the table; with P_CHECKED not 0 (here and in VS_STEPVISAANALYSIS) only documents
//     that TMP_STEPSIGN holds at their present record version: those whose signatures passed
//     the step's check;
//   QVT_STEPS.CLEANTABLE(P_TABLE); QVT_GATE.MASSCHANGESTATE(P_TABLE, P_MODE, P_FLAG) -> moved;
//   QVT_STEPS.VS_STEPVISAANALYSIS(P_FROM, P_YES, P_NO, P_OK[, P_CHECKED]),
//   VS_STEPVISAOK(P_IDNVTYP),
//     VS_STEPVISANO(P_IDNVTYP) -> message; RS_ROUTESTATE(P_FROM) -> count as text;
//     RS_ROUTESTEP(P_YES, P_OK, P_NO) -> message; RS_ROUTEUPDNKS() -> moved as text.
//   QVT_GATE.INSERTKVITONE(P_IDPAYM, P_VR, P_KVITKIND) -> 1 with the payment's receipt queued
//     in GBUF for its node (error "Не найден узел N для квитанции документа ИД id" when no NODE
//     has the code), 0 when the payment is not at that version.
//   QVT_GATE node locks of the IP exchange (one argument, the node code, any name):
//     IPLOCK -> 0 when the session now holds the node's lock, 1 when another session holds it;
//     IPUNLOCK -> 0, the lock released; CREATENODELOCK does nothing (no lock object is needed).
//     A lock ends with the session that holds it.
//   QVT_GATE send side: PREPAREDOCSTR(P_STATE, P_SIGN1, P_SIGN2) -> documents selected (sent
//     ones into TMP_SENDDOC, refused ones into TMP_SENDDOC_ERROR with the reason);
//     PREPAREEXPSTR -> their extensions into TMP_SENDEXP; INSERTDOCSTR(P_LETTER, P_SIGN1,
//     P_SIGN2, P_VERSION) -> gate-buffer rows made, each document's record made by its form's
//     record SQL, -1 when a document left the version it was selected at (column P_VERSION);
//     INSERTKVITSTR(P_SRC, P_DST, P_LETTER) -> receipts queued, -1 when one cannot be.
//   QVT_GATE receive side, over the received rows of old-format nodes, each answering a report
//     text: RECEIVETMP(P_MINID, P_MAXID) sets rows whose XML does not parse aside (IO 3);
//     RECEIVEMAIN(P_KIND) 1 documents, 10 extensions; RECEIVEKVIT receipts. A refused row goes
//     to IO 3 with a report line; a converted one is deleted.
// Table names are accepted only for the step engine's temporary tables.
//
// Moves every document of the temporary table (ID_PAYM, VR, ID_SSTATE, VARLEN) whose record
// version still holds to the row's state, or to the state given for all rows (target 0
// skipped): version + 1, CURRSTATEDATE now, ID_SERROR cleared, one PAYHST row with the row's
// VARLEN. Answers the number moved.
int massChangeState(db::Session &s, const QString &table,
                    std::optional<qint64> state = std::nullopt);

// Why a visa rule text does not parse against the payment's columns (with the position of the
// fault); empty when it does.
QString visaRuleError(db::Session &s, const QString &text);

// The calendar package, registered by registerPackages (no commit):
//   QVT_CALENDAR.GETDAYSMONTH(P_T, P_M, P_Y) -> cursor DAYS (DDAY, WORKING): one row per day of
//     the month, the stored flag or 1 Monday to Friday, 0 at the weekend; a month outside 1-12
//     or a year outside 1-9999 fails;
//   QVT_CALENDAR.MODIFYCALENDAR(P_T, P_DAY, P_FLAG): stores one day's flag (0 or 1).

// Names of the schema scripts in the order they are applied (every file of the resource
// folder ":/server/schema", by name).
QStringList schemaScripts();

// Applies every schema script to the session's working schema. With upgrade set, only the
// missing tables, columns, indexes and sequences are created, and on SQLite the tables made
// before number and date columns had their checks get triggers in their place; otherwise all
// are created and an object that exists already fails the call. Does not commit.
void installSchema(db::Session &s, bool upgrade = false);

// True when the working schema holds an installation (its settings table exists).
bool isInstalled(db::Session &s);

struct DemoOptions {
    QString installDir;                   // the settings' directories are made under it
    QString adminPassword;                // needed only when the user admin does not exist yet
    std::function<QString()> askPassword; // asked when adminPassword is empty and needed
    // The passwords of the demo's other users (oper, kontr, security) by login; a user made
    // without one here gets a random password.
    QMap<QString, QString> userPasswords;
    int documents = 0;    // payment documents to generate
    bool network = false; // the correspondent network's demo rows and a bank calendar
    int ownNode = 1;      // OWNNODE, the node code its documents are numbered under
    // Told each line the administrator must read of what the run did or left to an older
    // installation's configuration.
    std::function<void(const QString &)> note;
};

// A user createDemo made or gave a key: his login, the random password made for him (empty when
// it was given) and the id of the signing key made for him (empty when none). His key is
// enciphered with his own password.
struct DemoAccount {
    QString nick;
    QString password;
    QString keyId;
};

// Fills the installation's demo content: settings tree, operational day, catalogues, rights,
// the administrator, roles, the main menu, the payment form over PAYM with its fields, the
// workflow's steps (a payment moves on only with its clerk's signature checking), the reception
// rules and payment class for another installation's payments, and the generated documents,
// signed. Rows that exist already (by their natural keys) are kept, so the
// call also completes an older installation. Creates the settings' directories. Does not
// commit.
QList<DemoAccount> createDemo(db::Session &s, const DemoOptions &options);

// The settings' directories that createDemo makes under the installation directory.
QStringList demoDirectories(const QString &installDir);

struct InstallOptions {
    QString dir;           // the installation directory
    QString database;      // empty: a SQLite file inside dir; a path or a postgresql:// URI
    QString schema;        // empty: TARV
    QString adminPassword; // empty: askPassword is called when the administrator is created
    QMap<QString, QString> userPasswords; // as DemoOptions::userPasswords
    std::function<QString()> askPassword; // throws AppError when no password can be had
    int documents = -1;                   // -1: the default number of demo documents
    bool upgrade = false; // complete an existing installation instead of refusing it
    int ownNode = 1;      // OWNNODE of a new installation
};

// The installer's work: checks, creates the directory, the database or schema with its
// tables and demo content in one transaction, and writes tarvolt.ini. On any failure it
// removes what it created and throws AppError with a Russian message.
struct InstallResult {
    QString iniFile;
    QString database; // as written to tarvolt.ini
    QString schema;
    bool upgraded = false;
    bool passwordOmitted = false; // the URI's password was left out of tarvolt.ini
    QList<DemoAccount> accounts;  // the users made and the keys made by this run
    QStringList notes;            // what the run did or left to an older configuration
};
InstallResult install(const InstallOptions &options);

// True when the installation directory holds tarvolt.ini.
bool hasInstallation(const QString &dir);

} // namespace server

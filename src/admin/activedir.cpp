// The synchronisation of a directory group into the own user registry: the group and its
// members read over LDAP, a USERS row for every new member, the memberships made equal.
#include "activedir.h"

#include "admin.h"
#include "core/core.h"
#include "db/dialect.h"
#include "db/query.h"

#include <QApplication>
#include <ldap.h>

namespace {

const QString Crlf = QStringLiteral("\r\n");
constexpr int NetworkTimeoutSeconds = 10;
constexpr int SearchTimeLimitSeconds = 30;

LDAP *handle(void *ld) {
    return static_cast<LDAP *>(ld);
}

QString configuredText(int option) {
    char *value = nullptr;
    if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || !value)
        return {};
    const QString text = QString::fromUtf8(value);
    ldap_memfree(value);
    return text;
}

// A SASL mechanism of the client configuration asks for nothing interactively.
int quietInteraction(LDAP *, unsigned, void *, void *) {
    return LDAP_SUCCESS;
}

// The values of one attribute of an entry.
QStringList valuesOf(LDAP *ld, LDAPMessage *entry, const char *attribute) {
    QStringList out;
    berval **values = ldap_get_values_len(ld, entry, attribute);
    if (!values)
        return out;
    for (int i = 0; values[i]; ++i)
        out << QString::fromUtf8(values[i]->bv_val, int(values[i]->bv_len));
    ldap_value_free_len(values);
    return out;
}

// The normalized GUID as the directory writes entryUUID; empty unless 32 hexadecimal digits.
QString uuidText(const QString &plain) {
    if (plain.size() != 32)
        return {};
    for (QChar c : plain)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return {};
    return plain.mid(0, 8) + u'-' + plain.mid(8, 4) + u'-' + plain.mid(12, 4) + u'-' +
           plain.mid(16, 4) + u'-' + plain.mid(20);
}

bool hasClass(const QStringList &classes, const char *name) {
    for (const QString &c : classes)
        if (c.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// One search; the caller frees the answer.
int search(LDAP *ld, const QString &base, int scope, const QString &filter,
           const char *const *attributes, LDAPMessage **answer) {
    timeval limit{SearchTimeLimitSeconds, 0};
    const QByteArray b = base.toUtf8();
    const QByteArray f = filter.toUtf8();
    return ldap_search_ext_s(ld, b.constData(), scope, f.constData(),
                             const_cast<char **>(attributes), 0, nullptr, nullptr, &limit, 0,
                             answer);
}

db::Session &shared() {
    return DM->OSMain;
}

QString table(const char *name) {
    return shared().schema() + QLatin1Char('.') + QLatin1String(name);
}

} // namespace

QString NormalizeGuid(const QString &text) {
    QString out = text;
    out.remove(u'{').remove(u'}').remove(u'-');
    return out.toLower();
}

QString GuidToOctetHex(const QString &text) {
    const QString n = NormalizeGuid(text);
    if (n.size() != 32)
        return {};
    auto pair = [&n](int from) { return n.mid(from - 1, 2); };
    return pair(7) + pair(5) + pair(3) + pair(1) + pair(11) + pair(9) + pair(15) + pair(13) +
           n.mid(16);
}

QString DomainToDn(const QString &domain) {
    QString parts = domain;
    return QStringLiteral("DC=") + parts.replace(u'.', QStringLiteral(",DC="));
}

QString GuidBindPath(const QString &guid, const QString &server) {
    const QString g = GuidToOctetHex(guid);
    if (g.isEmpty())
        return {};
    QString path = QStringLiteral("LDAP://");
    if (!server.isEmpty())
        path += server + u'/';
    return path + QStringLiteral("<GUID=") + g + u'>';
}

QString BuildGroupPath(const QString &domain, const QString &guid, const QString &container,
                       const QString &name) {
    QString path;
    if (!guid.isEmpty())
        path = GuidBindPath(guid, domain);
    if (!path.isEmpty())
        return path;
    // Most specific first: the group's CN parts, then its OUs, then the domain.
    QString dn;
    if (!name.isEmpty())
        dn += QStringLiteral("CN=") + QString(name).replace(u'/', QStringLiteral(",CN=")) + u',';
    if (!container.isEmpty())
        dn +=
            QStringLiteral("OU=") + QString(container).replace(u'/', QStringLiteral(",OU=")) + u',';
    dn += DomainToDn(domain);
    return dn.isEmpty() ? QString() : QStringLiteral("LDAP://") + dn;
}

QString AdsErrorText(const QString &what, int code) {
    return QStringLiteral("ActiveDirectory ") + what + QStringLiteral(" Ошибка:") +
           QString::number(quint32(code));
}

DirectoryClient::DirectoryClient(const QString &domain) : domain_(domain) {
    uri_ = configuredText(LDAP_OPT_URI);
    if (uri_.isEmpty())
        uri_ = QStringLiteral("ldap://") + domain_;
}

DirectoryClient::~DirectoryClient() {
    if (ld_)
        ldap_unbind_ext_s(handle(ld_), nullptr, nullptr);
}

int DirectoryClient::connect() {
    if (ld_)
        return LDAP_SUCCESS;
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, uri_.toUtf8().constData());
    if (rc != LDAP_SUCCESS)
        return rc;
    ld_ = ld;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    timeval timeout{NetworkTimeoutSeconds, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    const QString mechanism = configuredText(LDAP_OPT_X_SASL_MECH);
    if (!mechanism.isEmpty()) {
        rc = ldap_sasl_interactive_bind_s(ld, nullptr, mechanism.toUtf8().constData(), nullptr,
                                          nullptr, LDAP_SASL_QUIET, quietInteraction, nullptr);
    } else {
        berval anonymous{0, const_cast<char *>("")};
        rc = ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &anonymous, nullptr, nullptr, nullptr);
    }
    return rc;
}

int DirectoryClient::readGroup(const QString &path, QString &groupGuid,
                               QList<DirectoryMember> &members, QString &failedStep) {
    members.clear();
    failedStep = QStringLiteral("AD_GetGroupMembers.ADsGetObject");
    int rc = connect();
    if (rc != LDAP_SUCCESS)
        return rc;
    LDAP *ld = handle(ld_);

    // "LDAP://[server/]<GUID=...>" binds by entryUUID under the domain, "LDAP://<DN>" by name.
    QString rest = path;
    if (rest.startsWith(QStringLiteral("LDAP://"), Qt::CaseInsensitive))
        rest = rest.mid(7);
    QString base;
    QString filter = QStringLiteral("(objectClass=*)");
    int scope = LDAP_SCOPE_BASE;
    const int guidAt = rest.indexOf(QStringLiteral("<GUID="), 0, Qt::CaseInsensitive);
    if (guidAt >= 0) {
        const int end = rest.indexOf(u'>', guidAt);
        const QString uuid =
            uuidText(NormalizeGuid(rest.mid(guidAt + 6, end < 0 ? -1 : end - guidAt - 6)));
        if (uuid.isEmpty())
            return LDAP_FILTER_ERROR;
        base = DomainToDn(domain_);
        scope = LDAP_SCOPE_SUBTREE;
        filter = QStringLiteral("(entryUUID=") + uuid + u')';
    } else {
        base = rest;
    }
    const char *groupAttributes[] = {"objectClass", "member", "entryUUID", nullptr};
    LDAPMessage *answer = nullptr;
    rc = search(ld, base, scope, filter, groupAttributes, &answer);
    LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, answer) : nullptr;
    if (rc == LDAP_SUCCESS && !entry)
        rc = LDAP_NO_SUCH_OBJECT;
    QStringList memberDns;
    if (entry) {
        const QStringList classes = valuesOf(ld, entry, "objectClass");
        if (!hasClass(classes, "groupOfNames") && !hasClass(classes, "group"))
            rc = LDAP_OBJECT_CLASS_VIOLATION;
        const QStringList uuids = valuesOf(ld, entry, "entryUUID");
        groupGuid = uuids.isEmpty() ? QString() : uuids.first();
        memberDns = valuesOf(ld, entry, "member");
    }
    if (answer)
        ldap_msgfree(answer);
    if (rc != LDAP_SUCCESS)
        return rc;

    failedStep = QStringLiteral("AD_GetGroupMembers.IEnumVARIANT->Next");
    for (const QString &dn : memberDns) {
        DirectoryMember m;
        m.dn = dn;
        rc = readMember(dn, m);
        if (rc == LDAP_NO_SUCH_OBJECT)
            continue; // a member entry that is gone is no user
        if (rc != LDAP_SUCCESS)
            return rc;
        members.append(m);
    }
    failedStep.clear();
    return LDAP_SUCCESS;
}

int DirectoryClient::readMember(const QString &dn, DirectoryMember &member) {
    LDAP *ld = handle(ld_);
    const char *attributes[] = {"objectClass", "uid", "uidNumber", "entryUUID", nullptr};
    LDAPMessage *answer = nullptr;
    int rc =
        search(ld, dn, LDAP_SCOPE_BASE, QStringLiteral("(objectClass=*)"), attributes, &answer);
    LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, answer) : nullptr;
    if (rc == LDAP_SUCCESS && !entry)
        rc = LDAP_NO_SUCH_OBJECT;
    if (entry) {
        member.isUser = hasClass(valuesOf(ld, entry, "objectClass"), "posixAccount");
        const QStringList uuid = valuesOf(ld, entry, "entryUUID");
        member.guid = uuid.isEmpty() ? QString() : uuid.first();
        const QStringList uid = valuesOf(ld, entry, "uid");
        member.principalName = uid.isEmpty() ? QString() : uid.first() + QLatin1Char('@') + domain_;
        const QStringList number = valuesOf(ld, entry, "uidNumber");
        member.sid = number.isEmpty() ? QString() : QStringLiteral("S-1-22-1-") + number.first();
    }
    if (answer)
        ldap_msgfree(answer);
    return rc;
}

QString DomainPasswordDigest(qint64 userId, const QString &sid) {
    return Md5Hex(TextToAnsi(QString::number(userId) + sid));
}

namespace {

// The id of a new directory user. His login is his id as text, so an id whose text is already
// somebody's login is passed over: the member gets a login of his own and the sync goes on.
qint64 NewDirectoryUserId(db::Session &s, db::Query &loginTaken) {
    for (;;) {
        const qint64 id = s.dialect().nextSequenceValue(s, QStringLiteral("SEQUENCE_USERS"));
        loginTaken.bind(QStringLiteral("USERNICK"), QString::number(id));
        loginTaken.execute();
        if (!loginTaken.next())
            return id;
    }
}

// Gives every user member without a USERS row one and makes the group's memberships equal to
// the members read.
void ProcessGroupMembers(const QList<DirectoryMember> &members, int groupId, QString &protocol) {
    db::Session &s = shared();
    db::Query clear(s, QStringLiteral("delete from TMP_DGUSERS where ID_DOMENSGROUP = :ID"));
    clear.bind(QStringLiteral("ID"), groupId);
    clear.execute();
    db::Query addMember(s, QStringLiteral("insert into TMP_DGUSERS (ID_DOMENSGROUP, ID_USERS) "
                                          "values (:ID_DOMENSGROUP, :ID_U)"));
    db::Query findUser(s, QStringLiteral("select u.id_users from ") + table("users") +
                              QStringLiteral(" u where u.domenssid = :DOMENSSID"));
    db::Query loginTaken(s, QStringLiteral("select 1 from ") + table("users") +
                                QStringLiteral(" u where u.usernick = :USERNICK"));
    db::Query addUser(s, QStringLiteral("insert into ") + table("users") +
                             QStringLiteral(" (DOMENSLOGIN, DOMENSGUID, ID_USERS, USERNICK, "
                                            "USERNAME, DOMENSPAROL, DOMENSSID) values "
                                            "(:DOMENSLOGIN, :DOMENSGUID, :ID_USERS, :USERNICK, "
                                            ":USERNAME, :DOMENSPAROL, :DOMENSSID)"));
    int count = 0;
    for (const DirectoryMember &m : members) {
        if (!m.isUser)
            continue;
        if (m.sid.isEmpty()) {
            protocol +=
                QStringLiteral("Пропущен участник ") + m.dn + QStringLiteral(": нет SID") + Crlf;
            continue;
        }
        findUser.bind(QStringLiteral("DOMENSSID"), m.sid);
        findUser.execute();
        qint64 id = 0;
        if (findUser.next()) {
            id = findUser.field(0).toLongLong();
        } else {
            id = NewDirectoryUserId(s, loginTaken);
            addUser.bind(QStringLiteral("DOMENSLOGIN"), m.principalName);
            addUser.bind(QStringLiteral("DOMENSGUID"), GuidToOctetHex(m.guid));
            addUser.bind(QStringLiteral("ID_USERS"), id);
            addUser.bind(QStringLiteral("USERNICK"), QString::number(id));
            addUser.bind(QStringLiteral("USERNAME"), m.principalName.left(80));
            addUser.bind(QStringLiteral("DOMENSPAROL"), DomainPasswordDigest(id, m.sid));
            addUser.bind(QStringLiteral("DOMENSSID"), m.sid);
            addUser.execute();
            protocol += QStringLiteral("Создан пользователь ИД ") + QString::number(id) + u' ' +
                        m.principalName + u' ' + m.sid + Crlf;
        }
        addMember.bind(QStringLiteral("ID_DOMENSGROUP"), groupId);
        addMember.bind(QStringLiteral("ID_U"), id);
        addMember.execute();
        ++count;
    }
    if (count == 0) {
        protocol += QStringLiteral("В группе отсутствуют пользователи") + Crlf;
        return;
    }
    protocol += QStringLiteral("Обрабатывается ") + QString::number(count) +
                QStringLiteral(" пользователей группы") + Crlf;
    const QString groupUsers = table("DOMENSGROUPUSERS");
    db::Query insert(s, QStringLiteral("INSERT INTO ") + groupUsers +
                            QStringLiteral(" (ID_DOMENSGROUP,ID_USERS) SELECT DISTINCT "
                                           "ID_DOMENSGROUP,ID_USERS FROM TMP_DGUSERS "
                                           "WHERE ID_DOMENSGROUP = :ID_DOMENSGROUP "
                                           "AND (ID_DOMENSGROUP, ID_USERS) NOT IN(select "
                                           "ID_DOMENSGROUP,ID_USERS from ") +
                            groupUsers + u')');
    insert.bind(QStringLiteral("ID_DOMENSGROUP"), groupId);
    insert.execute();
    protocol += QStringLiteral("Добавлено в группу ") + QString::number(insert.rowsAffected()) +
                QStringLiteral(" пользователей ") + Crlf;
    db::Query remove(s, QStringLiteral("DELETE FROM ") + groupUsers +
                            QStringLiteral(" WHERE ID_DOMENSGROUP = :ID_DOMENSGROUP AND "
                                           "((ID_DOMENSGROUP,ID_USERS) NOT IN(select "
                                           "ID_DOMENSGROUP,ID_USERS from TMP_DGUSERS))"));
    remove.bind(QStringLiteral("ID_DOMENSGROUP"), groupId);
    remove.execute();
    protocol += QStringLiteral("Удалено из группы ") + QString::number(remove.rowsAffected()) +
                QStringLiteral(" пользователей ") + Crlf;
}

bool SyncGroupRecord(int groupId, QString &protocol) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    db::Session &s = shared();
    db::Query q(s, QStringLiteral("select t.*, d.name as dname from ") + table("DOMENSGROUP") +
                       QStringLiteral(" t, ") + table("DOMENS") +
                       QStringLiteral(" d where t.id_domensgroup = :ID and d.id_domens = "
                                      "t.id_domens"));
    q.bind(QStringLiteral("ID"), groupId);
    q.execute();
    if (!q.next()) {
        protocol = QStringLiteral("Не найдено доменной группы с ИД - ") + QString::number(groupId);
        return false;
    }
    const QString domain = q.field(QStringLiteral("DNAME")).toString();
    const QString storedGuid = q.field(QStringLiteral("GUID")).toString();
    const QString path =
        BuildGroupPath(domain, storedGuid, q.field(QStringLiteral("CONTAINER")).toString(),
                       q.field(QStringLiteral("NAME")).toString());
    if (path.isEmpty()) {
        protocol = QStringLiteral("Невозможно сформировать LDAP для доменной группы с ИД - ") +
                   QString::number(groupId);
        return false;
    }
    protocol = QStringLiteral("Синхронизация группы: ") + path + Crlf;

    DirectoryClient client(domain);
    QString groupGuid;
    QList<DirectoryMember> members;
    QString failedStep;
    const int rc = client.readGroup(path, groupGuid, members, failedStep);
    if (rc != LDAP_SUCCESS) {
        protocol += AdsErrorText(failedStep, rc);
        return false;
    }
    ProcessGroupMembers(members, groupId, protocol);
    if (storedGuid.isEmpty()) {
        db::Query update(s, QStringLiteral("update ") + table("DOMENSGROUP") +
                                QStringLiteral(" set GUID = :GUID where id_domensgroup = :ID"));
        update.bind(QStringLiteral("GUID"), GuidToOctetHex(groupGuid));
        update.bind(QStringLiteral("ID"), groupId);
        update.execute();
    }
    protocol += QStringLiteral("Синхронизация группы: ") + path + QStringLiteral(" завершена");
    return true;
}

} // namespace

bool SyncDomainGroup(int groupId, QString &protocol) {
    db::Session &s = shared();
    const QString point = QStringLiteral("domain_group_sync");
    bool ok = false;
    try {
        s.savepoint(point);
        try {
            ok = SyncGroupRecord(groupId, protocol);
        } catch (const std::exception &e) {
            protocol += QString::fromUtf8(e.what());
            ok = false;
        }
        if (ok) {
            s.releaseSavepoint(point);
            s.commit();
        } else {
            s.rollbackTo(point);
            s.releaseSavepoint(point);
        }
    } catch (const std::exception &e) {
        protocol += QString::fromUtf8(e.what());
        ok = false;
    }
    LogMessage(protocol);
    return ok;
}

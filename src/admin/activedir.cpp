// The synchronisation of a directory group into the own user registry: the group and its
// members read over LDAP, a USERS row for every new member, the memberships made equal.
#include "activedir.h"

#include "admin.h"
#include "core/core.h"
#include "db/dialect.h"
#include "db/query.h"
#include "libldap.h"

#include <QApplication>
#include <QRegularExpression>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

const QString Crlf = QStringLiteral("\r\n");
// Given to the client library in connect(), so an unreachable server ends in an error instead of a
// long hang.
constexpr int NetworkTimeoutSeconds = 10;
// Holds for each search separately. readGroup makes one search per member, so a whole group may
// take longer.
constexpr int SearchTimeLimitSeconds = 30;

LDAP *handle(void *ld) {
    return static_cast<LDAP *>(ld);
}

// A value of the LDAP client configuration: its environment variable as it stands now, else
// what the client library read from its configuration files. The library reads the environment
// only once per process, so the variable is read here on every use.
QString configuredText(const char *variable, int option) {
    const QByteArray now = qgetenv(variable);
    // A variable that is set but empty counts as not set.
    if (!now.isEmpty())
        return QString::fromUtf8(now);
    char *value = nullptr;
    // A null connection asks for the library's global defaults. The returned string belongs to the
    // caller, so it is copied and then given back with ldap_memfree.
    if (ldapLibrary().ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || !value)
        return {};
    const QString text = QString::fromUtf8(value);
    ldapLibrary().ldap_memfree(value);
    return text;
}

// A SASL mechanism of the client configuration asks for nothing interactively.
int quietInteraction(LDAP *, unsigned, void *, void *) {
    // The bind call requires a callback. Answering success without filling in anything suits
    // mechanisms that find their credentials themselves, such as Kerberos with its ticket cache.
    return LDAP_SUCCESS;
}

// The values of one attribute of an entry.
QStringList valuesOf(LDAP *ld, LDAPMessage *entry, const char *attribute) {
    QStringList out;
    // Null means the entry lacks the attribute or it couldn't be read; callers see an empty list
    // in both cases.
    berval **values = ldapLibrary().ldap_get_values_len(ld, entry, attribute);
    if (!values)
        return out;
    // The array ends with a null pointer. The length comes from bv_len because LDAP values are
    // counted bytes, not zero-terminated strings.
    for (int i = 0; values[i]; ++i)
        out << QString::fromUtf8(values[i]->bv_val, int(values[i]->bv_len));
    ldapLibrary().ldap_value_free_len(values);
    return out;
}

// The bytes of one binary attribute value, or empty.
QByteArray firstBinary(LDAP *ld, LDAPMessage *entry, const char *attribute) {
    QByteArray out;
    berval **values = ldapLibrary().ldap_get_values_len(ld, entry, attribute);
    if (!values)
        return out;
    // Kept as raw bytes: objectGUID and objectSid may contain zeros and aren't UTF-8, so valuesOf
    // would spoil them.
    if (values[0])
        out = QByteArray(values[0]->bv_val, int(values[0]->bv_len));
    ldapLibrary().ldap_value_free_len(values);
    return out;
}

// LDAP promises no order among several values, so for an attribute with more than one this is
// whichever the server sent first.
QString firstText(LDAP *ld, LDAPMessage *entry, const char *attribute) {
    const QStringList values = valuesOf(ld, entry, attribute);
    return values.isEmpty() ? QString() : values.first();
}

// The normalized text form of a binary objectGUID (its first three groups little-endian).
QString guidFromBytes(const QByteArray &bytes) {
    if (bytes.size() != 16)
        return {};
    // Swapping the byte order of the first three groups is its own inverse, so the function that
    // makes octet order from text also makes text from octet order.
    return GuidToOctetHex(QString::fromLatin1(bytes.toHex()));
}

// An entry's GUID: objectGUID where the directory keeps one, else entryUUID.
QString entryGuid(LDAP *ld, LDAPMessage *entry) {
    const QString fromObject = guidFromBytes(firstBinary(ld, entry, "objectGUID"));
    // Both sources end in the same form, 32 lower-case digits without dashes. An entry with
    // neither attribute gives an empty text.
    return fromObject.isEmpty() ? NormalizeGuid(firstText(ld, entry, "entryUUID")) : fromObject;
}

// The normalized GUID as the directory writes entryUUID; empty unless 32 hexadecimal digits.
QString uuidText(const QString &plain) {
    // Expects the output of NormalizeGuid, so upper-case digits are refused. readGroup puts the
    // result into a search filter unescaped and relies on this check.
    if (plain.size() != 32)
        return {};
    for (QChar c : plain)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return {};
    // Groups of 8, 4, 4, 4 and 12 digits: "00112233445566778899aabbccddeeff" becomes
    // "00112233-4455-6677-8899-aabbccddeeff".
    return plain.mid(0, 8) + u'-' + plain.mid(8, 4) + u'-' + plain.mid(12, 4) + u'-' +
           plain.mid(16, 4) + u'-' + plain.mid(20);
}

bool hasClass(const QStringList &classes, const char *name) {
    // LDAP class names don't depend on case, and servers differ in how they spell them.
    for (const QString &c : classes)
        if (c.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The attributes that tell what an entry is and who a user is.
const char *const MemberAttributes[] = {
    "objectClass", "uid",       "uidNumber",      "entryUUID",
    "objectGUID",  "objectSid", "sAMAccountName", "userPrincipalName",
    nullptr};

// Fills the member from its entry: a directory account or a POSIX account is a user; a group, a
// device or a computer's account (class computer, or an account name ending in "$") is not.
void describeEntry(LDAP *ld, LDAPMessage *entry, const QString &domain, DirectoryMember &member) {
    const QStringList classes = valuesOf(ld, entry, "objectClass");
    const QString account = firstText(ld, entry, "sAMAccountName");
    const QString uid = firstText(ld, entry, "uid");
    // The GUID is filled in for every entry, and isUser is cleared before the early return, so a
    // rejected entry leaves the member in a definite state.
    member.guid = entryGuid(ld, entry);
    member.isUser = false;
    // Has to come before the user test: in Active Directory the class computer derives from user,
    // so a machine account would pass as a person.
    if (hasClass(classes, "computer") || account.endsWith(u'$') || uid.endsWith(u'$'))
        return;
    // An entry of class person without a sAMAccountName isn't a directory account; it may still
    // qualify as a POSIX account below.
    if ((hasClass(classes, "user") || hasClass(classes, "person")) && !account.isEmpty()) {
        member.isUser = true;
        const QString principal = firstText(ld, entry, "userPrincipalName");
        member.principalName =
            principal.isEmpty() ? account + QLatin1Char('@') + domain : principal;
        member.sid = SidBytesToString(firstBinary(ld, entry, "objectSid"));
    } else if (hasClass(classes, "posixAccount")) {
        member.isUser = true;
        member.principalName = uid.isEmpty() ? QString() : uid + QLatin1Char('@') + domain;
        const QString number = firstText(ld, entry, "uidNumber");
        // S-1-22-1 is the prefix Samba uses for Unix users, so uidNumber 1000 becomes
        // "S-1-22-1-1000", the form CurrentUserSid builds for a local account. Without a number
        // the SID stays empty and ProcessGroupMembers skips the member.
        member.sid = number.isEmpty() ? QString() : QStringLiteral("S-1-22-1-") + number;
    }
}

// The distinguished name of a dotted domain, each label escaped.
QString domainDn(const QString &domain) {
    // The labels are escaped before DomainToDn joins them. Escaping the finished name would also
    // hit the commas and equals signs that give it its structure.
    QStringList labels = domain.split(u'.');
    for (QString &label : labels)
        label = EscapeDnValue(label);
    return DomainToDn(labels.join(u'.'));
}

// One search; the caller frees the answer.
int search(LDAP *ld, const QString &base, int scope, const QString &filter,
           const char *const *attributes, LDAPMessage **answer) {
    timeval limit{SearchTimeLimitSeconds, 0};
    // Named variables keep the UTF-8 bytes alive during the call; the pointers passed below point
    // into them.
    const QByteArray b = base.toUtf8();
    const QByteArray f = filter.toUtf8();
    // The cast only satisfies the C signature. The two zeros ask for values as well as attribute
    // names, and for no limit on the number of entries. An answer may be set even when the search
    // fails, so callers test the pointer and not the code before freeing.
    return ldapLibrary().ldap_search_ext_s(ld, b.constData(), scope, f.constData(),
                                           const_cast<char **>(attributes), 0, nullptr, nullptr,
                                           &limit, 0, answer);
}

db::Session &shared() {
    return DM->OSMain;
}

QString table(const char *name) {
    return shared().schema() + QLatin1Char('.') + QLatin1String(name);
}

} // namespace

// Removes braces and dashes and lowers the case, but checks neither length nor digits. Callers
// that need a real GUID test the size themselves.
QString NormalizeGuid(const QString &text) {
    QString out = text;
    out.remove(u'{').remove(u'}').remove(u'-');
    return out.toLower();
}

// Reverses the bytes within the first three groups and keeps the last 16 digits:
// "33221100-5544-7766-8899-aabbccddeeff" becomes "00112233445566778899aabbccddeeff". Applied twice
// it gives the normalized text back. Anything but 32 characters after normalizing gives an empty
// result.
QString GuidToOctetHex(const QString &text) {
    const QString n = NormalizeGuid(text);
    if (n.size() != 32)
        return {};
    // Positions count from 1, so pair(7) is the fourth byte of the first group.
    auto pair = [&n](int from) { return n.mid(from - 1, 2); };
    return pair(7) + pair(5) + pair(3) + pair(1) + pair(11) + pair(9) + pair(15) + pair(13) +
           n.mid(16);
}

// "corp.local" becomes "DC=corp,DC=local". Nothing is escaped here; domainDn escapes the labels
// beforehand.
QString DomainToDn(const QString &domain) {
    QString parts = domain;
    return QStringLiteral("DC=") + parts.replace(u'.', QStringLiteral(",DC="));
}

QString EscapeDnValue(const QString &value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // Spaces matter only at the ends of a value, where a DN parser would drop them; inner ones
        // stay as they are.
        const bool edgeSpace = c == u' ' && (i == 0 || i == value.size() - 1);
        // A zero character can't follow a backslash as itself, so it takes the hexadecimal form.
        if (c == QChar(0)) {
            out += QStringLiteral("\\00");
            continue;
        }
        // The number sign is special only as the first character, where it would announce a
        // hexadecimal value. "Smith, J" becomes "Smith\, J", which keeps the comma from starting a
        // new name part.
        if (edgeSpace || (c == u'#' && i == 0) || c == u'"' || c == u'+' || c == u',' ||
            c == u';' || c == u'<' || c == u'>' || c == u'\\' || c == u'=')
            out += u'\\';
        out += c;
    }
    return out;
}

QString EscapeFilterValue(const QString &value) {
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        // Filters escape differently from names: a backslash and two hexadecimal digits, so "a*(b"
        // becomes "a\2a\28b". Without it a star in a login would match other accounts.
        if (c == u'*' || c == u'(' || c == u')' || c == u'\\' || c == QChar(0))
            out += QStringLiteral("\\%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString SidBytesToString(const QByteArray &bytes) {
    // Revision, count of sub-authorities, 48-bit big-endian authority, then the sub-authorities
    // as 32-bit little-endian numbers.
    if (bytes.size() < 8)
        return {};
    // Read as unsigned, since bytes from 0x80 up would otherwise be extended with sign bits and
    // spoil the shifts.
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    const int count = b[1];
    // The length has to fit the count exactly: five sub-authorities need 8 + 20 = 28 bytes. This
    // also keeps the loop below inside the array.
    if (b[0] != 1 || bytes.size() != 8 + 4 * count)
        return {};
    quint64 authority = 0;
    // The highest byte comes first: 00 00 00 00 00 05 gives 5 and so "S-1-5".
    for (int i = 2; i < 8; ++i)
        authority = (authority << 8) | b[i];
    QString out = QStringLiteral("S-1-") + QString::number(authority);
    for (int i = 0; i < count; ++i) {
        const unsigned char *p = b + 8 + 4 * i;
        // The lowest byte comes first here: 20 02 00 00 is 0x220, added as "-544". Each byte is
        // widened before its shift so that the top one can't overflow a signed int.
        const quint32 sub =
            quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
        out += u'-' + QString::number(sub);
    }
    return out;
}

QString GuidBindPath(const QString &guid, const QString &server) {
    // SyncGroupRecord stores the GUID in octet order. Swapping it again here restores the text
    // order that readGroup expects between the angle brackets.
    const QString g = GuidToOctetHex(guid);
    // An unusable GUID gives no path, which makes BuildGroupPath fall back to the names.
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
    // The GUID is preferred because it still finds the group after it was renamed or moved, while
    // a path made of names would not.
    if (!guid.isEmpty())
        path = GuidBindPath(guid, domain);
    if (!path.isEmpty())
        return path;
    // Most specific first: the group's CN parts, then its OUs, then the domain.
    QString dn;
    // Slashes separate levels and their order is kept, so name "North" in container "Sales/Main"
    // gives "CN=North,OU=Sales,OU=Main," before the domain. The stored container therefore has to
    // list its innermost unit first.
    auto levels = [&dn](const QString &text, const QString &kind) {
        const QStringList parts = text.split(u'/');
        for (const QString &part : parts)
            dn += kind + EscapeDnValue(part) + u',';
    };
    if (!name.isEmpty())
        levels(name, QStringLiteral("CN="));
    if (!container.isEmpty())
        levels(container, QStringLiteral("OU="));
    dn += domainDn(domain);
    return dn.isEmpty() ? QString() : QStringLiteral("LDAP://") + dn;
}

// The code is shown as an unsigned number, so a negative one from the client library, such as -1,
// appears as 4294967295.
QString AdsErrorText(const QString &what, int code) {
    return QStringLiteral("ActiveDirectory ") + what + QStringLiteral(" Ошибка:") +
           QString::number(quint32(code));
}

DirectoryClient::DirectoryClient(const QString &domain) : domain_(domain) {
    uri_ = configuredText("LDAPURI", LDAP_OPT_URI);
    if (uri_.isEmpty())
        uri_ = QStringLiteral("ldap://") + domain_;
}

DirectoryClient::~DirectoryClient() {
    // Unbinding also frees the handle, which must not be used afterwards.
    if (ld_)
        ldapLibrary().ldap_unbind_ext_s(handle(ld_), nullptr, nullptr);
}

int DirectoryClient::connect() {
    if (ld_)
        return LDAP_SUCCESS;
    LDAP *ld = nullptr;
    // Only prepares the handle. The network is first used by the bind below, so an unreachable
    // server shows up in the bind's result.
    int rc = ldapLibrary().ldap_initialize(&ld, uri_.toUtf8().constData());
    if (rc != LDAP_SUCCESS)
        return rc;
    // Stored as soon as it exists, so the destructor releases the handle on every way out.
    ld_ = ld;
    const int version = LDAP_VERSION3;
    // The options have to be set before the bind, the first operation that talks to the server.
    ldapLibrary().ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    timeval timeout{NetworkTimeoutSeconds, 0};
    ldapLibrary().ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    // Referrals aren't followed, so the answers come from the configured server alone.
    ldapLibrary().ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    const QString mechanism = configuredText("LDAPSASL_MECH", LDAP_OPT_X_SASL_MECH);
    if (!mechanism.isEmpty()) {
        // No name is passed, since with SASL the mechanism itself supplies the identity.
        rc = ldapLibrary().ldap_sasl_interactive_bind_s(ld, nullptr, mechanism.toUtf8().constData(),
                                                        nullptr, nullptr, LDAP_SASL_QUIET,
                                                        quietInteraction, nullptr);
    } else {
        // No name together with an empty password is LDAP's anonymous bind.
        berval anonymous{0, const_cast<char *>("")};
        rc = ldapLibrary().ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &anonymous, nullptr,
                                            nullptr, nullptr);
    }
    return rc;
}

// Works in two stages, the group entry and then its members. failedStep names the current stage
// for the error text and is emptied only on full success. After an error the list may hold just
// part of the members and must not be used.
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
    // The optional part before the slash is the server written by GuidBindPath. It is matched but
    // not used, because the connection already goes to uri_.
    static const QRegularExpression guidForm(QStringLiteral("^(?:[^/<]*/)?<GUID=([^>]*)>$"),
                                             QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch guidMatch = guidForm.match(rest);
    if (guidMatch.hasMatch()) {
        const QString plain = NormalizeGuid(guidMatch.captured(1));
        const QString uuid = uuidText(plain);
        if (uuid.isEmpty())
            return LDAP_FILTER_ERROR;
        // A POSIX directory keeps the GUID as entryUUID, a directory of accounts as the bytes
        // of objectGUID (its first three groups little-endian).
        QString octets;
        const QString bytes = GuidToOctetHex(plain);
        // A filter writes binary values byte by byte, so "0011" becomes "\00\11".
        for (qsizetype i = 0; i < bytes.size(); i += 2)
            octets += u'\\' + bytes.mid(i, 2);
        // A GUID doesn't tell where the entry lies, so the whole tree below the domain is
        // searched, while a name is read directly as a single entry.
        base = DomainToDn(domain_);
        scope = LDAP_SCOPE_SUBTREE;
        // One filter serves both kinds of directory: where one attribute is unknown, the other
        // half can still match.
        filter = QStringLiteral("(|(entryUUID=") + uuid + QStringLiteral(")(objectGUID=") + octets +
                 QStringLiteral("))");
    } else {
        base = rest;
    }
    const char *groupAttributes[] = {"objectClass", "member", "entryUUID", "objectGUID", nullptr};
    LDAPMessage *answer = nullptr;
    rc = search(ld, base, scope, filter, groupAttributes, &answer);
    LDAPMessage *entry = rc == LDAP_SUCCESS ? ldapLibrary().ldap_first_entry(ld, answer) : nullptr;
    // A search that finds nothing still succeeds, so the empty answer is turned into an error the
    // caller can report.
    if (rc == LDAP_SUCCESS && !entry)
        rc = LDAP_NO_SUCH_OBJECT;
    QStringList memberDns;
    if (entry) {
        const QStringList classes = valuesOf(ld, entry, "objectClass");
        // Other group classes are refused, because the members are read from the attribute
        // "member", which holds distinguished names.
        if (!hasClass(classes, "groupOfNames") && !hasClass(classes, "group"))
            rc = LDAP_OBJECT_CLASS_VIOLATION;
        groupGuid = entryGuid(ld, entry);
        memberDns = valuesOf(ld, entry, "member");
    }
    // The entry lives inside the answer, so everything needed from it has been copied out before
    // this point.
    if (answer)
        ldapLibrary().ldap_msgfree(answer);
    if (rc != LDAP_SUCCESS)
        return rc;

    failedStep = QStringLiteral("AD_GetGroupMembers.IEnumVARIANT->Next");
    // Each member is read with its own search. A nested group isn't expanded: it enters the list
    // with isUser false and is skipped later.
    for (const QString &dn : memberDns) {
        DirectoryMember m;
        m.dn = dn;
        rc = readMember(dn, m);
        if (rc == LDAP_NO_SUCH_OBJECT)
            continue; // a member entry that is gone is no user
        // Reading stops here on purpose. With a shortened list ProcessGroupMembers would delete
        // the memberships of the users that weren't read.
        if (rc != LDAP_SUCCESS)
            return rc;
        members.append(m);
    }
    failedStep.clear();
    return LDAP_SUCCESS;
}

int DirectoryClient::readMember(const QString &dn, DirectoryMember &member) {
    LDAP *ld = handle(ld_);
    LDAPMessage *answer = nullptr;
    // A base search on the member's own name returns that one entry or an error saying it doesn't
    // exist.
    int rc = search(ld, dn, LDAP_SCOPE_BASE, QStringLiteral("(objectClass=*)"), MemberAttributes,
                    &answer);
    LDAPMessage *entry = rc == LDAP_SUCCESS ? ldapLibrary().ldap_first_entry(ld, answer) : nullptr;
    if (rc == LDAP_SUCCESS && !entry)
        rc = LDAP_NO_SUCH_OBJECT;
    if (entry)
        describeEntry(ld, entry, domain_, member);
    if (answer)
        ldapLibrary().ldap_msgfree(answer);
    return rc;
}

int DirectoryClient::findAccount(const QString &name, const QString &principal,
                                 DirectoryMember &account) {
    int rc = connect();
    if (rc != LDAP_SUCCESS)
        return rc;
    LDAP *ld = handle(ld_);
    const QString n = EscapeFilterValue(name);
    QString filter = QStringLiteral("(|(sAMAccountName=") + n + QStringLiteral(")(uid=") + n + u')';
    if (!principal.isEmpty())
        filter += QStringLiteral("(userPrincipalName=") + EscapeFilterValue(principal) + u')';
    filter += u')';
    LDAPMessage *answer = nullptr;
    rc = search(ld, domainDn(domain_), LDAP_SCOPE_SUBTREE, filter, MemberAttributes, &answer);
    bool found = false;
    if (rc == LDAP_SUCCESS) {
        // The first entry that is a user and has a SID is taken. Computers, groups and users
        // without a SID are passed over even though their names match.
        for (LDAPMessage *e = ldapLibrary().ldap_first_entry(ld, answer); e && !found;
             e = ldapLibrary().ldap_next_entry(ld, e)) {
            // A fresh record for each entry, so the caller's account is changed only when a match
            // is found.
            DirectoryMember m;
            describeEntry(ld, e, domain_, m);
            if (m.isUser && !m.sid.isEmpty()) {
                // The library allocates this string, so it is copied and released.
                char *dn = ldapLibrary().ldap_get_dn(ld, e);
                m.dn = QString::fromUtf8(dn);
                ldapLibrary().ldap_memfree(dn);
                account = m;
                found = true;
            }
        }
        if (!found)
            rc = LDAP_NO_SUCH_OBJECT;
    }
    if (answer)
        ldapLibrary().ldap_msgfree(answer);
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
        // Each round uses up one sequence value, so an id that was passed over leaves a gap and is
        // never tried twice.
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
    // Rows left for this group by an earlier run would count as current members, so they are
    // removed before the table is filled.
    db::Query clear(s, QStringLiteral("delete from TMP_DGUSERS where ID_DOMENSGROUP = :ID"));
    clear.bind(QStringLiteral("ID"), groupId);
    clear.execute();
    db::Query addMember(s, QStringLiteral("insert into TMP_DGUSERS (ID_DOMENSGROUP, ID_USERS) "
                                          "values (:ID_DOMENSGROUP, :ID_U)"));
    // Users are recognised by SID and not by login, so an account renamed in the directory still
    // finds its existing row.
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
        // Without a SID the member couldn't be found again at the next synchronisation, and each
        // run would create another user for him.
        if (m.sid.isEmpty()) {
            protocol +=
                QStringLiteral("Пропущен участник ") + m.dn + QStringLiteral(": нет SID") + Crlf;
            continue;
        }
        findUser.bind(QStringLiteral("DOMENSSID"), m.sid);
        findUser.execute();
        qint64 id = 0;
        // A user already present is only linked to the group; his stored name and login aren't
        // updated.
        if (findUser.next()) {
            id = findUser.field(0).toLongLong();
        } else {
            id = NewDirectoryUserId(s, loginTaken);
            addUser.bind(QStringLiteral("DOMENSLOGIN"), m.principalName);
            addUser.bind(QStringLiteral("DOMENSGUID"), GuidToOctetHex(m.guid));
            addUser.bind(QStringLiteral("ID_USERS"), id);
            addUser.bind(QStringLiteral("USERNICK"), QString::number(id));
            // Only the display name is cut, to 80 characters; DOMENSLOGIN receives the full
            // principal name.
            addUser.bind(QStringLiteral("USERNAME"), m.principalName.left(80));
            addUser.bind(QStringLiteral("DOMENSPAROL"), DomainPasswordDigest(id, m.sid));
            addUser.bind(QStringLiteral("DOMENSSID"), m.sid);
            try {
                addUser.execute();
            } catch (const db::DbError &e) {
                // Another program gave the login to a user since it was looked up.
                if (e.code() != db::DbError::UniqueViolation)
                    throw;
                throw AppError(LoginTakenText() + QStringLiteral(": ") + QString::number(id));
            }
            protocol += QStringLiteral("Создан пользователь ИД ") + QString::number(id) + u' ' +
                        m.principalName + u' ' + m.sid + Crlf;
        }
        // Two members with the same SID put the same pair here twice; the SELECT DISTINCT below
        // evens that out.
        addMember.bind(QStringLiteral("ID_DOMENSGROUP"), groupId);
        addMember.bind(QStringLiteral("ID_U"), id);
        addMember.execute();
        ++count;
    }
    // Also reached when every member was skipped. Returning here leaves the group's stored
    // memberships as they are.
    if (count == 0) {
        protocol += QStringLiteral("В группе отсутствуют пользователи") + Crlf;
        return;
    }
    protocol += QStringLiteral("Обрабатывается ") + QString::number(count) +
                QStringLiteral(" пользователей группы") + Crlf;
    const QString groupUsers = table("DOMENSGROUPUSERS");
    // Only pairs not stored yet are inserted, so the reported number counts real additions and a
    // repeated run adds none.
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
    // The opposite step: pairs of this group missing from TMP_DGUSERS are deleted. It relies on
    // that table holding the complete member list by now.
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
    // The destructor gives the cursor back on every return and when an exception passes through;
    // otherwise the wait cursor would stay.
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    db::Session &s = shared();
    // The domain's name gets an alias because the group row brings a NAME column of its own.
    db::Query q(s, QStringLiteral("select t.*, d.name as dname from ") + table("DOMENSGROUP") +
                       QStringLiteral(" t, ") + table("DOMENS") +
                       QStringLiteral(" d where t.id_domensgroup = :ID and d.id_domens = "
                                      "t.id_domens"));
    q.bind(QStringLiteral("ID"), groupId);
    q.execute();
    // The join yields nothing either when the group is missing or when its domain is, and both
    // cases end with this message.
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
    // Assigned, not appended, so whatever text the caller passed in is replaced.
    protocol = QStringLiteral("Синхронизация группы: ") + path + Crlf;

    DirectoryClient client(domain);
    QString groupGuid;
    QList<DirectoryMember> members;
    QString failedStep;
    const int rc = client.readGroup(path, groupGuid, members, failedStep);
    // Leaves before anything in the registry has been touched.
    if (rc != LDAP_SUCCESS) {
        protocol += AdsErrorText(failedStep, rc);
        return false;
    }
    ProcessGroupMembers(members, groupId, protocol);
    // A group first found by its names gets its GUID stored, so later runs find it by GUID. A GUID
    // already stored isn't overwritten.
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
    bool ok = false;
    try {
        // New users, memberships and the group's GUID belong to one transaction, which is
        // committed only when the whole synchronisation succeeded.
        db::Transaction unit(shared());
        ok = SyncGroupRecord(groupId, protocol);
        if (ok)
            unit.commit();
    } catch (const std::exception &e) {
        // Appended, so the protocol still shows how far the work came before the error.
        protocol += QString::fromUtf8(e.what());
        ok = false;
    }
    LogMessage(protocol);
    return ok;
}

namespace {

// The login of the account running the process, as the system's user database names it (not
// as the environment says: that can be set to anything).
QString AccountLogin() {
    const uid_t uid = ::getuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 when the system sets no limit; 16384 bytes are used then.
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry{};
    passwd *found = nullptr;
    // An unknown user isn't an error for getpwuid_r: it returns 0 and leaves found null, so both
    // have to be checked.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    // The name points into the local buffer and has to be converted before the function returns.
    return QString::fromLocal8Bit(found->pw_name);
}

// The domains of the registry (DOMENS) in their order, the login's own domain first.
QStringList RegistryDomains(const QString &loginDomain) {
    db::Query q(shared(), QStringLiteral("select NAME from ") + table("DOMENS") +
                              QStringLiteral(" where NAME is not null order by ID_DOMENS"));
    q.setReadOnly(true);
    q.execute();
    QStringList domains;
    while (q.next()) {
        const QString name = q.field(0).toString().trimmed();
        // Names that differ only in case count as one domain, so no directory is asked twice.
        if (name.isEmpty() || domains.contains(name, Qt::CaseInsensitive))
            continue;
        // With "a.local", "b.local" and "c.local" stored and the login domain "B.LOCAL", the order
        // becomes b, a, c.
        if (name.compare(loginDomain, Qt::CaseInsensitive) == 0)
            domains.prepend(name);
        else
            domains.append(name);
    }
    return domains;
}

} // namespace

QString CurrentUserSid() {
    // The same form describeEntry gives a POSIX account, so user number 1000 is "S-1-22-1-1000" in
    // both places.
    const QString local = QStringLiteral("S-1-22-1-") + QString::number(::getuid());
    const QString login = AccountLogin();
    if (login.isEmpty())
        return {};
    // Without the data module there is no registry of domains to ask, so the account is treated as
    // local.
    if (!DM)
        return local;
    // A login of a machine joined to a domain: "name@domain" or "DOMAIN\\name".
    QString name = login;
    QString loginDomain;
    QString principal;
    if (const qsizetype at = login.lastIndexOf(u'@'); at > 0) {
        name = login.left(at);
        loginDomain = login.mid(at + 1);
        principal = login;
    } else if (const qsizetype slash = login.indexOf(u'\\'); slash >= 0) {
        // "CORP\ivanov" becomes "ivanov". The short domain name before the backslash isn't used,
        // so the registry's own order stands.
        name = login.mid(slash + 1);
    }
    bool unread = false;
    for (const QString &domain : RegistryDomains(loginDomain)) {
        DirectoryClient client(domain);
        DirectoryMember account;
        const int rc = client.findAccount(name, principal, account);
        // The first directory that knows the account decides, which is why the login's own domain
        // is asked first.
        if (rc == LDAP_SUCCESS)
            return account.sid;
        if (rc == LDAP_NO_SUCH_OBJECT)
            continue;
        // An unreadable directory might have known the account. This is remembered so that the
        // result is empty, not a local SID, unless a later domain finds it.
        unread = true;
        LogMessage(QStringLiteral("Не удалось прочитать SID учётной записи ") + login +
                   QStringLiteral(" из каталога ") + client.serverUri() + QStringLiteral(": ") +
                   QString::fromUtf8(ldapLibrary().ldap_err2string(rc)));
    }
    // An account no directory of the registry knows is a local account of this machine.
    return unread ? QString() : local;
}
